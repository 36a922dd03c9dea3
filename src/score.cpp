#include "score.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "markers.h"

namespace quorvin {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Cox partial-likelihood score at beta = 0: U(i, j) = status_i (G_ij - mean of marker j over
// the risk set {c : time_c >= time_i}). The risk-set sums are running sums over the times in
// decreasing order, so neither an n x n indicator matrix nor n^2 p work is needed. Tied times
// share one risk set; a NaN time belongs to no risk set, so its risk set is empty, 1/0 is
// infinite and its row is NaN.
void coxOrder(const ConstVec& time, ScoreModel& model) {
  const Index n = time.size();
  model.order.reserve(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i) {
    if (!std::isnan(time[i])) model.order.push_back(i);
  }
  std::stable_sort(model.order.begin(), model.order.end(),
                   [&time](Index a, Index b) { return time[a] > time[b]; });

  // groupEnd[g]: one past the last position (in `order`) of tie group g, which is also the
  // size of the risk set of every member of the group.
  const std::vector<Index>& order = model.order;
  model.inverseSize = VectorXd::Constant(n, 1.0 / 0.0);
  for (std::size_t k = 0; k < order.size();) {
    std::size_t end = k + 1;
    while (end < order.size() && time[order[end]] == time[order[k]]) ++end;
    model.groupEnd.push_back(static_cast<Index>(end));
    const double inverse = 1.0 / static_cast<double>(end);
    for (std::size_t t = k; t < end; ++t) model.inverseSize[order[t]] = inverse;
    k = end;
  }
}

void coxColumn(const ScoreModel& model, const double* g, double* u) {
  const Index n = model.status.size();
  const std::vector<Index>& order = model.order;
  // Neumaier-compensated running sum: long risk sets of continuous markers otherwise lose
  // digits that the direct sum over each risk set keeps.
  double sum = 0.0;
  double carry = 0.0;
  Index start = 0;
  for (const Index end : model.groupEnd) {
    for (Index t = start; t < end; ++t) {
      const double x = g[order[t]];
      const double next = sum + x;
      carry += std::abs(sum) >= std::abs(x) ? (sum - next) + x : (x - next) + sum;
      sum = next;
    }
    const double riskSum = std::isfinite(sum) ? sum + carry : sum;
    for (Index t = start; t < end; ++t) {
      const Index i = order[t];
      u[i] = model.status[i] * (g[i] - model.inverseSize[i] * riskSum);
    }
    start = end;
  }
  // NaN times are in no group: their risk set is empty.
  if (static_cast<Index>(order.size()) < n) {
    for (Index i = 0; i < n; ++i) {
      if (model.inverseSize[i] == 1.0 / 0.0) u[i] = model.status[i] * (g[i] - model.inverseSize[i] * 0.0);
    }
  }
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

ScoreModel scoreModel(const ConstVec& outcome, const ConstVec& status, const ConstMat& X,
                      const std::string& name) {
  ScoreModel model;
  model.branch = scoreBranch(name, X.rows());
  if (model.branch == Branch::cox) {
    model.status = status;
    coxOrder(outcome, model);
    return model;
  }
  if (model.branch == Branch::adjusted) {
    model.X = X;
    model.fit = covariateFit(X);
  }
  model.e = outcomeResiduals(outcome, X, model.branch, model.fit);
  return model;
}

void residualColumn(const ScoreModel& model, const double* g, double* out) {
  const Index n = model.e.size();
  const Eigen::Map<const VectorXd> column(g, n);
  Eigen::Map<VectorXd> r(out, n);
  if (model.branch == Branch::centred) {
    const double mean = column.sum() / static_cast<double>(n);
    r = column.array() - mean;
    return;
  }
  // No covariate columns: the fits are zero, so nothing is centred.
  if (model.X.cols() == 0) {
    r = column;
    return;
  }
  // The fitted marker X (X'X)^-1 X' g, with the product grouped as for the whole matrix.
  const Eigen::RowVectorXd c = column.transpose() * model.X;
  const Eigen::RowVectorXd a = c * model.fit.inverse;
  const VectorXd fitted = model.X * a.transpose();
  r = column - fitted;
}

void scoreColumn(const ScoreModel& model, const double* g, double* out) {
  if (model.branch == Branch::cox) {
    coxColumn(model, g, out);
    return;
  }
  residualColumn(model, g, out);
  const Index n = model.e.size();
  Eigen::Map<VectorXd>(out, n).array() *= model.e.array();
}

namespace {

// The n x m block of column(model, g, out) over the marker columns idx, each read once.
template <typename Column>
MatrixXd columnsOf(const ScoreModel& model, const Markers& markers, const Eigen::ArrayXi& idx,
                   const Column& column) {
  MatrixXd out(markers.rows(), idx.size());
  VectorXd g(markers.rows());
  for (Index j = 0; j < idx.size(); ++j) {
    markers.column(idx[j], g.data());
    column(model, g.data(), out.col(j).data());
  }
  return out;
}

}  // namespace

MatrixXd residualBlock(const ScoreModel& model, const Markers& markers, const Eigen::ArrayXi& idx) {
  return columnsOf(model, markers, idx, residualColumn);
}

MatrixXd scoreBlock(const ScoreModel& model, const Markers& markers, const Eigen::ArrayXi& idx) {
  return columnsOf(model, markers, idx, scoreColumn);
}

Eigen::MatrixXd getU(const ConstVec& outcome, const ConstVec& status, const ConstMat& markers,
                     const ConstMat& covariates, const std::string& name) {
  const ScoreModel model = scoreModel(outcome, status, covariates, name);
  MatrixXd U(markers.rows(), markers.cols());
  // Each column from a copy, as the batched routes read it, so that both give the same bits.
  VectorXd g(markers.rows());
  for (Index j = 0; j < markers.cols(); ++j) {
    g = markers.col(j);
    scoreColumn(model, g.data(), U.col(j).data());
  }
  return U;
}

}  // namespace quorvin
