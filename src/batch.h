// Whole runs in one call each: the observed statistics of all sets, and B resampling
// replicates of all sets, with the work split over threads.
#ifndef QUORVIN_BATCH_H
#define QUORVIN_BATCH_H

#include "host.h"

namespace quorvin {

// The table quorvinRcpp gives with replicate = FALSE, without its random draws; the sets are
// split over `threads` threads.
SEXP observeSets(SEXP token, SEXP outcome, SEXP status, SEXP markers, SEXP covariates, SEXP sets,
                 SEXP model, SEXP variance, SEXP tolerance, SEXP diagnostics, SEXP threads);

// A K x B matrix whose column b is the W column of the b-th of B successive quorvinRcpp calls
// with replicate = TRUE (the same draws in the same order, and R's generator left where those
// calls leave it). What does not change between replicates is computed once.
SEXP replicateSets(SEXP token, SEXP outcome, SEXP status, SEXP markers, SEXP covariates,
                   SEXP sets, SEXP model, SEXP variance, SEXP resampling, SEXP tolerance,
                   SEXP replicates, SEXP threads);

}  // namespace quorvin

#endif
