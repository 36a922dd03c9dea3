#include "score.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvin {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Cox partial-likelihood score at beta = 0: U(i, j) = status_i (G_ij - mean of marker j over
// the risk set {c : time_c >= time_i}). The risk-set sums are running sums over the times in
// decreasing order, so neither an n x n indicator matrix nor n^2 p work is needed. Tied times
// share one risk set; a NaN time belongs to no risk set, so its risk set is empty, 1/0 is
// infinite and its row is NaN.
MatrixXd coxScore(const ConstVec& time, const ConstVec& status, const ConstMat& G) {
  const Index n = time.size();
  const Index p = G.cols();

  std::vector<Index> order;
  order.reserve(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i) {
    if (!std::isnan(time[i])) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&time](Index a, Index b) { return time[a] > time[b]; });

  // groupEnd[g]: one past the last position (in `order`) of tie group g, which is also the
  // size of the risk set of every member of the group.
  std::vector<Index> groupEnd;
  VectorXd inverseSize = VectorXd::Constant(n, 1.0 / 0.0);
  for (std::size_t k = 0; k < order.size();) {
    std::size_t end = k + 1;
    while (end < order.size() && time[order[end]] == time[order[k]]) ++end;
    groupEnd.push_back(static_cast<Index>(end));
    const double inverse = 1.0 / static_cast<double>(end);
    for (std::size_t t = k; t < end; ++t) inverseSize[order[t]] = inverse;
    k = end;
  }

  MatrixXd U(n, p);
  for (Index j = 0; j < p; ++j) {
    const auto g = G.col(j);
    auto u = U.col(j);
    // Neumaier-compensated running sum: long risk sets of continuous markers otherwise lose
    // digits that the direct sum over each risk set keeps.
    double sum = 0.0;
    double carry = 0.0;
    Index start = 0;
    for (const Index end : groupEnd) {
      for (Index t = start; t < end; ++t) {
        const double x = g[order[t]];
        const double next = sum + x;
        carry += std::abs(sum) >= std::abs(x) ? (sum - next) + x : (x - next) + sum;
        sum = next;
      }
      const double riskSum = std::isfinite(sum) ? sum + carry : sum;
      for (Index t = start; t < end; ++t) {
        const Index i = order[t];
        u[i] = status[i] * (g[i] - inverseSize[i] * riskSum);
      }
      start = end;
    }
    for (Index i = 0; i < n; ++i) {
      if (std::isnan(time[i])) u[i] = status[i] * (g[i] - inverseSize[i] * 0.0);
    }
  }
  return U;
}

}  // namespace

Branch scoreBranch(const std::string& model, Eigen::Index covariateRows) {
  if (model == "cox") return Branch::cox;
  if (model == "binomial") return Branch::centred;
  if (model == "gaussian" && covariateRows == 0) return Branch::centred;
  return Branch::adjusted;
}

CovariateFit covariateFit(const ConstMat& X) {
  CovariateFit fit;
  if (X.cols() == 0) return fit;
  const MatrixXd A = X.transpose() * X;
  fit.inverse = A.inverse();
  fit.map = fit.inverse * X.transpose();
  return fit;
}

MatrixXd markerResiduals(const ConstMat& G, const ConstMat& X, Branch branch,
                         const CovariateFit& fit) {
  const Index p = G.cols();
  if (branch == Branch::centred) {
    MatrixXd R(G.rows(), p);
    const double rows = static_cast<double>(G.rows());
    for (Index j = 0; j < p; ++j) {
      const double mean = G.col(j).sum() / rows;
      R.col(j) = G.col(j).array() - mean;
    }
    return R;
  }
  // No covariate columns: the fits are zero, so nothing is centred.
  if (X.cols() == 0) return G;
  const MatrixXd C = G.transpose() * X;
  const MatrixXd CAinv = C * fit.inverse;
  // The fitted markers are written straight into the result, the only n x p matrix formed.
  MatrixXd R(X.rows(), p);
  R.noalias() = X * CAinv.transpose();
  for (Index j = 0; j < p; ++j) R.col(j) = G.col(j) - R.col(j);
  return R;
}

VectorXd outcomeResiduals(const ConstVec& y, const ConstMat& X, Branch branch,
                          const CovariateFit& fit) {
  if (branch == Branch::centred) {
    const Index n = y.size();
    if (n == 0) return VectorXd(0);
    return y.array() - y.sum() / static_cast<double>(n);
  }
  if (X.cols() == 0) return y;
  const VectorXd b = fit.map * y;
  const VectorXd Xb = X * b;
  return y - Xb;
}

Eigen::MatrixXd getU(const ConstVec& outcome, const ConstVec& status, const ConstMat& markers,
                     const ConstMat& covariates, const std::string& model) {
  const Branch branch = scoreBranch(model, covariates.rows());
  if (branch == Branch::cox) return coxScore(outcome, status, markers);
  // U(i, j) = e_i R(i, j), built in place in R's storage.
  const CovariateFit fit = branch == Branch::adjusted ? covariateFit(covariates) : CovariateFit();
  MatrixXd U = markerResiduals(markers, covariates, branch, fit);
  const VectorXd e = outcomeResiduals(outcome, covariates, branch, fit);
  for (Index j = 0; j < U.cols(); ++j) U.col(j).array() *= e.array();
  return U;
}

}  // namespace quorvin
