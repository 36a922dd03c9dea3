// The replicate route: B resampling replicates of all sets in one call, with what does not
// change between replicates computed once and the work split over threads.
#ifndef QUORVIN_REPLICATES_H
#define QUORVIN_REPLICATES_H

#include <string>
#include <vector>

#include <Eigen/Dense>

#include "base_host.h"
#include "route_log.h"

namespace quorvin {

// A K x B matrix of replicate statistics of the sets under the score model that `model`
// describes (model_factory.h). The draws follow R's generator, and results do not depend on
// `threads`. Under the plain kind, column b is the W column of the b-th of B successive
// quorvinRcpp calls with replicate = TRUE (the same draws in the same order, and R's generator
// left where those calls leave it). At a null fit (see model_adjusted.h): "monte carlo"
// multipliers of the score contributions (every kind), residual permutations (Freedman-Lane,
// linear kind, model variance), a parametric bootstrap of the outcome for logistic fits
// ("bootstrap": the refit taken to its first Newton step, at the cost of a Monte Carlo
// replicate, or refitted per replicate below refitRowsPerColumn), or permutations of
// (time, status) (Cox without covariates or strata).
// With `unitFree`, each replicate under quorvin()'s rule (see unitFreeSolve). `log`, when
// given, records the route of every set (route_log.h).
// With `states` (a list of .Random.seed vectors of one kind; R_NilValue: the host's generator
// as it stands), `replicates` holds a count per state, and the run makes the pieces one after
// the other, piece j from states[j], with the fixed work done once: the columns are the
// replicates that one call per piece (from that state) would give, and the value is
// list(values, states), the states each piece left (see StreamPieces).
SEXP replicateSets(SEXP token, SEXP model, SEXP markers, SEXP sets, SEXP variance,
                   SEXP resampling, SEXP tolerance, SEXP replicates, SEXP threads,
                   bool unitFree, RouteLog* log = nullptr, SEXP states = R_NilValue);

// Under resampling "bootstrap" a logistic fit with fewer than this many observations per
// design column is refitted in every replicate; from there on the first-order route is taken.
// In the null studies (validation/bootstrap-small-n.md) the first-order route rejected up to
// 1.4 times alpha at n = 50 with 4 design columns, where the refit held its level (and costs
// little). "bootstrap first order" and "bootstrap refit" force one route.
constexpr double refitRowsPerColumn = 100.0;

// The arguments every replicate run reads after its data, in their fixed order.
struct ReplicateOptions {
  std::string variance;
  std::string resampling;
  double tolerance = 1e-8;
  int B = 0;
  int threads = 1;
  std::vector<Eigen::Index> counts;  // per piece, with states; B is their sum
};
ReplicateOptions readReplicateOptions(SEXP variance, SEXP resampling, SEXP tolerance,
                                      SEXP replicates, SEXP threads, SEXP states = R_NilValue);

}  // namespace quorvin

#endif
