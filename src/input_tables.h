// The rows of a table of the summaries as gzip text, formed on the threads: R's own paste() and
// memCompress() of a block of several hundred thousand rows would cost several times the
// observe pass that formed its numbers.
#ifndef QUORVIN_TABLES_H
#define QUORVIN_TABLES_H

#include <Rinternals.h>

namespace quorvin {

// The rows of `columns` (a list of equal-length character, double or integer vectors) as the
// bytes of gzip members (RFC 1952) one after the other, which read as one gzip file: each row
// its fields separated by tabs and ended by a line break, a double written as "%.17g", an
// integer in decimal, a missing value as an empty field. The rows are cut into stretches of
// rows, each a member of its own, compressed at zlib's fastest level on `threads` threads;
// the text does not depend on the stretches or the threads.
SEXP gzipRows(SEXP token, SEXP columns, SEXP threads);

}  // namespace quorvin

#endif
