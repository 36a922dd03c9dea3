// Score tests at a null model fitted in R (a linear or logistic fit on covariates, or a Cox fit
// with covariates and strata): the pieces of the fit the native code reads, the markers
// adjusted for the covariates in the fit's information metric, and each set's efficient score
// and variance.
#ifndef QUORVIN_ADJUSTED_H
#define QUORVIN_ADJUSTED_H

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "base_arguments.h"
#include "base_host.h"
#include "model_columntable.h"
#include "model_scoremodel.h"
#include "solve_setstat.h"

namespace quorvin {

// A linear or logistic null fit: the design X (n x q), the fit's working weights (1 under the
// linear model, mu (1 - mu) under the logistic one), the residuals y - mu, the row weights of
// the model-based variance (sigma^2, or mu (1 - mu)), and, for refits, the outcome, the
// coefficients and the dispersion (the linear model's sigma^2, RSS / n).
struct LinearNull {
  MatView X;
  VecView weights;
  VecView residuals;
  VecView modelWeights;
  VecView fitted;
  VecView coefficients;
  double dispersion;
};
LinearNull readLinearNull(SEXP null, Eigen::Index n);

// A Cox null fit: times, event status, 0-based stratum codes, the relative risks exp(X beta)
// and the covariates X (n x q, possibly q = 0); the prior weights (null when there are none)
// and whether tied event times follow Efron's approximation rather than Breslow's.
struct CoxNull {
  VecView time;
  VecView status;
  IntView strata;
  VecView risk;
  MatView X;
  const double* weights = nullptr;
  bool efron = false;
};
CoxNull readCoxNull(SEXP null, Eigen::Index n);

// The mean row weight of V on a marker's square under quorvin()'s rule: the mean of v^2 for
// the row scale v of a linear fit (under Cox it is the share of events: the Breslow weights
// w c sum to the number of events, and each event is one row of the contributions).
double meanSquare(const ConstVec& v);

// The cross-product forms below take a column whose variance left after the covariates is at
// least crossShareMin times its variance before them (G' W G under the model-based variance,
// G' D G under the empirical one); any other column is projected. The difference's rounding,
// relative to what is left, is that of G' W G (n-term sums: about sqrt(n) eps, at worst n eps)
// divided by that share: at 1e-2, at most 100 n eps (2e-9 at n = 200,000), below the default
// rank tolerance sqrt(eps) = 1.5e-8, so that no rank rests on it; a column aliased with the
// covariates (share near 0, where the difference would be all rounding) is exact. Markers coded
// 0, 1, 2 beside an intercept keep a share of at least (1 - f) / (1 + f) >= 1/3 (f the allele
// frequency), so in practice only markers far off their own spread are projected.
constexpr double crossShareMin = 1e-2;

// A linear or logistic null fit as a score model: the markers projected on the covariate
// space in the fit's working weights, R = G - X (X' W X)^-1 X' W G, so that R' e is the
// efficient score; V = R' diag(e^2) R (empirical) or R' diag(model weights) R (model).
//
// With `crossProducts` neither variance needs the projected columns. With M = X' W X = L L',
// C = X' W G and B = M^-1 C:
// - the model-based one (when the model weights are the dispersion c times the working weights
//   W, as both fits give) is V = c (G' W G - C' M^-1 C) = A' A - Z' Z for A = sqrt(c W) G and
//   Z = sqrt(c) L^-1 C (q x m, the `less` rows);
// - the empirical one, R' D R for D = diag(e^2), expands with H = X' D G and K = X' D X =
//   L_D L_D' into G' D G - H' B - B' H + B' K B = A' A - Z' Z + Y' Y for A = e G, Z = L_D^-1 H
//   and Y = L_D' B - Z: the variance columns are A with Y's q rows below it (rows() = n + q).
// The score is G' e - C' M^-1 X' e, exact whether or not X' e vanishes. A column below
// crossShareMin keeps its projected column R in A; its Z is zero under the model-based variance
// (R' W X = 0) and L_D^-1 X' D R beside Y = -Z under the empirical one, so that its cross terms
// with the others are still R' W R or R' D R. C (and H) of each column are kept for the rest of
// the call (crossTable_), so that sets sharing a column pay for them once. The replicate routes
// read the projected columns (residuals, contributions) either way.
class LinearFitModel : public ColumnModel {
 public:
  // `columns`: the markers' columns, which the cross products C = X' W G are kept for.
  LinearFitModel(const LinearNull& fit, Eigen::Index columns, bool empirical,
                 bool crossProducts = false);
  Eigen::Index rows() const override {
    return fit_.residuals.size() + (crossProducts_ && empirical_ ? fit_.X.cols() : 0);
  }
  Eigen::Index lessRows() const override { return crossProducts_ ? fit_.X.cols() : 0; }
  Eigen::Index contributionRows() const override { return fit_.residuals.size(); }
  void variance(const Markers& markers, const Eigen::ArrayXi& idx, Eigen::Ref<Eigen::MatrixXd> A,
                Eigen::Ref<Eigen::VectorXd> sums, Eigen::Ref<Eigen::MatrixXd> less) const override;
  void contributions(const Markers& markers, const Eigen::ArrayXi& idx,
                     Eigen::Ref<Eigen::MatrixXd> U) const override;
  double meanRowWeight() const override { return weightMean_; }
  // The projected columns R of idx.
  void residuals(const Markers& markers, const Eigen::ArrayXi& idx,
                 Eigen::Ref<Eigen::MatrixXd> R) const;
  const Eigen::VectorXd& rowScale() const { return rowScale_; }

