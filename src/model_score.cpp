#include "model_score.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base_blocking.h"
#include "base_parallel.h"
#include "input_markers.h"
#include "input_pages.h"
#include "model_risksets.h"

namespace quorvin {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Cox partial-likelihood score at beta = 0: U(i, j) = status_i (G_ij - mean of marker j over
// the risk set {c : time_c >= time_i}), the risk-set sums from the pass of model_risksets.h
// over one stratum with unit risks. Tied times share one risk set (Breslow's ties); a NaN time
// belongs to no risk set, so its risk set is empty, 1/0 is infinite and its row is NaN.
void coxOrder(const ConstVec& time, ScoreModel& model) {
  const Index n = time.size();
  model.sets = riskSets(time, nullptr);
  // The end of a tie group is also the size of the risk set of each of its members.
  const RiskSets& sets = model.sets;
  model.inverseSize = VectorXd::Constant(n, 1.0 / 0.0);
  Index start = 0;
  for (const Index end : sets.groupEnd) {
    const double inverse = 1.0 / static_cast<double>(end);
    for (Index t = start; t < end; ++t) model.inverseSize[sets.order[t]] = inverse;
    start = end;
  }
  const Index kept = static_cast<Index>(sets.order.size());
  model.orderedStatus.resize(kept);
  model.orderedInverse.resize(kept);
  for (Index t = 0; t < kept; ++t) {
    model.orderedStatus[t] = model.status[sets.order[t]];
    model.orderedInverse[t] = model.inverseSize[sets.order[t]];
  }
}

// The score columns of w columns held row by row (rows[i * w + c] is row i of column c),
// overwritten in place. Held so, the pass in time order reads and writes one short row per
// observation instead of w values scattered over w long columns, which is what the pass costs
// once a column no longer fits in cache; a single column is the case w = 1.
template <int Width>
void coxRows(const ScoreModel& model, double* rows, Index w) {
  const Index n = model.status.size();
  const RiskSets& sets = model.sets;
  const Index width = Width > 0 ? Width : w;
  riskPass<Width, false>(sets, rows, width, nullptr,
                         [&](std::size_t, Index start, Index end, const double* riskSum) {
                           for (Index t = start; t < end; ++t) {
                             double* x = rows + sets.order[t] * width;
                             const double status = model.orderedStatus[t];
                             const double inverse = model.orderedInverse[t];
                             for (Index c = 0; c < width; ++c) {
                               x[c] = status * (x[c] - inverse * riskSum[c]);
                             }
                           }
                         });
  // NaN times are in no group: their risk set is empty.
  if (static_cast<Index>(sets.order.size()) < n) {
    for (Index i = 0; i < n; ++i) {
      if (model.inverseSize[i] != 1.0 / 0.0) continue;
      double* x = rows + i * width;
      for (Index c = 0; c < width; ++c) {
        x[c] = model.status[i] * (x[c] - model.inverseSize[i] * 0.0);
      }
    }
  }
}

// One column: coxRows<1>'s steps value for value, written out as one loop per tie group that
// reads g and writes u, without the copy of g into u that coxRows' in-place pass needs and
// without its per-group work for several columns: on untied times every observation is a
// group, and that work doubled the cost of a column.
void coxColumn(const ScoreModel& model, const double* g, double* u) {
  if (u == g) {
    coxRows<1>(model, u, 1);
    return;
  }
  const Index n = model.status.size();
  const RiskSets& sets = model.sets;
  const Index* order = sets.order.data();
  const double* status = model.orderedStatus.data();
  const double* inverse = model.orderedInverse.data();
  double sum = 0.0;
  double carry = 0.0;
  Index start = 0;
  for (const Index end : sets.groupEnd) {
    for (Index t = start; t < end; ++t) {
      // riskPass's Neumaier step.
      const double x = g[order[t]];
      const double next = sum + x;
      const bool larger = std::abs(sum) >= std::abs(x);
      const double high = larger ? sum : x;
      const double low = larger ? x : sum;
      carry += (high - next) + low;
      sum = next;
    }
    const double riskSum = std::isfinite(sum) ? sum + carry : sum;
    for (Index t = start; t < end; ++t) {
      const Index i = order[t];
      u[i] = status[t] * (g[i] - inverse[t] * riskSum);
    }
    start = end;
  }
  // NaN times are in no group: their risk set is empty.
  if (static_cast<Index>(sets.order.size()) < n) {
    for (Index i = 0; i < n; ++i) {
      if (model.inverseSize[i] == 1.0 / 0.0) {
        u[i] = model.status[i] * (g[i] - model.inverseSize[i] * 0.0);
      }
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
    const double mean = plainSum(g, n) / static_cast<double>(n);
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
void columnsOf(const ScoreModel& model, const Markers& markers, const Eigen::ArrayXi& idx,
               const Column& column, Eigen::Ref<MatrixXd> out) {
  VectorXd g;
  for (Index j = 0; j < idx.size(); ++j) {
    const double* stored = markers.storedDoubles(idx[j]);
    if (stored == nullptr) {
      g.resize(markers.rows());
      markers.column(idx[j], g.data());
    }
    column(model, stored != nullptr ? stored : g.data(), out.col(j).data());
  }
}

}  // namespace

void residualColumns(const ScoreModel& model, const Markers& markers, const Eigen::ArrayXi& idx,
                     Eigen::Ref<MatrixXd> out) {
  columnsOf(model, markers, idx, residualColumn, out);
}

void scoreColumns(const ScoreModel& model, const Markers& markers, const Eigen::ArrayXi& idx,
                  Eigen::Ref<MatrixXd> out) {
  const Index n = markers.rows();
  if (model.branch != Branch::cox || n < coxRowsMin) {
    columnsOf(model, markers, idx, scoreColumn, out);
    return;
  }
  // Cox columns a few at a time, row by row (see coxRows), as many as the buffer allows.
  const Index m = idx.size();
  const Index w = std::max<Index>(
      1, std::min<Index>(coxWidth, static_cast<Index>(coxRowsBytes / (8.0 * std::max<Index>(n, 1)))));
  PageBuffer buffer(static_cast<std::size_t>(n * std::min(w, std::max<Index>(m, 1))));
  double* rows = buffer.data();
  // The columns are turned into rows and back a tile of rows at a time, so that both sides of
  // the copy stay in cache.
  const Index tile = coxTile;
  for (Index j0 = 0; j0 < m; j0 += w) {
    const Index width = std::min(w, m - j0);
    for (Index c = 0; c < width; ++c) markers.column(idx[j0 + c], out.col(j0 + c).data());
    for (Index i0 = 0; i0 < n; i0 += tile) {
      const Index i1 = std::min(n, i0 + tile);
      for (Index c = 0; c < width; ++c) {
        const double* from = out.col(j0 + c).data();
        for (Index i = i0; i < i1; ++i) rows[i * width + c] = from[i];
      }
    }
    coxRows<0>(model, rows, width);
    for (Index i0 = 0; i0 < n; i0 += tile) {
      const Index i1 = std::min(n, i0 + tile);
      for (Index c = 0; c < width; ++c) {
        double* to = out.col(j0 + c).data();
        for (Index i = i0; i < i1; ++i) to[i] = rows[i * width + c];
      }
    }
  }
}

MatrixXd residualBlock(const ScoreModel& model, const Markers& markers, const Eigen::ArrayXi& idx) {
  MatrixXd out(markers.rows(), idx.size());
  residualColumns(model, markers, idx, out);
  return out;
}

MatrixXd scoreBlock(const ScoreModel& model, const Markers& markers, const Eigen::ArrayXi& idx) {
  MatrixXd out(markers.rows(), idx.size());
  scoreColumns(model, markers, idx, out);
  return out;
}

Eigen::MatrixXd getU(const ConstVec& outcome, const ConstVec& status, const ConstMat& markers,
                     const ConstMat& covariates, const std::string& name, const Heed* heed) {
  const ScoreModel model = scoreModel(outcome, status, covariates, name);
  MatrixXd U(markers.rows(), markers.cols());
  // Each column from a copy, as the batched routes read it, so that both give the same bits.
  VectorXd g(markers.rows());
  for (Index j = 0; j < markers.cols(); ++j) {
    g = markers.col(j);
    scoreColumn(model, g.data(), U.col(j).data());
    heedIf(heed);
  }
  return U;
}

}  // namespace quorvin
