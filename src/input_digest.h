// A 128-bit digest of bytes, for the fingerprints and checksums of a checkpoint: the markers in
// memory (read in place, never copied) or ranges of a backing file (streamed through a small
// buffer, never mapped whole), and the values of a finished task. It guards against files that
// were changed, damaged or mixed up, not against an adversary.
#ifndef QUORVIN_DIGEST_H
#define QUORVIN_DIGEST_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "base_host.h"

namespace quorvin {

// The bytes a file is read by at a time.
constexpr std::size_t digestBuffer = std::size_t(1) << 20;

// The digest of a byte stream; the same stream gives the same digest however it is cut into
// update() calls.
class Digest {
 public:
  void update(const unsigned char* data, std::size_t size);
  std::string hex() const;

 private:
  void block(const unsigned char* data);
  std::uint64_t h1_ = 0x9e3779b97f4a7c15ULL;
  std::uint64_t h2_ = 0x6a09e667f3bcc909ULL;
  std::uint64_t length_ = 0;
  unsigned char pending_[16] = {};
  std::size_t held_ = 0;
};

// The digest of the data of a double, integer, logical or raw vector, as a string of 32
// hexadecimal digits.
SEXP digestMemory(SEXP token, SEXP x);

// The digest of the byte ranges [offsets[k], offsets[k] + lengths[k]) of the file at `path`,
// one after the other; an error when the file cannot be read or is shorter than a range.
SEXP digestFile(SEXP token, SEXP path, SEXP offsets, SEXP lengths);

}  // namespace quorvin

#endif