 private:
  // The cross-product form of variance() (crossProducts).
  void crossVariance(const Markers& markers, const Eigen::ArrayXi& idx,
                     Eigen::Ref<Eigen::MatrixXd> A, Eigen::Ref<Eigen::VectorXd> sums,
                     Eigen::Ref<Eigen::MatrixXd> less) const;

  // C of the columns idx (q x m), whose values g lists: kept from an earlier set, or made from
  // g and kept.
  Eigen::MatrixXd covariateCross(const Eigen::ArrayXi& idx,
                                 const std::vector<const double*>& g) const;
  // The values of the columns idx where they lie in R's doubles, or read into out's columns.
  std::vector<const double*> columnsOf(const Markers& markers, const Eigen::ArrayXi& idx,
                                       Eigen::Ref<Eigen::MatrixXd> out) const;

  const LinearNull& fit_;
  bool empirical_;
  ColumnTable crossTable_;  // C of each column, once a set has made it
  // The empirical form of crossVariance.
  void empiricalVariance(const Markers& markers, const Eigen::ArrayXi& idx,
                         Eigen::Ref<Eigen::MatrixXd> A, Eigen::Ref<Eigen::VectorXd> sums,
                         Eigen::Ref<Eigen::MatrixXd> less) const;
  bool crossProducts_ = false;
  // The covariates' sides of the cross products kept per column: (X .* w)', and under the
  // empirical form (X .* e^2)' below it; sideRows_ rows, padded (paddedRows).
  Eigen::MatrixXd sides_;
  Eigen::Index sideRows_ = 0;
  Eigen::MatrixXd factorD_;  // L_D, lower, of K = X' D X = L_D L_D' (empirical form)
  Eigen::LDLT<Eigen::MatrixXd> information_;
  Eigen::MatrixXd factor_;   // L, lower, of M = L L' (crossProducts)
  Eigen::VectorXd scoreFit_;  // M^-1 X' e (crossProducts)
  double lessScale_ = 1.0;    // sqrt(c)
  Eigen::VectorXd rowScale_;  // e (empirical) or sqrt(model weights)
  double weightMean_ = 1.0;
};

// The Cox efficient score pieces at a null fit, for the markers G (n x p), covariates X and
// relative risks r (times the prior weight). The markers are adjusted in the information
// metric (G~ = G - X I_XX^-1 I_XG) and shifted by a constant per column, which changes neither
// score nor information but keeps the difference of the two Grams below from cancelling:
// the information of a set is adjusted_S' diag(r c) adjusted_S - L_S' L_S, where c is the
// cumulative hazard at each time and L the risk-set means of the adjusted markers at the
// events. Event r contributes w_r (adjusted - means) to the score. Under Efron's approximation
// each of the d events of a tied time has its own risk-set mean in L (the risk set less k/d of
// the tied events, k = 0 .. d-1) and the average of those in the score's means; L rows are
// scaled by the square root of the mean prior weight of their tied events. Without weights and
// ties L is the score's means itself. Every piece is made a column at a time (CoxFitModel).
//
// As a score model: the variance columns are
// the contributions of the events, a row each (empirical), or the adjusted
// markers times sqrt(r c) with the risk-set means L (model), each column from one pass over
// the risk sets in time order within strata.
//
// With covariates the model-based information skips the adjustment of the markers: with
// I_XX = F F' and C = I_XG (the cross products that the adjustment solves for), the set's
// information is the Schur complement I_GG - C' I_XX^-1 C = A' A - L' L - Z' Z for the
// centred, unadjusted markers' A and L and Z = F^-1 C (q x m, below L in the `less` rows),
// and the score is U_G - C' I_XX^-1 U_X, exact whether or not the covariates' own score U_X
// vanishes. A column whose information left after the covariates is below crossShareMin of its
// own I_GG keeps its adjusted column and zeros in Z, as the linear fits' columns do (its cross
// terms with the others are then the same to rounding: the adjusted column is orthogonal to
// the covariates in the information metric).
struct CoxScratch;  // a set's buffers (model_adjusted.cpp)

class CoxFitModel : public ColumnModel {
 public:
  CoxFitModel(const ConstVec& time, const ConstVec& status, const int* strata, const double* risk,
              const ConstMat& X, const double* weights, bool efron, bool empirical);
  Eigen::Index rows() const override { return empirical_ ? D_ : n_; }
  Eigen::Index lessRows() const override { return lessRows_; }
  Eigen::Index contributionRows() const override { return D_; }
  void variance(const Markers& markers, const Eigen::ArrayXi& idx, Eigen::Ref<Eigen::MatrixXd> A,
                Eigen::Ref<Eigen::VectorXd> sums, Eigen::Ref<Eigen::MatrixXd> less) const override;
  void contributions(const Markers& markers, const Eigen::ArrayXi& idx,
                     Eigen::Ref<Eigen::MatrixXd> U) const override;
  double meanRowWeight() const override {
    return n_ == 0 ? 0.0 : static_cast<double>(D_) / static_cast<double>(n_);
  }
  ~CoxFitModel() override;

