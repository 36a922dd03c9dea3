#include <algorithm>
#include <vector>

#include "resample_draws.h"
#include "resample_run.h"
#include "solve_gram.h"
#include "solve_setsolve.h"

namespace quorvin {
namespace replicate {

namespace {

// Every set's statistic of replicate b under a model made for that replicate's data.
void permutedSets(const Run& run, const Markers& markers, const ColumnModel& model, Index b) {
  VectorXd held;
  for (Index k = 0; k < run.K(); ++k) {
    const SetBlocks blocks = setBlocks(model, markers, run.sets[k], run.heed);
    VarianceSource source = model.source(blocks.A, model.lessRows() > 0 ? &blocks.less : nullptr);
    source.heed = run.heed;
    run.refer(source, k, model.meanRowWeight(), held);
    run.store(k, b, setStatistic(source, allColumns(blocks.A.cols()), blocks.sums,
                                 run.tolerance, false).W);
  }
}

}  // namespace

// Permutation replicates of the centred and adjusted branches, where U_b = diag(e_b) R: the
// marker residuals R stay, the outcome residuals e_b of the permuted outcome change. The set
// score vectors of a block are one product R' E. Under the asymptotic variance V is fixed;
// under the empirical one V_b = R_S' diag(e_b^2) R_S, formed from R_S and e_b without U_b.
void residualReplicates(const Run& run, const BatchInputs& in, const std::string& name,
                        bool asymptotic) {
  const ScoreModel model = scoreModel(in.y, in.status, in.X, name);
  const PlainModel plain(model, in.y, asymptotic);
  auto varianceOf = [&](Index k) { return modelVariance(plain, in.G, run.sets[k], nullptr); };
  const Run shared = withWeight(run, plain.meanRowWeight());
  const FixedInverses fixed = asymptotic ? keepInverses(shared, varianceOf) : FixedInverses();
  const Index n = in.y.size();
  const Index width = blockWidth(n + run.used.size(), run.B);
  if (run.log != nullptr) {
    run.log->blockWidth = static_cast<double>(width);
    for (Index k = 0; k < run.K(); ++k) {
      const Index m = run.sets[k].size();
      const PairRoute route = asymptotic ? PairRoute::own : pairRoute(n, m);
      run.log->route[k] = asymptotic                    ? "fixed"
                          : route == PairRoute::pairs ? "pairs"
                          : route == PairRoute::dual  ? "dual"
                                                      : "own";
      if (!asymptotic && route == PairRoute::pairs) {
        run.log->pairRows[k] = static_cast<double>(pairRows(n, m));
        run.log->pairGroup[k] = static_cast<double>(pairGroup(m));
      }
    }
  }
  MatrixXd E = MatrixXd::Zero(n, width);
  MatrixXd S(run.used.size(), width);
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawPermutations(in.y, in.status, count, E, nullptr, run.token, run.pace);
    E.rightCols(width - count).setZero();
    if (run.K() == 0) continue;
    forEach(run.token, count, run.threads, run.pace, [&](Index b) {
      // A fresh vector, so that the outcome mean is summed exactly as in a single call.
      const VectorXd permuted = E.col(b);
      E.col(b) = outcomeResiduals(permuted, in.X, model.branch, model.fit);
    });
    panelProduct(
        run, [&](const ArrayXi& idx) { return residualBlock(model, in.G, idx); },
        E, S);
    if (asymptotic) {
      fixedForms(shared, varianceOf, fixed, S, b0, count);
      continue;
    }
    // Where every e_b^2 takes two values (a binary outcome without covariates), a replicate's
    // variance is a fixed Gram plus the Gram of one group's rows, so only those rows are added.
    std::vector<TwoLevels> levels(static_cast<std::size_t>(count));
    std::vector<char> leveled(static_cast<std::size_t>(count), 0);
    forEach(run.token, count, run.threads, run.pace, [&](Index b) {
      const VectorXd squared = E.col(b).array().square();
      leveled[b] = twoLevels(squared, levels[b]) ? 1 : 0;
    });
    const bool binary = std::all_of(leveled.begin(), leveled.end(), [](char c) { return c != 0; });
    if (run.log != nullptr) run.log->joinTwoLevels(binary);
    empiricalForms(run, [&](const ArrayXi& idx) { return residualBlock(model, in.G, idx); }, E, S,
                   b0, count, binary ? levels.data() : nullptr);
  }
}

// Blocks of (time, status) permutations, drawn as successive single calls draw them, and
// body(b, time, status) for every replicate b on the threads.
template <typename Body>
void coxPermutationBlocks(const Run& run, const ConstVec& time, const ConstVec& status,
                          const Body& body) {
  const Index n = time.size();
  const Index width = blockWidth(2 * n, run.B);
  if (run.log != nullptr) run.log->blockWidth = static_cast<double>(width);
  MatrixXd Y(n, width);
  MatrixXd D(n, width);
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawPermutations(time, status, count, Y, &D, run.token, run.pace);
    if (run.K() == 0) continue;
    forEach(run.token, count, run.threads, run.pace,
            [&](Index b) { body(b0 + b, Y.col(b), D.col(b)); });
  }
}

