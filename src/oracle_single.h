// TEST ORACLE, not on any road of quorvin(): no R function of the package calls it.
//
// The road of one call of quorvinRcpp: conversions, the kind of call, the score matrix, the
// loop over the sets and the result table, one set and one replicate at a time. It keeps the
// one-call routine that `.Call("quorvinRcpp", ...)` users rely on (its contract and values are
// fixed, see ?quorvin), and the tests use it as an oracle for the batched routines
// (quorvinObserve, quorvinReplicates and their unit-free and adjusted kin), which must agree
// with it. Change it only to keep that contract; speed and new features belong to the batched
// routines.
#ifndef QUORVIN_SINGLE_H
#define QUORVIN_SINGLE_H

#include "base_host.h"

namespace quorvin {

SEXP scoreSets(SEXP token, SEXP outcome, SEXP status, SEXP markers, SEXP covariates, SEXP sets,
               SEXP replicate, SEXP model, SEXP variance, SEXP resampling, SEXP diagnostics,
               SEXP tolerance);

}  // namespace quorvin

#endif