 private:
  struct Fit;
  // The adjusted markers (n x w), their score means and, when the information needs its own,
  // its means (D x w) of the columns idx, into the buffers of `scratch`. Whether the own means
  // were made.
  bool pieces(const Markers& markers, const Eigen::ArrayXi& idx, CoxScratch& scratch) const;
  // The contributions of the columns idx into U (D x w), adjusted only where they are read.
  void eventContributions(const Markers& markers, const Eigen::ArrayXi& idx,
                          Eigen::Ref<Eigen::MatrixXd> U) const;
  void contributionsOf(const ConstMat& adjusted, const ConstMat& means,
                       Eigen::Ref<Eigen::MatrixXd> U) const;
  // The model-based variance() from cross products (with covariates).
  void crossInformation(const Markers& markers, const Eigen::ArrayXi& idx,
                        Eigen::Ref<Eigen::MatrixXd> A, Eigen::Ref<Eigen::VectorXd> sums,
                        Eigen::Ref<Eigen::MatrixXd> less) const;
  Eigen::Index n_ = 0;
  Eigen::Index D_ = 0;
  Eigen::Index lessRows_ = 0;  // D (model), and q more rows from cross products
  bool empirical_;
  std::unique_ptr<Fit> fit_;
};

}  // namespace quorvin

#endif
