// Score tests at a null model fitted in R (a linear or logistic fit on covariates, or a Cox fit
// with covariates and strata): the pieces of the fit the native code reads, the markers
// adjusted for the covariates in the fit's information metric, and each set's efficient score
// and variance.
#ifndef QUORVIN_ADJUSTED_H
#define QUORVIN_ADJUSTED_H

#include <string>
#include <vector>

#include <Eigen/Dense>

#include "binding.h"
#include "host.h"
#include "setstat.h"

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

// G - X (X' W X)^-1 X' W G: the markers minus their weighted least-squares fit on X, so that
// R' W X = 0 and R' e is the efficient score of the markers.
Eigen::MatrixXd weightedResiduals(const ConstMat& G, const ConstMat& X, const ConstVec& w);

// The Cox efficient score pieces at the null fit. The markers are adjusted in the information
// metric (G~ = G - X I_XX^-1 I_XG) and shifted by a constant per column, which changes neither
// score nor information but keeps the difference of the two Grams below from cancelling:
// the information of a set is adjusted_S' diag(r c) adjusted_S - L_S' L_S, where r is the
// relative risk (times the prior weight), c the cumulative hazard at each time and L the
// risk-set means of the adjusted markers at the events. Event r contributes
// w_r (adjusted - means) to the score. Under Efron's approximation each of the d events of a
// tied time has its own risk-set mean in L (the risk set less k/d of the tied events, k = 0
// .. d-1) and the average of those in `means`; L rows are scaled by the square root of the
// mean prior weight of their tied events. Without weights and ties L is `means` itself.
struct CoxPieces {
  Eigen::MatrixXd adjusted;       // n x p
  Eigen::MatrixXd means;          // events x p
  Eigen::MatrixXd infoMeans;      // events x p, or empty when L is `means`
  Eigen::VectorXd hazardWeights;  // sqrt(r c), n
  Eigen::VectorXd eventWeights;   // the events' prior weights, or empty without weights
  std::vector<Eigen::Index> events;
  Eigen::VectorXd score;  // p
};
CoxPieces coxPieces(const ConstVec& time, const ConstVec& status, const int* strata,
                    const double* risk, const ConstMat& G, const ConstMat& X,
                    const double* weights = nullptr, bool efron = false);

// The score contributions of the events (events x p): adjusted marker minus risk-set mean,
// times the event's prior weight.
Eigen::MatrixXd coxContributions(const CoxPieces& pieces);

// The mean row weight of V on a marker's square under quorvin()'s rule: the mean of v^2 for
// the row scale v of a linear fit, and under Cox the share of events (the Breslow weights
// w c sum to the number of events, and each event is one row of the contributions).
double meanSquare(const ConstVec& v);
double eventShare(const CoxPieces& pieces);

// The model-based (Breslow or Efron information) source of the pieces.
VarianceSource coxModelSource(const CoxPieces& pieces);

// The observed statistics of the sets at a null fit: kind "linear" or "cox", variance
// "empirical" or "model"; with `unitFree`, under quorvin()'s rule (see unitFreeSolve).
SEXP observeAdjusted(SEXP token, SEXP kind, SEXP markers, SEXP sets, SEXP null, SEXP variance,
                     SEXP tolerance, SEXP diagnostics, SEXP threads, bool unitFree);

}  // namespace quorvin

#endif