// Cox permutation replicates: the risk sets move with the permuted times, so each replicate
// computes its own score columns, exactly as a single call does; a task is one replicate.
void coxReplicates(const Run& run, const BatchInputs& in, const std::string& name) {
  coxPermutationBlocks(run, in.y, in.status,
                       [&](Index b, const ConstVec& time, const ConstVec& status) {
    const ScoreModel model = scoreModel(time, status, in.X, name);
    permutedSets(run, in.G, PlainModel(model, time, false), b);
  });
}

// Residual permutations of a linear null model (Freedman and Lane): the null residuals are
// permuted and added to the fitted values, and the refit's residuals are the permuted ones
// minus their fit on the design. The marker residuals R are orthogonal to the design, so the
// set score vectors are R' E; the model-based variance changes only through sigma^2, by a
// factor that rescales W.
void freedmanLaneReplicates(const Run& run, const LinearNull& fit, const LinearFitModel& model,
                            const Markers& markers) {
  auto varianceOf = [&](Index k) { return modelVariance(model, markers, run.sets[k], run.heed); };
  const FixedInverses fixed = keepInverses(run, varianceOf);
  const Index n = model.rows();
  const Index q = fit.X.cols();
  // run carries the mean row weight of the fixed V (see replicateSets).
  MatrixXd map;
  if (q > 0) {
    const MatrixXd XtW = (fit.X.array().colwise() * fit.weights.array()).matrix().transpose();
    const MatrixXd information = XtW * fit.X;
    map = information.ldlt().solve(XtW);
  }
  const Index width = blockWidth(n + run.used.size(), run.B);
  if (run.log != nullptr) run.log->blockWidth = static_cast<double>(width);
  MatrixXd E = MatrixXd::Zero(n, width);
  MatrixXd S(run.used.size(), width);
  std::vector<double> factor(static_cast<std::size_t>(width));
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawShuffles(fit.residuals, count, E, run.token, run.pace);
    E.rightCols(width - count).setZero();
    if (run.K() == 0) continue;
    forEach(run.token, count, run.threads, run.pace, [&](Index b) {
      if (q > 0) {
        const VectorXd coefficients = map * E.col(b);
        E.col(b).noalias() -= fit.X * coefficients;
      }
      const double dispersion = E.col(b).squaredNorm() / static_cast<double>(n);
      factor[b] = fit.dispersion / dispersion;
    });
    panelProduct(run, [&](const ArrayXi& idx) { return residualBlock(model, markers, idx); }, E,
                 S);
    fixedForms(run, varianceOf, fixed, S, b0, count);
    for (Index b = 0; b < count; ++b) {
      for (Index k = 0; k < run.K(); ++k) run.out[k + run.K() * (b0 + b)] *= factor[b];
    }
  }
}

// Cox permutation replicates at a null model without covariates or strata: the times move
// with their status, and each replicate computes its own risk sets and information, a set's
// columns at a time.
void coxModelPermutations(const Run& run, const Markers& markers, const CoxNull& fit,
                          bool empirical) {
  coxPermutationBlocks(run, fit.time, fit.status,
                       [&](Index b, const ConstVec& time, const ConstVec& status) {
    permutedSets(run, markers,
                 CoxFitModel(time, status, nullptr, nullptr, fit.X, fit.weights, fit.efron,
                             empirical),
                 b);
  });
}

}  // namespace replicate
}  // namespace quorvin
