/*
 * Tells R what kind of file a path names, from stat() alone, and computes a CRC-32 over the tail
 * of a raw vector, one table lookup per byte.
 */
#include "input_files.h"

#include <array>
#include <cstdint>

#include <sys/stat.h>

namespace quorvin {

namespace {

std::array<std::uint32_t, 256> crcTable() {
  std::array<std::uint32_t, 256> table{};
  // Entry k is what eight shift steps, lowest bit first, make of byte k, so crc32Tail can take a
  // whole byte at once.
  for (std::uint32_t k = 0; k < 256; ++k) {
    std::uint32_t c = k;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[k] = c;
  }
  return table;
}

const char* kindOf(unsigned mode) {
  // Windows has no pipes, sockets or links among its file types: only what it defines is asked.
#ifdef S_IFREG
  if ((mode & S_IFMT) == S_IFREG) return "file";
#endif
#ifdef S_IFDIR
  if ((mode & S_IFMT) == S_IFDIR) return "directory";
#endif
#ifdef S_IFIFO
  if ((mode & S_IFMT) == S_IFIFO) return "pipe";
#endif
#ifdef S_IFSOCK
  if ((mode & S_IFMT) == S_IFSOCK) return "socket";
#endif
#ifdef S_IFCHR
  if ((mode & S_IFMT) == S_IFCHR) return "device";
#endif
#ifdef S_IFBLK
  if ((mode & S_IFMT) == S_IFBLK) return "device";
#endif
  return "other";
}

}  // namespace

SEXP fileKind(SEXP path) {
  if (TYPEOF(path) != STRSXP || Rf_xlength(path) != 1 || STRING_ELT(path, 0) == NA_STRING) {
    Rf_error("path must be a single string");
  }
  struct stat info;
  const char* name = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  // A failed stat(), as for a path that does not exist, gives NA rather than an error.
  if (stat(name, &info) != 0) return Rf_ScalarString(NA_STRING);
  return Rf_mkString(kindOf(static_cast<unsigned>(info.st_mode)));
}

SEXP crc32Tail(SEXP bytes, SEXP from) {
  if (TYPEOF(bytes) != RAWSXP || TYPEOF(from) != REALSXP || Rf_xlength(from) != 1) {
    Rf_error("crc32Tail needs a raw vector and one double");
  }
  static const std::array<std::uint32_t, 256> table = crcTable();
  const R_xlen_t n = Rf_xlength(bytes);
  const double start = REAL(from)[0];
  // The negated test also refuses NaN. A `from` of n + 1 is allowed: the loop does not run and the
  // result is 0.
  if (!(start >= 1) || start > static_cast<double>(n) + 1) Rf_error("`from` is out of range");
  const Rbyte* data = RAW(bytes);
  std::uint32_t c = 0xffffffffu;
  for (R_xlen_t i = static_cast<R_xlen_t>(start) - 1; i < n; ++i) {
    c = table[(c ^ data[i]) & 0xffu] ^ (c >> 8);
  }
  // A double, because values reach 4294967295, beyond R's signed 32-bit integers.
  return Rf_ScalarReal(static_cast<double>(c ^ 0xffffffffu));
}

}  // namespace quorvin
