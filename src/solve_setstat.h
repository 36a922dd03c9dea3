// The quadratic score statistic of one set: its variance, the eigenvalue-truncated
// pseudo-inverse, W and rank, and the pseudo-inverse diagnostics. Every route (the single call,
// the observed run, the replicate runs) computes a set's statistic through setStatistic(), or,
// where one variance serves many replicates, through setVariance() and pseudoInverse() once and
// quadraticForms() per chunk.
#ifndef QUORVIN_SETSTAT_H
#define QUORVIN_SETSTAT_H

#include <array>
#include <vector>

#include <Eigen/Dense>

#include "base_parallel.h"
#include "base_types.h"
#include "solve_setsolve.h"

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
  // quorvin()'s rank rule when given (see unitFreeSolve): the variance column c of `columns`
  // had before the null model took its share is beforeScale * before[c]. Null: the cut-off
  // relative to V's largest eigenvalue, quorvinRcpp's.
  const double* before = nullptr;
  double beforeScale = 1.0;
  // A factor per position j of a set's columns idx that multiplies column idx[j] of A (so V
  // becomes S V S): the set's columns on the correlation scale. Null: none.
  const double* columnScale = nullptr;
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

// What is left of a set once the null model has taken its share, under quorvin()'s rule.
enum class Left { some, none, nonFinite };

struct SetResult {
  double W = 0.0;
  int rank = 0;
  std::array<double, 5> diagnostics{};  // filled only when asked for
  bool dual = false;                    // whether W and rank came from the n x n dual
  Left left = Left::some;
};

class Markers;

// sum_i g_ij^2 of each column idx[j] of `markers` as read (rows picked, missing values filled):
// with a mean row weight, the variance that quorvin()'s rule compares a column's variance
// left with. With `rowWeights` (one per row), sum_i w_i g_ij^2 instead.
Eigen::VectorXd columnSquares(const Markers& markers, const Eigen::ArrayXi& idx,
                              const double* rowWeights = nullptr);

// The diagonal of the V of the set idx, without forming V.
Eigen::VectorXd varianceDiagonal(const VarianceSource& source, const Eigen::ArrayXi& idx);

// before of the set idx (see VarianceSource), or an empty vector under the relative rule.
Eigen::VectorXd beforeOf(const VarianceSource& source, const Eigen::ArrayXi& idx);

// quorvin()'s rule on a set's columns: a column is aliased when its variance left (its
// diagonal entry of V) is at most tolerance times the variance it had before the null model
// (`before`), a reference that moves with neither its units nor the other columns. The others
// are kept, with 1 / sqrt of their diagonal entry, which puts them on the correlation scale.
struct Standardised {
  std::vector<Eigen::Index> kept;
  Eigen::VectorXd scale;
  bool finite = true;  // whether every diagonal entry and reference is finite
};
Standardised standardise(const Eigen::VectorXd& diagonal, const Eigen::VectorXd& before,
                         double tolerance);

// W and rank of a formed V (lower triangle read) under quorvin()'s rule: the aliased columns
// dropped, then s' C+ s and the rank of C = D^-1/2 V D^-1/2, s standardised alike, under the
// relative cut-off on C, so that a positive factor on any column changes neither. `left` says
// whether any column was kept.
Solved unitFreeSolve(const Eigen::MatrixXd& V, const Eigen::VectorXd& s,
                     const Eigen::VectorXd& before, double tolerance, const Heed* heed,
                     Left& left);

// The m x m matrix G with s' G s the W of unitFreeSolve for every s: D^-1/2 C+ D^-1/2 on the
// kept columns, zero on the aliased ones (V's lower triangle read). With `before` empty, the
// pseudo-inverse of V (the relative rule).
Eigen::MatrixXd setInverse(const Eigen::MatrixXd& V, const Eigen::VectorXd& before,
                           double tolerance, const Heed* heed);

// W and rank of the set idx with score vector s, and its diagnostics when asked for. W and rank
// take the routes of solve_setsolve.h (a wide set the n x n dual when it pays and its guards hold),
// the same whether or not the diagnostics are asked for; the diagnostics always come from the
// m x m pseudo-inverse. With source.before, quorvin()'s rule (unitFreeSolve): the dual then
// works on the kept columns scaled to the correlation scale, and the diagnostics are those of
// the kept columns' correlation matrix C. With `variance`, the set's V is formed whatever the
// route (the dual needs none) and handed back there, as W was computed from it.
SetResult setStatistic(const VarianceSource& source, const Eigen::ArrayXi& idx,
                       const Eigen::VectorXd& s, double tolerance, bool diagnostics,
                       Eigen::MatrixXd* variance = nullptr);

}  // namespace quorvin

#endif
