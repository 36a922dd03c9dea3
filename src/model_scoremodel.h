// The score model of a call: what the observed loop and the replicate routes read of the
// columns of a set, made a panel at a time from whatever marker source the call has, on the
// thread that needs them. The plain models of quorvinRcpp (model_score.h: ScoreModel) and the fitted
// null models (model_adjusted.h: a linear or logistic fit, a Cox fit with covariates and strata) are
// its kinds; an unadjusted analysis is a fit on an empty covariate space.
#ifndef QUORVIN_SCOREMODEL_H
#define QUORVIN_SCOREMODEL_H

#include <Eigen/Dense>

#include "base_types.h"
#include "solve_setstat.h"

namespace quorvin {

class Markers;
struct ScoreModel;  // model_score.h

// For the marker columns idx of a set, a model makes
//   the variance columns A (rows() x m) and, for a Cox information, the risk-set means L (lessRows()
//   x m), with V = A' A - L' L, scaled as source() says;
//   the score sums s (m), the set's score vector;
//   the score contributions U (contributionRows() x m, independent rows), which Monte Carlo multipliers weigh
//   (the same as A under the empirical variance);
//   the residual columns R (n x m) of the linear models, with U = diag(e) R, which the
//   residual permutations weigh.
// Every column is made on its own: its bits do not depend on which columns share its panel.
class ColumnModel {
 public:
  virtual ~ColumnModel() = default;
  virtual Eigen::Index rows() const = 0;
  virtual Eigen::Index lessRows() const { return 0; }
  // Rows of the contributions (the events only, under Cox).
  virtual Eigen::Index contributionRows() const { return rows(); }
  virtual void variance(const Markers& markers, const Eigen::ArrayXi& idx,
                        Eigen::Ref<Eigen::MatrixXd> A, Eigen::Ref<Eigen::VectorXd> sums,
                        Eigen::Ref<Eigen::MatrixXd> less) const = 0;
  virtual void contributions(const Markers& markers, const Eigen::ArrayXi& idx,
                             Eigen::Ref<Eigen::MatrixXd> U) const = 0;
  // The source of a set's variance columns A (and L, null without).
  virtual VarianceSource source(const ConstMat& A, const Eigen::MatrixXd* less) const {
    VarianceSource out(A);
    out.less = less;
    return out;
  }
  // The mean over the observations of the row weight that V puts on a marker's square, which
  // quorvin()'s rule multiplies the markers' sums of squares by (see unitFreeSolve).
  virtual double meanRowWeight() const = 0;
  // The variance of each column idx[j] before the null model took its share, over the mean row
  // weight: the markers' sums of squares, or, where the null whitens the rows (a mixed model),
  // the sums of squares of the whitened columns, g' S^-1 g.
  virtual Eigen::VectorXd beforeSquares(const Markers& markers, const Eigen::ArrayXi& idx) const {
    return columnSquares(markers, idx);
  }
};

// A, sums and L of the columns idx, made a panel at a time so that a user interrupt is heard
// while a wide set's columns are made.
void varianceColumns(const ColumnModel& model, const Markers& markers, const Eigen::ArrayXi& idx,
                     Eigen::Ref<Eigen::MatrixXd> A, Eigen::Ref<Eigen::VectorXd> sums,
                     Eigen::Ref<Eigen::MatrixXd> less, const Heed* heed);

// The same as new blocks, for one set.
struct SetBlocks {
  Eigen::MatrixXd A;
  Eigen::VectorXd sums;
  Eigen::MatrixXd less;
};
SetBlocks setBlocks(const ColumnModel& model, const Markers& markers, const Eigen::ArrayXi& idx,
                    const Heed* heed);

// V of the set idx under `model`.
Eigen::MatrixXd modelVariance(const ColumnModel& model, const Markers& markers,
                              const Eigen::ArrayXi& idx, const Heed* heed);

// The contributions of the columns idx as a new block.
Eigen::MatrixXd contributionBlock(const ColumnModel& model, const Markers& markers,
                                  const Eigen::ArrayXi& idx);

// quorvinRcpp's models: score (or, under the binomial asymptotic variance, centred residual)
// columns of the centred, adjusted and Cox branches of a ScoreModel.
class PlainModel : public ColumnModel {
 public:
  PlainModel(const ScoreModel& scores, const ConstVec& outcome, bool asymptotic)
      : scores_(scores), y_(outcome), asymptotic_(asymptotic) {}
  Eigen::Index rows() const override { return y_.size(); }
  void variance(const Markers& markers, const Eigen::ArrayXi& idx, Eigen::Ref<Eigen::MatrixXd> A,
                Eigen::Ref<Eigen::VectorXd> sums, Eigen::Ref<Eigen::MatrixXd> less) const override;
  void contributions(const Markers& markers, const Eigen::ArrayXi& idx,
                     Eigen::Ref<Eigen::MatrixXd> U) const override;
  VarianceSource source(const ConstMat& A, const Eigen::MatrixXd* less) const override;
  double meanRowWeight() const override;

 private:
  const ScoreModel& scores_;
  ConstVec y_;
  bool asymptotic_;
};

}  // namespace quorvin

#endif
