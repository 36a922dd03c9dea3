// The road of one call of quorvinRcpp: conversions, the kind of call, the score matrix, the
// loop over the sets and the result table.
#ifndef QUORVIN_SINGLE_H
#define QUORVIN_SINGLE_H

#include "host.h"

namespace quorvin {

SEXP scoreSets(SEXP token, SEXP outcome, SEXP status, SEXP markers, SEXP covariates, SEXP sets,
               SEXP replicate, SEXP model, SEXP variance, SEXP resampling, SEXP diagnostics,
               SEXP tolerance);

}  // namespace quorvin

#endif
