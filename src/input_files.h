// Facts about input files that R cannot tell by itself: what kind of file a path names (R's
// file.info() does not tell a named pipe from a regular file, and opening a pipe that nobody
// writes to waits forever), and the CRC-32 that closes a gzip member.
#ifndef QUORVIN_FILES_H
#define QUORVIN_FILES_H

#include <Rinternals.h>

namespace quorvin {

// "file", "directory", "pipe", "socket", "device", "other", or NA when the path cannot be
// examined; links are followed. The path is examined, never opened.
SEXP fileKind(SEXP path);

// The CRC-32 of gzip (ISO 3309) of the raw vector `bytes` from its 1-based position `from` to
// the end, as a double.
SEXP crc32Tail(SEXP bytes, SEXP from);

}  // namespace quorvin

#endif
