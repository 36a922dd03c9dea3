// The replicate route: B resampling replicates of all sets in one call, with what does not
// change between replicates computed once and the work split over threads.
#ifndef QUORVIN_REPLICATES_H
#define QUORVIN_REPLICATES_H

#include "host.h"

namespace quorvin {

// A K x B matrix whose column b is the W column of the b-th of B successive quorvinRcpp calls
// with replicate = TRUE (the same draws in the same order, and R's generator left where those
// calls leave it).
SEXP replicateSets(SEXP token, SEXP outcome, SEXP status, SEXP markers, SEXP covariates,
                   SEXP sets, SEXP model, SEXP variance, SEXP resampling, SEXP tolerance,
                   SEXP replicates, SEXP threads);

}  // namespace quorvin

#endif
