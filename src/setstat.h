// Per-set quadratic score statistic: set variance, eigenvalue-truncated pseudo-inverse, W and
// rank, and the pseudo-inverse diagnostics.
#ifndef QUORVIN_SETSTAT_H
#define QUORVIN_SETSTAT_H

#include <array>

#include <Eigen/Dense>

#include "score.h"

namespace quorvin {

// Columns idx of M, in the order of idx (repeats allowed; indices are not checked).
Eigen::MatrixXd submatcols(const ConstMat& M, const Eigen::ArrayXi& idx);
Eigen::VectorXd subvector(const ConstVec& v, const Eigen::ArrayXi& idx);

// M_S' M_S for the columns idx of M, each column first shifted by -centre[idx_j] when centre
// is non-empty. The columns are gathered a block of rows at a time, so no n x m copy is made;
// the result is exactly symmetric.
Eigen::MatrixXd gramCols(const ConstMat& M, const Eigen::ArrayXi& idx,
                         const Eigen::VectorXd& centre = Eigen::VectorXd());

// The Gram matrix of the columns idx of M with row i scaled by weights[i]: gramCols of the
// matrix diag(weights) M, the same value bit for bit, without forming that matrix.
Eigen::MatrixXd weightedGramCols(const ConstMat& M, const Eigen::ArrayXi& idx,
                                 const ConstVec& weights);

// What the set variance needs besides the score matrix, formed once per call: under the
// binomial asymptotic variance the outcome's factor (1 - p) p and the marker means.
struct VarianceTerms {
  bool asymptotic = false;
  double spread = 0.0;
  Eigen::VectorXd means;
};
VarianceTerms varianceTerms(const ConstVec& outcome, const ConstMat& markers, bool asymptotic);

// V of the set idx: U_S' U_S (empirical), or (1 - p) p Gc_S' Gc_S (asymptotic).
Eigen::MatrixXd setVariance(const ConstMat& U, const ConstMat& markers, const Eigen::ArrayXi& idx,
                            const VarianceTerms& terms);

// Every column's sum, computed once so that sets sharing columns share the sums.
Eigen::VectorXd columnSums(const ConstMat& M);
// M_S' weights for the columns idx of M.
Eigen::VectorXd weightedSumCols(const ConstMat& M, const Eigen::ArrayXi& idx,
                                const ConstVec& weights);

struct PseudoInverse {
  Eigen::MatrixXd vectors;  // Q_r: eigenvectors of the kept eigenvalues, m x r
  Eigen::MatrixXd lambda;   // Lambda: r x r, the kept eigenvalues on the diagonal
  Eigen::MatrixXd inverse;  // V+ = (Q_r Lambda^-1) Q_r'
  int rank = 0;
};

// Keeps the eigen-pairs of V (lower triangle read) whose eigenvalue exceeds
// tolerance * (largest eigenvalue), strictly.
PseudoInverse pseudoInverse(const Eigen::MatrixXd& V, double tolerance);

// (s' V+) s.
double quadraticForm(const Eigen::VectorXd& s, const Eigen::MatrixXd& inverse);

// out[b] = (s_b' V+) s_b for every column s_b of S.
void quadraticForms(const ConstMat& S, const Eigen::MatrixXd& inverse, double* out);

// Largest absolute entries of V - Q_r Lambda Q_r', V V+ V - V, V+ V V+ - V+, and the
// asymmetries of V V+ and V+ V.
std::array<double, 5> pseudoInverseDiagnostics(const Eigen::MatrixXd& V, const PseudoInverse& pinv);

}  // namespace quorvin

#endif
