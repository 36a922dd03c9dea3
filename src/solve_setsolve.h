// The per-set solve behind W and rank when no diagnostics need the pseudo-inverse itself. The
// eigenvalues alone settle the rank; a full-rank set is then solved by a Cholesky factor, and
// a set with few dropped directions by a Cholesky factor with those directions deflated, so the
// eigenvectors are formed only where neither applies. A set wider than the number of
// observations is solved through the n x n dual A A', which has the same non-zero eigenvalues.
#ifndef QUORVIN_SETSOLVE_H
#define QUORVIN_SETSOLVE_H

#include <algorithm>

#include <Eigen/Dense>

#include "base_blocking.h"
#include "base_parallel.h"

namespace quorvin {

struct VarianceSource;

// Eigen's own factorizations, done step for step as Eigen does them (so to the same bits), with
// heed() between steps when a heed is given and the matrix has heededSide rows or more: those of
// a set of some thousands of columns take tens of seconds, and a user interrupt must not wait
// for them. The Cholesky factor goes a panel at a time (the panel by Eigen's unblocked kernel, a
// triangular solve below it, a rank update of the rest), the pivoted LDL' factor a column at a
// time, and the eigen-decomposition by Householder tridiagonalization a column at a time, the
// eigenvectors' Q a reflection at a time and the implicit QR steps one at a time.
class HeededLLT : public Eigen::LLT<Eigen::MatrixXd> {
 public:
  HeededLLT() = default;
  HeededLLT(const Eigen::MatrixXd& a, const Heed* heed) { compute(a, heed); }
  HeededLLT& compute(const Eigen::MatrixXd& a, const Heed* heed);
};

class HeededLDLT : public Eigen::LDLT<Eigen::MatrixXd> {
 public:
  HeededLDLT(const Eigen::MatrixXd& a, const Heed* heed) { compute(a, heed); }
  HeededLDLT& compute(const Eigen::MatrixXd& a, const Heed* heed);
};

class HeededEigenSolver : public Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> {
 public:
  // options: Eigen::ComputeEigenvectors or Eigen::EigenvaluesOnly.
  HeededEigenSolver(const Eigen::MatrixXd& a, int options, const Heed* heed) {
    compute(a, options, heed);
  }
  HeededEigenSolver& compute(const Eigen::MatrixXd& a, int options, const Heed* heed);
};

// left * right, by panels of heededPanel columns with heed() between them when a heed is given
// and the product is large; whole otherwise.
template <typename Left, typename Right>
Eigen::MatrixXd heededProduct(const Left& left, const Right& right, const Heed* heed) {
  if (heed == nullptr || std::max(left.rows(), right.cols()) < heededSide) return left * right;
  Eigen::MatrixXd out(left.rows(), right.cols());
  for (Eigen::Index j = 0; j < right.cols(); j += heededPanel) {
    const Eigen::Index w = std::min(heededPanel, right.cols() - j);
    out.middleCols(j, w).noalias() = left * right.middleCols(j, w);
    (*heed)();
  }
  return out;
}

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
                    Solved& out, const Heed* heed = nullptr);

// The same for a rank-deficient V with few dropped directions, proven from a pivoted LDL'
// factor and a deflated Cholesky factor (see certifiedDeflation in solve_setsolve.cpp).
bool certifiedDeflatedSolve(const Eigen::MatrixXd& V, const Eigen::VectorXd& s, double tolerance,
                            Solved& out, const Heed* heed = nullptr);

// s' V+ s and the rank of V (lower triangle read) under `tolerance`, the eigenvectors formed only
// when the faster solves do not apply. `values` are V's ascending eigenvalues, as the
// eigenvalues-only solver gives them.
Solved solveVariance(const Eigen::MatrixXd& V, const Eigen::VectorXd& values,
                     const Eigen::VectorXd& s, double tolerance, const Heed* heed = nullptr);

// s' V+ s and the rank of an m x m V (lower triangle read): the certified Cholesky solves when
// they apply, otherwise the eigenvalues and solveVariance. `heed`, when given, is called between
// the steps of a large set's factorizations.
Solved solveSet(const Eigen::MatrixXd& V, const Eigen::VectorXd& s, double tolerance,
                const Heed* heed = nullptr);

// W and rank of the set idx through the dual, when its guards hold; false leaves `out` alone and
// the caller takes the primal route. The guards: a positive Gram factor, a tolerance in [0, 1),
// a finite positive largest eigenvalue, and no eigenvalue of A A' near the cut-off, so that the
// kept count is the one the m x m variance gives. source.heed is called between the steps of
// the work.
bool dualStatistic(const VarianceSource& source, const Eigen::ArrayXi& idx,
                   const Eigen::VectorXd& s, double tolerance, Solved& out);

}  // namespace quorvin

#endif
