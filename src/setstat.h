// The quadratic score statistic of one set: its variance, the eigenvalue-truncated
// pseudo-inverse, W and rank, and the pseudo-inverse diagnostics. Every route (the single call,
// the observed run, the replicate runs) computes a set's statistic through setStatistic(), or,
// where one variance serves many replicates, through setVariance() and pseudoInverse() once and
// quadraticForms() per chunk.
#ifndef QUORVIN_SETSTAT_H
#define QUORVIN_SETSTAT_H

#include <array>

#include <Eigen/Dense>

#include "parallel.h"
#include "score.h"

namespace quorvin {

Eigen::VectorXd subvector(const ConstVec& v, const Eigen::ArrayXi& idx);

// 0, 1, ..., m - 1: all columns of a set's own n x m block.
Eigen::ArrayXi allColumns(Eigen::Index m);

// Every column's sum, in an order that does not depend on where the column lies in memory, so
// that a column summed inside the whole score matrix and inside a set's own block agree to the
// last bit.
Eigen::VectorXd columnSums(const ConstMat& M);
// M_S' weights for the columns idx of M.
Eigen::VectorXd weightedSumCols(const ConstMat& M, const Eigen::ArrayXi& idx,
                                const ConstVec& weights);

// Where a set's variance comes from: V = scale * A_S' A_S, where A is `columns` with each column
// j shifted by -centre[j] (when centre is given) and each row i multiplied by rowScale[i] (when
// given). The empirical variance is the score matrix U itself; the binomial asymptotic one the
// markers, centred, times (1 - p) p; a permutation replicate of the empirical variance the
// marker residuals R scaled by the replicate's outcome residuals (U_b = diag(e_b) R).
struct VarianceSource {
  explicit VarianceSource(const ConstMat& cols) : columns(cols) {}
  ConstMat columns;
  Eigen::VectorXd centre;
  const double* rowScale = nullptr;  // n values, owned by the caller
  double scale = 1.0;
  bool scaled = false;  // whether `scale` multiplies the Gram matrix
  // A second Gram subtracted, V = A_S' A_S - L_S' L_S (L is `less`, neither centred nor
  // scaled, owned by the caller): the Breslow information of a Cox set, where A holds the
  // markers weighted by the cumulative hazard and L their risk-set means at the events.
  const Eigen::MatrixXd* less = nullptr;
  // Called between blocks of a large product so that R hears a user interrupt; may be null.
  const Heed* heed = nullptr;
  // The variance of all the columns at once (columns x columns, centred and scaled as V is),
  // when it has been formed: a set's V is then read from it. Null otherwise.
  const Eigen::MatrixXd* gram = nullptr;
};

// The source that `variance` names: the binomial asymptotic variance from the markers and the
// outcome mean, otherwise the empirical variance from U.
VarianceSource varianceSource(const ConstMat& U, const ConstMat& markers, const ConstVec& outcome,
                              bool asymptotic);

// The binomial asymptotic variance from markers that are centred already (a set's residual
// block under the centred branch) and the outcome.
VarianceSource asymptoticSource(const ConstMat& centred, const ConstVec& outcome);

// V of the set idx. The columns are gathered a block of rows at a time, so no n x m copy is
// made; V is exactly symmetric.
Eigen::MatrixXd setVariance(const VarianceSource& source, const Eigen::ArrayXi& idx);

struct PseudoInverse {
  Eigen::MatrixXd vectors;  // Q_r: eigenvectors of the kept eigenvalues, m x r
  Eigen::MatrixXd lambda;   // Lambda: r x r, the kept eigenvalues on the diagonal
  Eigen::MatrixXd inverse;  // V+ = (Q_r Lambda^-1) Q_r'
  int rank = 0;
};

// Keeps the eigen-pairs of V (lower triangle read) whose eigenvalue exceeds
// tolerance * (largest eigenvalue), strictly. `heed`, when given, is called between the steps of
// a large V's work.
PseudoInverse pseudoInverse(const Eigen::MatrixXd& V, double tolerance,
                            const Heed* heed = nullptr);

// (s' V+) s.
double quadraticForm(const Eigen::VectorXd& s, const Eigen::MatrixXd& inverse);

// out[b] = (s_b' V+) s_b for every column s_b of S.
void quadraticForms(const ConstMat& S, const Eigen::MatrixXd& inverse, double* out);

// Largest absolute entries of V - Q_r Lambda Q_r', V V+ V - V, V+ V V+ - V+, and the
// asymmetries of V V+ and V+ V.
std::array<double, 5> pseudoInverseDiagnostics(const Eigen::MatrixXd& V, const PseudoInverse& pinv,
                                               const Heed* heed = nullptr);

struct SetResult {
  double W = 0.0;
  int rank = 0;
  std::array<double, 5> diagnostics{};  // filled only when asked for
  bool dual = false;                    // whether W and rank came from the n x n dual
};

// W and rank of the set idx with score vector s, and its diagnostics when asked for. W and rank
// take the routes of setsolve.h (a wide set the n x n dual when it pays and its guards hold),
// the same whether or not the diagnostics are asked for; the diagnostics always come from the
// m x m pseudo-inverse.
SetResult setStatistic(const VarianceSource& source, const Eigen::ArrayXi& idx,
                       const Eigen::VectorXd& s, double tolerance, bool diagnostics);

}  // namespace quorvin

#endif
