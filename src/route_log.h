// Which route each set of a run took, and the sizes the run chose, as the native code decided
// them: the tests that aim at a route read them (bind_registration.cpp: a job's option
// `routes`) instead of restating the rules, so that a test names the route it
// means and fails when a change of the rules sends its sets elsewhere. Every other run passes
// no log and records nothing.
#ifndef QUORVIN_ROUTES_H
#define QUORVIN_ROUTES_H

#include <vector>

#include <Eigen/Dense>

#include "base_host.h"

namespace quorvin {

struct RouteLog {
  // Per set; null (NA) where the run did not decide it. Each entry is written before the
  // threads start or by the one task that computes the set.
  //
  // The observed run: where a set's score columns come from ("cached": every used column made
  // once; "group": made once for its group of sets; "own"), where its V comes from ("union":
  // the variance of all used columns; "own"), and how its W and rank are solved ("dual": the
  // n x n dual; "primal"; "primal after dual": the dual paid but its guards sent the set back).
  std::vector<const char*> columns;
  std::vector<const char*> variance;
  std::vector<const char*> solve;
  // A replicate run: "multipliers" (Monte Carlo under the V every replicate shares), "cox" (each
  // permutation makes its own score columns), "fixed" (permuted residuals under one V), or, a V
  // per permuted replicate, "pairs" (from the weighted Grams of pairwise row products), "dual"
  // (through the n x n dual) or "own" (too wide for the pairs).
  std::vector<const char*> route;
  std::vector<double> kept;       // 1 when the pseudo-inverse is kept across blocks, 0 remade
  std::vector<double> pairRows;   // "pairs": rows of products per block
  std::vector<double> pairGroup;  // "pairs": replicates per pass over them
  // Per run: replicates per block; the columns of a tile of the replicate score product as
  // padded (base_blocking.h: panelColumns) and as cut; whether each Monte Carlo block is drawn while
  // the one before is used; whether every permutation block summed the rows of two weight levels.
  double blockWidth = NA_REAL;
  double panelColumns = NA_REAL;
  double panelTile = NA_REAL;
  double ahead = NA_REAL;
  double twoLevels = NA_REAL;

  void resize(Eigen::Index K);
  // Joins a permutation block's two-level flag to those of the blocks before it.
  void joinTwoLevels(bool all);
};

// list(value, routes): a routine's value and its log as a named list of the fields above.
SEXP withRoutes(SEXP value, const RouteLog& log, SEXP token);

}  // namespace quorvin

#endif
