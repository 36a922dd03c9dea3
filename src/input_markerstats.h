// What the R side needs to know of the marker columns that the sets use, in one pass over those
// columns only: missing and infinite values, means for imputation, and carrier counts for the
// calibration notes. No copy of the markers is made.
#ifndef QUORVIN_MARKERSTATS_H
#define QUORVIN_MARKERSTATS_H

#include "base_host.h"

namespace quorvin {

// For the 1-based `columns` of `markers` (see Markers), a list of per-column vectors: missing,
// infinite (counts), mean (of the finite values), low, high (smallest and largest finite
// value), and, when `group` (0/1 per row) is given, the counts of rows away from the low and
// from the high value inside (group 1) and outside the group: low_in, low_out, high_in,
// high_out. Columns are split over `threads` threads.
SEXP markerStats(SEXP token, SEXP markers, SEXP columns, SEXP group, SEXP threads);

// The 1-based `columns` of `markers` as an R double matrix, read as the routines read them
// (rows left out, missing values filled), for the few R-side computations that need values.
SEXP markerColumns(SEXP token, SEXP markers, SEXP columns);

}  // namespace quorvin

#endif
