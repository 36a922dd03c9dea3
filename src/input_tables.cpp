/*
 * Turns a list of R vectors into gzip-compressed, tab-separated rows. The calling thread first
 * checks the columns and collects plain pointers to their values, so that the workers make no R
 * calls. Each worker then formats one stretch of rows and compresses it into its own slot of a
 * vector of strings. Once all stretches are done, the slots are joined in row order into one raw
 * vector, so the order in which threads finish does not show in the result.
 */
#include "input_tables.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base_arguments.h"
#include "base_host.h"
#include "base_parallel.h"

namespace quorvin {

namespace {

// Rows of a stretch: each member is large enough that its header and the dictionary it starts
// afresh cost little, and small enough that the threads share a block of rows evenly.
constexpr R_xlen_t stretchRows = 32768;

// One column's values as the threads read them: pointers to R's storage, taken on the calling
// thread (text: null where missing).
struct Field {
  // The column's R type, which decides which one of the three members below is filled and read.
  int type = STRSXP;
  std::vector<const char*> text;
  const double* number = nullptr;
  const int* count = nullptr;
};

// Adds nothing for a missing string or integer, which leaves the field empty between its tabs. The
// buffer has room to spare: "%.17g" needs at most 24 characters, as in -1.2345678901234567e-300.
// Strings are appended as they are, without quoting or escaping.
void appendField(std::string& out, const Field& field, R_xlen_t i) {
  char buffer[40];
  int length = 0;
  if (field.type == STRSXP) {
    if (field.text[i] != nullptr) out.append(field.text[i]);
    return;
  }
  if (field.type == REALSXP) {
    length = std::snprintf(buffer, sizeof buffer, "%.17g", field.number[i]);
  } else if (field.count[i] != NA_INTEGER) {
    length = std::snprintf(buffer, sizeof buffer, "%d", field.count[i]);
  }
  out.append(buffer, static_cast<std::size_t>(std::max(length, 0)));
}

// Ends a deflate stream however its owner is left.
struct Deflater {
  z_stream stream{};
  explicit Deflater(int level) {
    // Negative window bits ask zlib for a raw deflate stream without its own header and trailer,
    // because gzipMember writes the gzip ones itself.
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("zlib could not start a deflate stream");
    }
  }
  ~Deflater() { deflateEnd(&stream); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

// Appends the low 32 bits of value, least significant byte first, as the gzip trailer needs:
// 0x01020304 goes out as 04 03 02 01.
void putLittle(std::string& out, unsigned long value) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xff));
}

// `text` as one gzip member: the header R's gzip members carry (no name, no time, OS unknown),
// the raw deflate stream, the CRC-32 and the length modulo 2^32.
std::string gzipMember(const std::string& text) {
  Deflater z(Z_BEST_SPEED);
  const unsigned char header[] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};
  std::string out(reinterpret_cast<const char*>(header), sizeof header);
  const std::size_t start = out.size();
  // Room for the worst case, so that the single deflate call with Z_FINISH can end the stream;
  // anything but Z_STREAM_END is therefore an error.
  out.resize(start + deflateBound(&z.stream, static_cast<uLong>(text.size())));
  z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.stream.avail_in = static_cast<uInt>(text.size());
  z.stream.next_out = reinterpret_cast<Bytef*>(&out[start]);
  z.stream.avail_out = static_cast<uInt>(out.size() - start);
  if (deflate(&z.stream, Z_FINISH) != Z_STREAM_END) {
    throw std::runtime_error("zlib could not compress a block of rows");
  }
  // Cuts the unused part of the worst-case room, so that the trailer follows directly on the
  // compressed data.
  out.resize(start + z.stream.total_out);
  // The checksum and the length below are taken over the uncompressed text, as a gzip reader
  // checks them after inflating.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()),
                          static_cast<uInt>(text.size()));
  putLittle(out, crc);
  putLittle(out, static_cast<unsigned long>(text.size() & 0xffffffffUL));
  return out;
}

}  // namespace

SEXP gzipRows(SEXP token, SEXP columns, SEXP threadsS) {
  if (TYPEOF(columns) != VECSXP || Rf_xlength(columns) == 0) {
    throw std::invalid_argument("columns must be a list of vectors");
  }
  const int threads = usableThreads(asCount(threadsS, "threads", 1));
  const R_xlen_t width = Rf_xlength(columns);
  const R_xlen_t rows = Rf_xlength(VECTOR_ELT(columns, 0));
  std::vector<Field> fields(static_cast<std::size_t>(width));
  for (R_xlen_t c = 0; c < width; ++c) {
    SEXP column = VECTOR_ELT(columns, c);
    Field& field = fields[static_cast<std::size_t>(c)];
    field.type = TYPEOF(column);
    if (Rf_xlength(column) != rows ||
        (field.type != STRSXP && field.type != REALSXP && field.type != INTSXP)) {
      throw std::invalid_argument("columns must be character, double or integer vectors of "
                                  "one length");
    }
    if (field.type == STRSXP) {
      field.text.resize(static_cast<std::size_t>(rows));
      for (R_xlen_t i = 0; i < rows; ++i) {
        SEXP value = STRING_ELT(column, i);
        // The pointers refer to R's own strings, so columns must stay reachable until the loop
        // over the stretches has ended.
        field.text[i] = value == NA_STRING ? nullptr : CHAR(value);
      }
    } else if (field.type == REALSXP) {
      field.number = REAL(column);
    } else {
      field.count = INTEGER(column);
    }
  }
  // Rounded up so that the last, shorter stretch counts: 70000 rows give 3 stretches, the third
  // holding rows 65536 to 69999. No rows give no stretch and an empty raw vector.
  const R_xlen_t stretches = (rows + stretchRows - 1) / stretchRows;
  std::vector<std::string> members(static_cast<std::size_t>(stretches));
  Pace pace;
  forEach(token, stretches, threads, pace, [&](Eigen::Index t) {
    const R_xlen_t begin = t * stretchRows;
    const R_xlen_t end = std::min(rows, begin + stretchRows);
    std::string text;
    // A first guess of 48 bytes per row to save regrowth; longer rows still fit, as the string
    // grows.
    text.reserve(static_cast<std::size_t>(end - begin) * 48);
    for (R_xlen_t i = begin; i < end; ++i) {
      for (R_xlen_t c = 0; c < width; ++c) {
        if (c > 0) text.push_back('\t');
        appendField(text, fields[static_cast<std::size_t>(c)], i);
      }
      text.push_back('\n');
    }
    // Each task writes only its own element and the vector is not resized meanwhile, so no lock is
    // needed.
    members[static_cast<std::size_t>(t)] = gzipMember(text);
  });
  R_xlen_t total = 0;
  for (const std::string& member : members) total += static_cast<R_xlen_t>(member.size());
  SEXP out = hostAlloc(token, RAWSXP, total);
  unsigned char* at = RAW(out);
  for (const std::string& member : members) {
    std::memcpy(at, member.data(), member.size());
    at += member.size();
  }
  return out;
}

}  // namespace quorvin
