#include "setstat.h"

#include <algorithm>
#include <cmath>

namespace quorvin {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

MatrixXd submatcols(const ConstMat& M, const Eigen::ArrayXi& idx) {
  MatrixXd out(M.rows(), idx.size());
  for (Index j = 0; j < idx.size(); ++j) out.col(j) = M.col(idx[j]);
  return out;
}

VectorXd subvector(const ConstVec& v, const Eigen::ArrayXi& idx) {
  VectorXd out(idx.size());
  for (Index j = 0; j < idx.size(); ++j) out[j] = v[idx[j]];
  return out;
}

namespace {

// Rows per gathered block: enough depth for an efficient rank update, small enough for the
// block to stay in cache.
Index blockRows(Index m) {
  return std::max<Index>(256, std::min<Index>(4096, 65536 / std::max<Index>(m, 1)));
}

// The Gram matrix of n x m columns that fill(block, start, h) writes into the first h rows of
// block, for the rows start .. start + h - 1.
template <typename Fill>
MatrixXd gatheredGram(Index n, Index m, const Fill& fill) {
  MatrixXd V = MatrixXd::Zero(m, m);
  if (n == 0 || m == 0) return V;
  const Index rows = std::min(n, blockRows(m));
  MatrixXd block(rows, m);
  for (Index start = 0; start < n; start += rows) {
    const Index h = std::min(rows, n - start);
    fill(block, start, h);
    V.selfadjointView<Eigen::Lower>().rankUpdate(block.topRows(h).transpose());
  }
  V.triangularView<Eigen::StrictlyUpper>() = V.transpose();
  return V;
}

}  // namespace

MatrixXd gramCols(const ConstMat& M, const Eigen::ArrayXi& idx, const VectorXd& centre) {
  return gatheredGram(M.rows(), idx.size(), [&](MatrixXd& block, Index start, Index h) {
    for (Index j = 0; j < idx.size(); ++j) {
      if (centre.size() > 0) {
        block.col(j).head(h) = M.col(idx[j]).segment(start, h).array() - centre[idx[j]];
      } else {
        block.col(j).head(h) = M.col(idx[j]).segment(start, h);
      }
    }
  });
}

MatrixXd weightedGramCols(const ConstMat& M, const Eigen::ArrayXi& idx, const ConstVec& weights) {
  return gatheredGram(M.rows(), idx.size(), [&](MatrixXd& block, Index start, Index h) {
    for (Index j = 0; j < idx.size(); ++j) {
      block.col(j).head(h) = M.col(idx[j]).segment(start, h).cwiseProduct(weights.segment(start, h));
    }
  });
}

VarianceTerms varianceTerms(const ConstVec& y, const ConstMat& G, bool asymptotic) {
  VarianceTerms terms;
  terms.asymptotic = asymptotic;
  if (asymptotic) {
    const double n = static_cast<double>(y.size());
    const double phat = y.sum() / n;
    terms.spread = (1.0 - phat) * phat;
    terms.means = G.colwise().sum().transpose() / n;
  }
  return terms;
}

MatrixXd setVariance(const ConstMat& U, const ConstMat& G, const Eigen::ArrayXi& idx,
                     const VarianceTerms& terms) {
  if (terms.asymptotic) return terms.spread * gramCols(G, idx, terms.means);
  return gramCols(U, idx);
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

  // The largest eigenvalue keeps its sign; a NaN first value stays NaN and keeps nothing.
  double largest = values[0];
  for (Index k = 1; k < m; ++k) {
    if (values[k] > largest) largest = values[k];
  }
  const double cutoff = largest * tolerance;
  Index r = 0;
  for (Index k = 0; k < m; ++k) {
    if (values[k] > cutoff) ++r;
  }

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

}  // namespace quorvin
