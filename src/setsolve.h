// The per-set solve behind W and rank when no diagnostics need the pseudo-inverse itself. The
// eigenvalues alone settle the rank; a full-rank set is then solved by a Cholesky factor, and
// a set with few dropped directions by a Cholesky factor with those directions deflated, so the
// eigenvectors are formed only where neither applies. A set wider than the number of
// observations is solved through the n x n dual A A', which has the same non-zero eigenvalues.
#ifndef QUORVIN_SETSOLVE_H
#define QUORVIN_SETSOLVE_H

#include <Eigen/Dense>

namespace quorvin {

struct VarianceSource;

struct Solved {
  double W = 0.0;
  int rank = 0;
};

// How many of the ascending eigenvalues `values` exceed tolerance * (the largest), strictly: the
// largest keeps its sign, and a NaN first value stays NaN and keeps nothing. The kept ones are
// the last `rank` of `values`.
int keptCount(const Eigen::VectorXd& values, double tolerance);

// s' V+ s and rank m of V (lower triangle read) from a Cholesky factor alone, when the factor
// itself proves that no eigenvalue falls below the cut-off; false when it cannot. Exactly the
// W and rank that solveVariance gives for such a V.
bool certifiedSolve(const Eigen::MatrixXd& V, const Eigen::VectorXd& s, double tolerance,
                    Solved& out);

// The same for a rank-deficient V with few dropped directions, proven from a pivoted LDL'
// factor and a deflated Cholesky factor (see certifiedDeflation in setsolve.cpp).
bool certifiedDeflatedSolve(const Eigen::MatrixXd& V, const Eigen::VectorXd& s, double tolerance,
                            Solved& out);

// s' V+ s and the rank of V (lower triangle read) under `tolerance`, the eigenvectors formed only
// when the faster solves do not apply. `values` are V's ascending eigenvalues, as the
// eigenvalues-only solver gives them.
Solved solveVariance(const Eigen::MatrixXd& V, const Eigen::VectorXd& values,
                     const Eigen::VectorXd& s, double tolerance);

// s' V+ s and the rank of an m x m V (lower triangle read): the certified Cholesky solves when
// they apply, otherwise the eigenvalues and solveVariance.
Solved solveSet(const Eigen::MatrixXd& V, const Eigen::VectorXd& s, double tolerance);

// W and rank of the set idx through the dual, when its guards hold; false leaves `out` alone and
// the caller takes the primal route. The guards: a positive Gram factor, a tolerance in [0, 1),
// a finite positive largest eigenvalue, and no eigenvalue of A A' near the cut-off, so that the
// kept count is the one the m x m variance gives.
bool dualStatistic(const VarianceSource& source, const Eigen::ArrayXi& idx,
                   const Eigen::VectorXd& s, double tolerance, Solved& out);

}  // namespace quorvin

#endif
