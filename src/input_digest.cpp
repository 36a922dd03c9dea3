/*
 * Hashes a stream of bytes into 128 bits, taken either straight from an R vector's storage or from
 * ranges of a file read through a buffer. Both entry points feed Digest::update, which hands whole
 * 16-byte blocks to Digest::block and holds the rest back for the next call; hex() then finishes
 * the two lanes. Wrong arguments and failed reads leave as C++ exceptions.
 */
#include "input_digest.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace quorvin {

namespace {

// r must lie in 1 .. 63, as a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Bytes taken as a little-endian word whatever the machine, so that a digest does not depend on
// the byte order of the machine that computes it (the bytes themselves may).
inline std::uint64_t word(const unsigned char* p, std::size_t size = 8) {
  // Going from the last byte down puts p[0] lowest: bytes 01 02 with size 2 give 0x0201. A size
  // below 8 leaves the upper bytes zero, which is the padding hex() relies on.
  std::uint64_t w = 0;
  for (std::size_t b = size; b-- > 0;) w = (w << 8) | p[b];
  return w;
}

// Multiplying carries bits only upwards, so the shifts bring high bits back down. Each step can be
// undone, so distinct inputs stay distinct.
inline std::uint64_t finish(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;

SEXP hexString(SEXP token, const std::string& text) {
  return hostCall(token, [&text] { return Rf_mkString(text.c_str()); });
}

// The ranges as whole byte counts: R passes them as doubles, files can pass 2^31 bytes.
std::vector<double> byteCounts(SEXP x, const char* what) {
  if (TYPEOF(x) != REALSXP) throw std::invalid_argument(std::string(what) + " must be doubles");
  std::vector<double> out(REAL(x), REAL(x) + Rf_xlength(x));
  for (double v : out) {
    // The negated test also refuses NaN, and it comes first because casting a NaN or a value such
    // as -1 to an unsigned type is undefined. 1.5 casts to 1 and is refused as unequal.
    if (!(v >= 0) || v != static_cast<double>(static_cast<std::uint64_t>(v))) {
      throw std::invalid_argument(std::string(what) + " must be whole numbers of bytes");
    }
  }
  return out;
}

}  // namespace

// Every 16 bytes change both lanes, and each lane feeds the other, so that a change of any
// byte, or bytes moved to other places, reaches the whole digest.
void Digest::block(const unsigned char* data) {
  std::uint64_t k1 = word(data);
  std::uint64_t k2 = word(data + 8);
  k1 *= c1;
  k1 = rotl(k1, 31);
  k1 *= c2;
  h1_ ^= k1;
  h1_ = rotl(h1_, 27);
  h1_ += h2_;
  h1_ = h1_ * 5 + 0x52dce729;
  k2 *= c2;
  k2 = rotl(k2, 33);
  k2 *= c1;
  h2_ ^= k2;
  h2_ = rotl(h2_, 31);
  h2_ += h1_;
  h2_ = h2_ * 5 + 0x38495ab5;
}

// Between calls pending_ holds held_ bytes, 0 to 15 of them. After 10 bytes, a call with 20 uses 6
// to complete a block and holds the other 14.
void Digest::update(const unsigned char* data, std::size_t size) {
  length_ += size;
  if (held_ > 0) {
    while (held_ < 16 && size > 0) {
      pending_[held_++] = *data++;
      --size;
    }
    if (held_ < 16) return;
    block(pending_);
    held_ = 0;
  }
  for (; size >= 16; data += 16, size -= 16) block(data);
  for (; size > 0; --size) pending_[held_++] = *data++;
}

// Works on copies of the lanes, so more bytes may follow a call. With 11 bytes held, k1 takes the
// first 8 and k2 the other 3; with none held both stay zero and leave the lanes as they were.
std::string Digest::hex() const {
  std::uint64_t h1 = h1_;
  std::uint64_t h2 = h2_;
  // The last, partial block: zero-padded, and told apart from real zeros by the length.
  std::uint64_t k1 = held_ > 0 ? word(pending_, held_ < 8 ? held_ : 8) : 0;
  std::uint64_t k2 = held_ > 8 ? word(pending_ + 8, held_ - 8) : 0;
  k2 *= c2;
  k2 = rotl(k2, 33);
  k2 *= c1;
  h2 ^= k2;
  k1 *= c1;
  k1 = rotl(k1, 31);
  k1 *= c2;
  h1 ^= k1;
  h1 ^= length_;
  h2 ^= length_;
  h1 += h2;
  h2 += h1;
  h1 = finish(h1);
  h2 = finish(h2);
  h1 += h2;
  h2 += h1;
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(h1),
                static_cast<unsigned long long>(h2));
  return text;
}

