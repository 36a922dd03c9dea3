/*
 * Turns a ColumnModel into the blocks of one marker set: variance columns, score sums, risk-set
 * means and contributions. varianceColumns fills blocks the caller has sized, panel by panel;
 * setBlocks allocates them and calls it, and modelVariance passes the result through the model's
 * own source() to get V. PlainModel answers from a ScoreModel, and its asymptotic flag decides
 * whether A holds residual or score columns, so variance(), source() and meanRowWeight() must
 * branch on it alike.
 */
#include "model_scoremodel.h"

#include <algorithm>

#include "base_blocking.h"
#include "base_parallel.h"
#include "input_markers.h"
#include "model_score.h"

namespace quorvin {

using Eigen::ArrayXi;
using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

void varianceColumns(const ColumnModel& model, const Markers& markers, const ArrayXi& idx,
                     Eigen::Ref<MatrixXd> A, Eigen::Ref<VectorXd> sums, Eigen::Ref<MatrixXd> less,
                     const Heed* heed) {
  const bool hasLess = model.lessRows() > 0;
  for (Index j0 = 0; j0 < idx.size(); j0 += panelWidth) {
    const Index width = std::min(panelWidth, idx.size() - j0);
    const ArrayXi part = idx.segment(j0, width);
    if (hasLess) {
      model.variance(markers, part, A.middleCols(j0, width), sums.segment(j0, width),
                     less.middleCols(j0, width));
    } else {
      // setBlocks gives less no columns when there are no risk-set means, so taking middleCols of
      // it would run out of range; an empty matrix is passed instead.
      MatrixXd none;
      model.variance(markers, part, A.middleCols(j0, width), sums.segment(j0, width), none);
    }
    heedIf(heed);
  }
}

SetBlocks setBlocks(const ColumnModel& model, const Markers& markers, const ArrayXi& idx,
                    const Heed* heed) {
  SetBlocks out;
  out.A.resize(model.rows(), idx.size());
  out.sums.resize(idx.size());
  out.less.resize(model.lessRows(), model.lessRows() > 0 ? idx.size() : 0);
  varianceColumns(model, markers, idx, out.A, out.sums, out.less, heed);
  return out;
}

MatrixXd modelVariance(const ColumnModel& model, const Markers& markers, const ArrayXi& idx,
                       const Heed* heed) {
  const SetBlocks blocks = setBlocks(model, markers, idx, heed);
  // The source can hold a pointer to blocks.less, so blocks has to stay alive until setVariance
  // returns.
  VarianceSource source =
      model.source(blocks.A, model.lessRows() > 0 ? &blocks.less : nullptr);
  source.heed = heed;
  return setVariance(source, allColumns(idx.size()));
}

MatrixXd contributionBlock(const ColumnModel& model, const Markers& markers, const ArrayXi& idx) {
  MatrixXd out(model.contributionRows(), idx.size());
  model.contributions(markers, idx, out);
  return out;
}

void PlainModel::variance(const Markers& markers, const ArrayXi& idx, Eigen::Ref<MatrixXd> A,
                          Eigen::Ref<VectorXd> sums, Eigen::Ref<MatrixXd>) const {
  if (!asymptotic_) {
    scoreColumns(scores_, markers, idx, A);
    sums = columnSums(A);
    return;
  }
  // Residual columns R, with U = diag(e) R.
  residualColumns(scores_, markers, idx, A);
  // A must keep the unweighted R, which source() reads, so each weighted column goes through u and
  // only its sum is kept.
  VectorXd u(A.rows());
  for (Index j = 0; j < A.cols(); ++j) {
    u = A.col(j).cwiseProduct(scores_.e);
    sums[j] = plainSum(u.data(), u.size());
  }
}

void PlainModel::contributions(const Markers& markers, const ArrayXi& idx,
                               Eigen::Ref<MatrixXd> U) const {
  scoreColumns(scores_, markers, idx, U);
}

VarianceSource PlainModel::source(const ConstMat& A, const MatrixXd*) const {
  // Under the asymptotic variance A lacks the outcome's weights, so y_ is supplied with it; score
  // columns already carry theirs. The ignored pointer is null here because lessRows() stays 0.
  return asymptotic_ ? asymptoticSource(A, y_) : VarianceSource(A);
}

// e_i^2 of U = diag(e) R, the binomial factor of the asymptotic variance, and under Cox the
// share of events (each event's contribution is one row of U).
double PlainModel::meanRowWeight() const {
  const double n = static_cast<double>(y_.size());
  if (asymptotic_) {
    // With 30 ones among 100 outcomes, phat is 0.3 and the weight 0.7 * 0.3 = 0.21.
    const double phat = y_.sum() / n;
    return (1.0 - phat) * phat;
  }
  if (scores_.branch == Branch::cox) return scores_.status.sum() / n;
  return scores_.e.squaredNorm() / n;
}

}  // namespace quorvin
