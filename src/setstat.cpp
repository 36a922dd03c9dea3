/*
 * Turns a score vector and a variance source into a set's quadratic statistic and rank. The source
 * records how the Gram matrix is to be built, and nothing is multiplied out until a set's column
 * indices arrive, so one source can serve many sets. The set's statistic is first tried through
 * the n x n dual, and the m x m variance is formed only if that is declined or diagnostics are
 * wanted. The truncated pseudo-inverse supports the diagnostics and the quadratic forms over many
 * score columns.
 */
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

// The scale is the outcome mean times its complement: y = (1, 0, 0, 1) gives 0.5 * 0.5 = 0.25. A
// constant 0 or 1 outcome gives scale 0, hence a zero variance, rank 0 and W = 0. `centre` stays
// empty, so the columns are used as they stand.
VarianceSource asymptoticSource(const ConstMat& centred, const ConstVec& y) {
  VarianceSource source(centred);
  const double phat = y.sum() / static_cast<double>(y.size());
  source.scale = (1.0 - phat) * phat;
  source.scaled = true;
  return source;
}

VarianceSource varianceSource(const ConstMat& U, const ConstMat& G, const ConstVec& y,
                              bool asymptotic) {
  if (!asymptotic) return VarianceSource(U);
  // G is not centred yet at this point; the means filled in below make the Gram routines shift it.
  // They are indexed by column of G, not by position within a set.
  VarianceSource source = asymptoticSource(G, y);
  // Each mean summed exactly as a set's residual block sums it.
  const double n = static_cast<double>(y.size());
  source.centre.resize(G.cols());
  for (Index j = 0; j < G.cols(); ++j) source.centre[j] = plainSum(G.col(j).data(), G.rows()) / n;
  return source;
}

MatrixXd setVariance(const VarianceSource& source, const Eigen::ArrayXi& idx) {
  // The stored matrix is already centred and scaled, so applying either again would count it
  // twice. For idx = (2, 5), V(0, 1) is its entry (2, 5).
  if (source.gram != nullptr) {
    const Index m = idx.size();
    MatrixXd V(m, m);
    for (Index l = 0; l < m; ++l) {
      for (Index j = 0; j < m; ++j) V(j, l) = (*source.gram)(idx[j], idx[l]);
    }
    return V;
  }
  if (source.less != nullptr) {
    MatrixXd V = source.rowScale != nullptr
                     ? weightedGramCols(source.columns, idx, source.rowScale, source.heed)
                     : gramCols(source.columns, idx, source.centre, source.heed);
    V -= gramCols(*source.less, idx, VectorXd(), source.heed);
    // Scaling comes after the subtraction, so it covers both Gram matrices.
    if (source.scaled) V *= source.scale;
    return V;
  }
  // `scale` is not applied on this path, and dualStatistic ignores it too when rowScale is set;
  // the two must stay in step or W would depend on the route.
  if (source.rowScale != nullptr) {
    return weightedGramCols(source.columns, idx, source.rowScale, source.heed);
  }
  if (source.scaled) return source.scale * gramCols(source.columns, idx, source.centre, source.heed);
  return gramCols(source.columns, idx, source.centre, source.heed);
}

Eigen::ArrayXi allColumns(Index m) {
  Eigen::ArrayXi all(m);
  for (Index j = 0; j < m; ++j) all[j] = static_cast<int>(j);
  return all;
}

VectorXd columnSums(const ConstMat& M) {
  VectorXd s(M.cols());
  const Index n = M.rows();
  for (Index j = 0; j < M.cols(); ++j) s[j] = plainSum(M.col(j).data(), n);
  return s;
}

VectorXd weightedSumCols(const ConstMat& M, const Eigen::ArrayXi& idx, const ConstVec& weights) {
  VectorXd s(idx.size());
  for (Index j = 0; j < idx.size(); ++j) s[j] = M.col(idx[j]).dot(weights);
  return s;
}

PseudoInverse pseudoInverse(const MatrixXd& V, double tolerance, const Heed* heed) {
  const Index m = V.rows();
  const HeededEigenSolver eigen(V, Eigen::ComputeEigenvectors, heed);
  const VectorXd& values = eigen.eigenvalues();
  const Index r = keptCount(values, tolerance);

  PseudoInverse out;
  out.rank = static_cast<int>(r);
  out.vectors = eigen.eigenvectors().rightCols(r);
  out.lambda = MatrixXd::Zero(r, r);
  MatrixXd lambdaInverse = MatrixXd::Zero(r, r);
  for (Index k = 0; k < r; ++k) {
    // Eigenvalues ascend, so the kept ones start at m - r. With values (0, 1, 4) and tolerance 0.1
    // the cut-off is 0.4, r = 2, and k = 0 reads values[1] = 1, matching the first of the
    // rightmost r eigenvectors.
    out.lambda(k, k) = values[m - r + k];
    lambdaInverse(k, k) = 1.0 / values[m - r + k];
  }
  // With nothing kept the inverse is the m x m zero matrix, so quadratic forms still have matching
  // sizes and give 0.
  if (r == 0) {
    out.inverse = MatrixXd::Zero(m, m);
  } else {
    const MatrixXd scaled = heededProduct(out.vectors, lambdaInverse, heed);
    out.inverse = heededProduct(scaled, out.vectors.transpose(), heed);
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

std::array<double, 5> pseudoInverseDiagnostics(const MatrixXd& V, const PseudoInverse& pinv,
                                               const Heed* heed) {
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

  // At rank 0 this stays zero, so the first diagnostic becomes the largest absolute entry of V
  // itself.
  MatrixXd rebuilt = MatrixXd::Zero(m, m);
  if (pinv.rank > 0) {
    const MatrixXd scaled = heededProduct(pinv.vectors, pinv.lambda, heed);
    rebuilt = heededProduct(scaled, pinv.vectors.transpose(), heed);
  }
  const MatrixXd VVp = heededProduct(V, Vp, heed);
  const MatrixXd VpV = heededProduct(Vp, V, heed);
  const MatrixXd first = heededProduct(VVp, V, heed);
  const MatrixXd second = heededProduct(VpV, Vp, heed);
  return {maxAbs(V - rebuilt), maxAbs(first - V), maxAbs(second - Vp),
          maxAbs(VVp - VVp.transpose()), maxAbs(VpV - VpV.transpose())};
}

SetResult setStatistic(const VarianceSource& source, const Eigen::ArrayXi& idx, const VectorXd& s,
                       double tolerance, bool diagnostics) {
  SetResult out;
  // W and rank take the same route with or without diagnostics, so asking for them never moves
  // W; the diagnostics always come from the m x m pseudo-inverse.
  Solved solved;
  // The dual does not cover a subtracted Gram (the Breslow information).
  const bool dual = source.less == nullptr && dualPays(source.columns.rows(), idx.size()) &&
                    dualStatistic(source, idx, s, tolerance, solved);
  out.dual = dual;
  if (dual && !diagnostics) {
    out.W = solved.W;
    out.rank = solved.rank;
    return out;
  }
  const MatrixXd V = setVariance(source, idx);
  // A declined dual leaves `solved` untouched, so W and rank both come from this solve.
  if (!dual) solved = solveSet(V, s, tolerance, source.heed);
  out.W = solved.W;
  out.rank = solved.rank;
  if (diagnostics) {
    out.diagnostics =
        pseudoInverseDiagnostics(V, pseudoInverse(V, tolerance, source.heed), source.heed);
  }
  return out;
}

}  // namespace quorvin