// Only the bytes are hashed, not the vector's type, so an integer and a logical vector with equal
// storage share a digest.
SEXP digestMemory(SEXP token, SEXP x) {
  std::size_t width = 0;
  const void* data = nullptr;
  switch (TYPEOF(x)) {
    case REALSXP:
      width = sizeof(double);
      data = REAL_RO(x);
      break;
    case INTSXP:
      width = sizeof(int);
      data = INTEGER_RO(x);
      break;
    case LGLSXP:
      width = sizeof(int);
      data = LOGICAL_RO(x);
      break;
    case RAWSXP:
      width = 1;
      data = RAW_RO(x);
      break;
    default:
      throw std::invalid_argument("digest: a double, integer, logical or raw vector is needed");
  }
  Digest digest;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t total = static_cast<std::size_t>(Rf_xlength(x)) * width;
  // In pieces of 256 MB, with an interrupt heard between them.
  const std::size_t piece = std::size_t(1) << 28;
  for (std::size_t from = 0; from < total; from += piece) {
    digest.update(bytes + from, total - from < piece ? total - from : piece);
    if (total - from > piece) checkInterrupt(token);
  }
  return hexString(token, digest.hex());
}

// Only the joined bytes count: offsets 0 and 4 with lengths 4 and 4 digest like offset 0 with
// length 8.
SEXP digestFile(SEXP token, SEXP path, SEXP offsets, SEXP lengths) {
  if (TYPEOF(path) != STRSXP || Rf_xlength(path) != 1 || STRING_ELT(path, 0) == NA_STRING) {
    throw std::invalid_argument("digest: the path must be one string");
  }
  const std::string file = CHAR(STRING_ELT(path, 0));
  const std::vector<double> from = byteCounts(offsets, "digest: offsets");
  const std::vector<double> count = byteCounts(lengths, "digest: lengths");
  if (from.size() != count.size()) {
    throw std::invalid_argument("digest: offsets and lengths differ in length");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open the backing file \"" + file + "\"");
  in.seekg(0, std::ios::end);
  const double size = static_cast<double>(in.tellg());
  std::vector<unsigned char> buffer(digestBuffer);
  Digest digest;
  std::size_t sinceCheck = 0;
  for (std::size_t k = 0; k < from.size(); ++k) {
    if (from[k] + count[k] > size) {
      char message[512];
      std::snprintf(message, sizeof message,
                    "the backing file \"%s\" holds %.0f bytes, but bytes up to %.0f are needed",
                    file.c_str(), size, from[k] + count[k]);
      throw std::runtime_error(message);
    }
    in.seekg(static_cast<std::streamoff>(from[k]), std::ios::beg);
    for (auto left = static_cast<std::uint64_t>(count[k]); left > 0;) {
      const std::size_t take = left < buffer.size() ? static_cast<std::size_t>(left)
                                                    : buffer.size();
      in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(take));
      // Without this test, a short read would hash stale buffer bytes.
      if (static_cast<std::size_t>(in.gcount()) != take) {
        throw std::runtime_error("cannot read the backing file \"" + file + "\"");
      }
      digest.update(buffer.data(), take);
      left -= take;
      // The count runs on across ranges, so many small ones still reach an interrupt check.
      if ((sinceCheck += take) >= (std::size_t(1) << 28)) {
        checkInterrupt(token);
        sinceCheck = 0;
      }
    }
  }
  return hexString(token, digest.hex());
}

}  // namespace quorvin
