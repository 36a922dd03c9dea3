#include "setstat.h"

#include <algorithm>
#include <cmath>

#include "blocking.h"
#include "gram.h"
#include "setsolve.h"

namespace quorvin {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

VectorXd subvector(const ConstVec& v, const Eigen::ArrayXi& idx) {
  VectorXd out(idx.size());
  for (Index j = 0; j < idx.size(); ++j) out[j] = v[idx[j]];
  return out;
}

VarianceSource varianceSource(const ConstMat& U, const ConstMat& G, const ConstVec& y,
                              bool asymptotic) {
  if (!asymptotic) return VarianceSource(U);
  VarianceSource source(G);
  const double n = static_cast<double>(y.size());
  const double phat = y.sum() / n;
  source.scale = (1.0 - phat) * phat;
  source.scaled = true;
  source.centre = G.colwise().sum().transpose() / n;
  return source;
}

MatrixXd setVariance(const VarianceSource& source, const Eigen::ArrayXi& idx) {
  if (source.rowScale != nullptr) return weightedGramCols(source.columns, idx, source.rowScale);
  if (source.scaled) return source.scale * gramCols(source.columns, idx, source.centre);
  return gramCols(source.columns, idx, source.centre);
}

VectorXd columnSums(const ConstMat& M) {
  VectorXd s(M.cols());
  for (Index j = 0; j < M.cols(); ++j) s[j] = M.col(j).sum();
  return s;
}

VectorXd weightedSumCols(const ConstMat& M, const Eigen::ArrayXi& idx, const ConstVec& weights) {
  VectorXd s(idx.size());
  for (Index j = 0; j < idx.size(); ++j) s[j] = M.col(idx[j]).dot(weights);
  return s;
}

PseudoInverse pseudoInverse(const MatrixXd& V, double tolerance) {
  const Index m = V.rows();
  const Eigen::SelfAdjointEigenSolver<MatrixXd> eigen(V);
  const VectorXd& values = eigen.eigenvalues();
  const Index r = keptCount(values, tolerance);

  PseudoInverse out;
  out.rank = static_cast<int>(r);
  out.vectors = eigen.eigenvectors().rightCols(r);
  out.lambda = MatrixXd::Zero(r, r);
  MatrixXd lambdaInverse = MatrixXd::Zero(r, r);
  for (Index k = 0; k < r; ++k) {
    out.lambda(k, k) = values[m - r + k];
    lambdaInverse(k, k) = 1.0 / values[m - r + k];
  }
  if (r == 0) {
    out.inverse = MatrixXd::Zero(m, m);
  } else {
    const MatrixXd scaled = out.vectors * lambdaInverse;
    out.inverse = scaled * out.vectors.transpose();
  }
  return out;
}

double quadraticForm(const VectorXd& s, const MatrixXd& inverse) {
  const Eigen::RowVectorXd left = s.transpose() * inverse;
  return left.dot(s.transpose());
}

void quadraticForms(const ConstMat& S, const MatrixXd& inverse, double* out) {
  // Column b of (S' V+)' is V+' s_b, so W_b is its dot product with s_b.
  const MatrixXd left = inverse.transpose() * S;
  for (Index b = 0; b < S.cols(); ++b) out[b] = left.col(b).dot(S.col(b));
}

std::array<double, 5> pseudoInverseDiagnostics(const MatrixXd& V, const PseudoInverse& pinv) {
  const Index m = V.rows();
  const MatrixXd& Vp = pinv.inverse;
  // Entry-wise maximum norm; a NaN entry makes it NaN rather than being skipped over.
  auto maxAbs = [](const MatrixXd& D) {
    double out = 0.0;
    for (Index k = 0; k < D.size(); ++k) {
      const double a = std::abs(D.data()[k]);
      if (std::isnan(a)) return a;
      if (a > out) out = a;
    }
    return out;
  };

  MatrixXd rebuilt = MatrixXd::Zero(m, m);
  if (pinv.rank > 0) {
    const MatrixXd scaled = pinv.vectors * pinv.lambda;
    rebuilt = scaled * pinv.vectors.transpose();
  }
  const MatrixXd VVp = V * Vp;
  const MatrixXd VpV = Vp * V;
  const MatrixXd first = VVp * V;
  const MatrixXd second = VpV * Vp;
  return {maxAbs(V - rebuilt), maxAbs(first - V), maxAbs(second - Vp),
          maxAbs(VVp - VVp.transpose()), maxAbs(VpV - VpV.transpose())};
}

SetResult setStatistic(const VarianceSource& source, const Eigen::ArrayXi& idx, const VectorXd& s,
                       double tolerance, bool diagnostics) {
  SetResult out;
  // W and rank take the same route with or without diagnostics, so asking for them never moves
  // W; the diagnostics always come from the m x m pseudo-inverse.
  Solved solved;
  const bool dual = dualPays(source.columns.rows(), idx.size()) &&
                    dualStatistic(source, idx, s, tolerance, solved);
  if (dual && !diagnostics) {
    out.W = solved.W;
    out.rank = solved.rank;
    return out;
  }
  const MatrixXd V = setVariance(source, idx);
  if (!dual && !certifiedSolve(V, s, tolerance, solved) &&
      !certifiedDeflatedSolve(V, s, tolerance, solved)) {
    // The eigenvalues-only solver's values are those the full one gives, so the rank is too.
    const Eigen::SelfAdjointEigenSolver<MatrixXd> eigen(V, Eigen::EigenvaluesOnly);
    solved = solveVariance(V, eigen.eigenvalues(), s, tolerance);
  }
  out.W = solved.W;
  out.rank = solved.rank;
  if (diagnostics) out.diagnostics = pseudoInverseDiagnostics(V, pseudoInverse(V, tolerance));
  return out;
}

}  // namespace quorvin
