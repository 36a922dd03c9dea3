#include <algorithm>
#include <vector>

#include "resample_draws.h"
#include "resample_run.h"
#include "solve_gram.h"
#include "solve_setsolve.h"

namespace quorvin {
namespace replicate {

// The logistic null model refitted to a bootstrap outcome by Newton steps from the observed
// fit: the fitted probabilities (in `mu`) and the inverse information X' W X.
MatrixXd refitLogistic(const LinearNull& fit, const Eigen::Ref<const VectorXd>& y,
                       VectorXd& mu) {
  const Index q = fit.X.cols();
  VectorXd beta = fit.coefficients;
  MatrixXd information(q, q);
  // Without columns there is nothing to refit (and no largest step to measure).
  for (int iteration = 0; q > 0 && iteration < 25; ++iteration) {
    const VectorXd eta = fit.X * beta;
    mu = (1.0 + (-eta.array()).exp()).inverse().matrix();
    const VectorXd w = mu.array() * (1.0 - mu.array());
    const MatrixXd Xw = fit.X.array().colwise() * w.array();
    information.noalias() = Xw.transpose() * fit.X;
    const VectorXd step = information.ldlt().solve(fit.X.transpose() * (y - mu));
    beta += step;
    const double size = step.cwiseAbs().maxCoeff();
    if (!(size > 1e-10 * (1.0 + beta.cwiseAbs().maxCoeff()))) break;
  }
  const VectorXd eta = fit.X * beta;
  mu = (1.0 + (-eta.array()).exp()).inverse().matrix();
  const VectorXd w = mu.array() * (1.0 - mu.array());
  const MatrixXd Xw = fit.X.array().colwise() * w.array();
  information.noalias() = Xw.transpose() * fit.X;
  return information.ldlt().solve(MatrixXd::Identity(q, q));
}

// Parametric bootstrap of a logistic null model with a refit per replicate: each replicate
// draws the outcome from the fitted probabilities, refits the null model, and computes every
// set's statistic exactly as the observed one, with the markers projected in the refit's own
// weights (one set at a time, so no n x p matrix per replicate). What it adds to
// bootstrapReplicates is the refit's terms beyond the first order, of relative size
// O(n^-1/2), and through them a set variance of each replicate's own: at small n that is what
// keeps the level (see refitRowsPerColumn); it costs a projection of every column per
// replicate.
void refitBootstrap(const Run& run, const Markers& markers, const LinearNull& fit,
                    bool empirical) {
  const Index n = fit.X.rows();
  const Index width = blockWidth(3 * n, run.B);
  MatrixXd Y(n, width);
  MatrixXd E(n, width);
  MatrixXd scaleRows(n, width);
  std::vector<MatrixXd> inverse(static_cast<std::size_t>(width));
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawBernoulli(fit.fitted, count, Y, run.token, run.pace);
    if (run.K() == 0) continue;
    forEach(run.token, count, run.threads, run.pace, [&](Index b) {
      VectorXd mu(n);
      inverse[b] = refitLogistic(fit, Y.col(b), mu);
      E.col(b) = Y.col(b) - mu;
      const VectorXd w = mu.array() * (1.0 - mu.array());
      scaleRows.col(b) = empirical ? VectorXd(E.col(b)) : VectorXd(w.cwiseSqrt());
      Y.col(b) = w;  // the outcome is no longer needed; its column keeps the weights
    });
    const Index K = run.K();
    forEach(run.token, K * count, run.threads, run.pace, [&](Index t) {
      const Index k = t % K;
      const Index b = t / K;
      const ArrayXi& idx = run.sets[k];
      const Index m = idx.size();
      MatrixXd R = markers.gather(idx);
      const MatrixXd Xw = fit.X.array().colwise() * Y.col(b).array();
      const MatrixXd A = inverse[b] * (Xw.transpose() * R);
      R.noalias() -= fit.X * A;
      const VectorXd s = R.transpose() * E.col(b);
      VarianceSource source(R);
      source.rowScale = scaleRows.col(b).data();
      source.heed = run.heed;
      VectorXd held;
      run.refer(source, k, scaleRows.col(b).squaredNorm() / static_cast<double>(n), held);
      const ArrayXi local = ArrayXi::LinSpaced(m, 0, static_cast<int>(m) - 1);
      run.store(k, b0 + b, setStatistic(source, local, s, run.tolerance, false).W);
    });
  }
}

// Parametric bootstrap of a logistic null model at the cost of a Monte Carlo replicate. A
// replicate draws y* from the fitted probabilities mu. The refit's first Newton step from the
// observed fit, beta* - beta = (X'WX)^-1 X'(y* - mu), leaves the residuals
//   e1 = y* - mu - W X (X'WX)^-1 X'(y* - mu),
// which are those of the refit up to terms of the step's second order, and whose set scores
// are G_S' e1 = R_S' (y* - mu), R = G - X (X'WX)^-1 X'W G being the columns projected at the
// observed fit (R' W X = 0). R does not change between replicates: the set score vectors of a
// block are the one product R' (Y* - mu), as in a Monte Carlo replicate. Under the model
// variance every replicate keeps the observed V_S = R_S' W R_S; under the empirical variance a
// replicate's V_S = R_S' diag(e1^2) R_S, from the pairwise products of R_S's rows as for an
// empirical permutation replicate. The draws are those of refitBootstrap.
void bootstrapReplicates(const Run& run, const Markers& markers, const LinearNull& fit,
                         bool empirical) {
  const LinearFitModel model(fit, markers.cols(), false);
  const Index n = model.rows();
  const Index q = fit.X.cols();
  auto varianceOf = [&](Index k) { return modelVariance(model, markers, run.sets[k], run.heed); };
  const Run shared = withWeight(run, model.meanRowWeight());
  const FixedInverses fixed = empirical ? FixedInverses() : keepInverses(shared, varianceOf);
  // (X'WX)^-1 X': the first Newton step of a replicate's refit.
  MatrixXd step;
  if (empirical && q > 0) {
    const MatrixXd XtW = (fit.X.array().colwise() * fit.weights.array()).matrix().transpose();
    const MatrixXd information = XtW * fit.X;
    step = information.ldlt().solve(MatrixXd(fit.X.transpose()));
  }
  const Index width = blockWidth((empirical ? 2 * n : n) + run.used.size(), run.B);
  if (run.log != nullptr) run.log->blockWidth = static_cast<double>(width);
  MatrixXd E = MatrixXd::Zero(n, width);
  MatrixXd E1 = empirical ? MatrixXd::Zero(n, width) : MatrixXd();
  MatrixXd S(run.used.size(), width);
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawBernoulli(fit.fitted, count, E, run.token, run.pace);
    if (run.K() == 0) continue;
    forEach(run.token, count, run.threads, run.pace, [&](Index b) {
      E.col(b) -= fit.fitted;
      if (!empirical) return;
      E1.col(b) = E.col(b);
      if (q > 0) {
        const VectorXd delta = step * E.col(b);
        E1.col(b).array() -= fit.weights.array() * (fit.X * delta).array();
      }
    });
    E.rightCols(width - count).setZero();
    panelProduct(run, [&](const ArrayXi& idx) { return residualBlock(model, markers, idx); }, E,
                 S);
    if (!empirical) {
      fixedForms(shared, varianceOf, fixed, S, b0, count);
      continue;
    }
    empiricalForms(run, [&](const ArrayXi& idx) { return residualBlock(model, markers, idx); }, E1,
                   S, b0, count, nullptr);
  }
}

}  // namespace replicate
}  // namespace quorvin
