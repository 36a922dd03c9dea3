#include "replicates.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "adjusted.h"
#include "binding.h"
#include "blocking.h"
#include "parallel.h"
#include "resample.h"
#include "score.h"
#include "setstat.h"

namespace quorvin {

namespace {

using Eigen::ArrayXi;
using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// The pieces of a replicate run that stay the same from one block to the next.
struct Run {
  const VecView& y;
  const VecView& status;
  const MatView& G;
  const MatView& X;
  const std::string& model;
  const std::vector<ArrayXi>& sets;
  bool asymptotic;
  double tolerance;
  int threads;
  Index B;
  double* out;  // K x B, column-major
  SEXP token;
  Pace& pace;

  Index K() const { return static_cast<Index>(sets.size()); }
  void store(Index k, Index b, double w) const { out[k + K() * b] = w; }
};

// S = L' M, tile by tile (a panel of columns of L times a chunk of M), in parallel; M's width
// is a multiple of the chunk width.
void scoreProduct(const Run& run, const MatrixXd& L, const MatrixXd& M, MatrixXd& S) {
  const Index p = L.cols();
  const Index panels = (p + panelWidth - 1) / panelWidth;
  const Index chunks = M.cols() / chunkWidth;
  forEach(run.token, panels * chunks, run.threads, run.pace, [&](Index t) {
    const Index j0 = (t % panels) * panelWidth;
    const Index width = std::min(panelWidth, p - j0);
    const Index c0 = (t / panels) * chunkWidth;
    S.block(j0, c0, width, chunkWidth).noalias() =
        L.middleCols(j0, width).transpose() * M.middleCols(c0, chunkWidth);
  });
}

// Rows idx of columns c0 .. c0 + width - 1 of S.
MatrixXd setRows(const MatrixXd& S, const ArrayXi& idx, Index c0, Index width) {
  MatrixXd out(idx.size(), width);
  for (Index j = 0; j < idx.size(); ++j) out.row(j) = S.row(idx[j]).segment(c0, width);
  return out;
}

// Pseudo-inverses of set variances that are the same in every replicate. Those that fit the
// budget are made once, in list order; the others are remade in each block, where a block of
// replicates shares them.
struct FixedInverses {
  std::vector<MatrixXd> kept;
  std::vector<bool> isKept;
};

MatrixXd fixedInverse(const Run& run, const VarianceSource& source, Index k) {
  return pseudoInverse(setVariance(source, run.sets[k]), run.tolerance).inverse;
}

FixedInverses keepInverses(const Run& run, const VarianceSource& source) {
  FixedInverses fixed;
  const Index K = run.K();
  fixed.kept.resize(static_cast<std::size_t>(K));
  fixed.isKept.assign(static_cast<std::size_t>(K), false);
  double bytes = 0.0;
  std::vector<Index> chosen;
  for (Index k = 0; k < K; ++k) {
    const double m = static_cast<double>(run.sets[k].size());
    if (bytes + 8.0 * m * m > cacheBytes) break;
    bytes += 8.0 * m * m;
    fixed.isKept[k] = true;
    chosen.push_back(k);
  }
  forEach(run.token, static_cast<Index>(chosen.size()), run.threads, run.pace, [&](Index t) {
    fixed.kept[chosen[t]] = fixedInverse(run, source, chosen[t]);
  });
  return fixed;
}

// W of every set for the `count` replicates from b0 on, whose set score vectors are the rows of
// S, under a set variance that all replicates share. One task is a set and a chunk, or a set
// and the whole block when its pseudo-inverse has to be remade.
void fixedForms(const Run& run, const VarianceSource& source, const FixedInverses& fixed,
                const MatrixXd& S, Index b0, Index count) {
  const Index chunks = S.cols() / chunkWidth;
  struct Task {
    Index k, first, last;
  };
  std::vector<Task> tasks;
  for (Index k = 0; k < run.K(); ++k) {
    if (fixed.isKept[k]) {
      for (Index c = 0; c < chunks; ++c) tasks.push_back({k, c, c + 1});
    } else {
      tasks.push_back({k, 0, chunks});
    }
  }
  forEach(run.token, static_cast<Index>(tasks.size()), run.threads, run.pace, [&](Index t) {
    const Task& task = tasks[t];
    MatrixXd remade;
    if (!fixed.isKept[task.k]) remade = fixedInverse(run, source, task.k);
    const MatrixXd& inverse = fixed.isKept[task.k] ? fixed.kept[task.k] : remade;
    std::array<double, chunkWidth> w;
    for (Index c = task.first; c < task.last; ++c) {
      const Index c0 = c * chunkWidth;
      quadraticForms(setRows(S, run.sets[task.k], c0, chunkWidth), inverse, w.data());
      for (Index b = 0; b < chunkWidth && c0 + b < count; ++b) run.store(task.k, b0 + c0 + b, w[b]);
    }
  });
}

// Monte Carlo replicates from the score contributions U (one row per independent
// contribution) and a variance that every replicate shares: only the set score vectors
// U_S' z change, and all of them come from one product U' Z per block.
void multiplierReplicates(const Run& run, const MatrixXd& U, const VarianceSource& source) {
  const FixedInverses fixed = keepInverses(run, source);
  const Index n = U.rows();
  const Index width = blockWidth(n + U.cols(), run.B);
  MatrixXd Z = MatrixXd::Zero(n, width);
  MatrixXd S(U.cols(), width);
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawNormals(n, count, Z, run.token, run.pace);
    Z.rightCols(width - count).setZero();
    if (run.K() == 0) continue;
    scoreProduct(run, U, Z, S);
    fixedForms(run, source, fixed, S, b0, count);
  }
}

// Monte Carlo replicates: U and every set's V are those of the observed data.
void monteCarloReplicates(const Run& run) {
  const MatrixXd U = getU(run.y, run.status, run.G, run.X, run.model);
  const VarianceSource source = varianceSource(U, run.G, run.y, run.asymptotic);
  multiplierReplicates(run, U, source);
}

// Permutation replicates of the centred and adjusted branches, where U_b = diag(e_b) R: the
// marker residuals R stay, the outcome residuals e_b of the permuted outcome change. The set
// score vectors of a block are one product R' E. Under the asymptotic variance V is fixed;
// under the empirical one V_b = R_S' diag(e_b^2) R_S, formed from R and e_b without U_b.
void residualReplicates(const Run& run, Branch branch) {
  const CovariateFit fit = branch == Branch::adjusted ? covariateFit(run.X) : CovariateFit();
  const MatrixXd R = markerResiduals(run.G, run.X, branch, fit);
  // The asymptotic variance reads only the markers and the outcome mean, which permutations
  // keep, so no score matrix is needed for it.
  const VarianceSource asymptotic = varianceSource(R, run.G, run.y, run.asymptotic);
  const FixedInverses fixed = run.asymptotic ? keepInverses(run, asymptotic) : FixedInverses();
  const Index n = run.y.size();
  const Index width = blockWidth(n + run.G.cols(), run.B);
  MatrixXd E = MatrixXd::Zero(n, width);
  MatrixXd S(run.G.cols(), width);
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawPermutations(run.y, run.status, count, E, nullptr, run.token, run.pace);
    E.rightCols(width - count).setZero();
    if (run.K() == 0) continue;
    forEach(run.token, count, run.threads, run.pace, [&](Index b) {
      // A fresh vector, so that the outcome mean is summed exactly as in a single call.
      const VectorXd permuted = E.col(b);
      E.col(b) = outcomeResiduals(permuted, run.X, branch, fit);
    });
    scoreProduct(run, R, E, S);
    if (run.asymptotic) {
      fixedForms(run, asymptotic, fixed, S, b0, count);
      continue;
    }
    const Index K = run.K();
    forEach(run.token, K * count, run.threads, run.pace, [&](Index t) {
      const Index k = t % K;
      const Index b = t / K;
      const ArrayXi& idx = run.sets[k];
      VarianceSource replicate(R);
      replicate.rowScale = E.col(b).data();
      VectorXd s(idx.size());
      for (Index j = 0; j < idx.size(); ++j) s[j] = S(idx[j], b);
      run.store(k, b0 + b, setStatistic(replicate, idx, s, run.tolerance, false).W);
    });
  }
}

// Cox permutation replicates: the risk sets move with the permuted times, so each replicate
// computes its own U_b, exactly as a single call does; a task is one replicate.
void coxReplicates(const Run& run) {
  const Index n = run.y.size();
  const Index width = blockWidth(2 * n, run.B);
  MatrixXd Y(n, width);
  MatrixXd D(n, width);
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawPermutations(run.y, run.status, count, Y, &D, run.token, run.pace);
    if (run.K() == 0) continue;
    forEach(run.token, count, run.threads, run.pace, [&](Index b) {
      const VectorXd time = Y.col(b);
      const VectorXd status = D.col(b);
      const MatrixXd U = getU(time, status, run.G, run.X, run.model);
      const VectorXd sums = columnSums(U);
      const VarianceSource source = varianceSource(U, run.G, time, run.asymptotic);
      for (Index k = 0; k < run.K(); ++k) {
        const ArrayXi& idx = run.sets[k];
        run.store(k, b0 + b, setStatistic(source, idx, subvector(sums, idx), run.tolerance, false).W);
      }
    });
  }
}

// Residual permutations of a linear null model (Freedman and Lane): the null residuals are
// permuted and added to the fitted values, and the refit's residuals are the permuted ones
// minus their fit on the design. The marker residuals R are orthogonal to the design, so the
// set score vectors are R' E; the model-based variance changes only through sigma^2, by a
// factor that rescales W.
void freedmanLaneReplicates(const Run& run, const LinearNull& fit, const MatrixXd& R,
                            const VarianceSource& source) {
  const FixedInverses fixed = keepInverses(run, source);
  const Index n = R.rows();
  const Index q = fit.X.cols();
  MatrixXd map;
  if (q > 0) {
    const MatrixXd XtW = (fit.X.array().colwise() * fit.weights.array()).matrix().transpose();
    const MatrixXd information = XtW * fit.X;
    map = information.ldlt().solve(XtW);
  }
  const Index width = blockWidth(n + R.cols(), run.B);
  MatrixXd E = MatrixXd::Zero(n, width);
  MatrixXd S(R.cols(), width);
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
    scoreProduct(run, R, E, S);
    fixedForms(run, source, fixed, S, b0, count);
    for (Index b = 0; b < count; ++b) {
      for (Index k = 0; k < run.K(); ++k) run.out[k + run.K() * (b0 + b)] *= factor[b];
    }
  }
}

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

// Parametric bootstrap of a logistic null model: each replicate draws the outcome from the
// fitted probabilities, refits the null model, and computes every set's statistic exactly as
// the observed one, with the markers projected in the refit's own weights (one set at a time,
// so no n x p matrix per replicate).
void bootstrapReplicates(const Run& run, const LinearNull& fit, bool empirical) {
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
      MatrixXd R(n, m);
      for (Index j = 0; j < m; ++j) R.col(j) = run.G.col(idx[j]);
      const MatrixXd Xw = fit.X.array().colwise() * Y.col(b).array();
      const MatrixXd A = inverse[b] * (Xw.transpose() * R);
      R.noalias() -= fit.X * A;
      const VectorXd s = R.transpose() * E.col(b);
      VarianceSource source(R);
      source.rowScale = scaleRows.col(b).data();
      const ArrayXi local = ArrayXi::LinSpaced(m, 0, static_cast<int>(m) - 1);
      run.store(k, b0 + b, setStatistic(source, local, s, run.tolerance, false).W);
    });
  }
}

// Cox permutation replicates at a null model without covariates or strata: the times move
// with their status, and each replicate computes its own risk sets and Breslow information.
void coxModelPermutations(const Run& run, const CoxNull& fit, bool empirical) {
  const Index n = fit.time.size();
  const Index width = blockWidth(2 * n, run.B);
  MatrixXd Y(n, width);
  MatrixXd D(n, width);
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawPermutations(fit.time, fit.status, count, Y, &D, run.token, run.pace);
    if (run.K() == 0) continue;
    forEach(run.token, count, run.threads, run.pace, [&](Index b) {
      const VectorXd time = Y.col(b);
      const VectorXd status = D.col(b);
      const CoxPieces pieces = coxPieces(time, status, nullptr, nullptr, run.G, fit.X);
      const MatrixXd U = empirical ? coxContributions(pieces) : MatrixXd();
      const VarianceSource source = empirical ? VarianceSource(U) : coxModelSource(pieces);
      for (Index k = 0; k < run.K(); ++k) {
        const ArrayXi& idx = run.sets[k];
        run.store(k, b0 + b,
                  setStatistic(source, idx, subvector(pieces.score, idx), run.tolerance, false).W);
      }
    });
  }
}

}  // namespace

SEXP replicateAdjusted(SEXP token, SEXP kindS, SEXP markersS, SEXP setsS, SEXP nullS,
                       SEXP varianceS, SEXP resamplingS, SEXP toleranceS, SEXP replicatesS,
                       SEXP threadsS) {
  const std::string kind = asString(kindS);
  const std::string variance = asString(varianceS);
  const std::string resampling = asString(resamplingS);
  const double tolerance = asDouble(toleranceS);
  const int B = asCount(replicatesS, "replicates", 0);
  const int threads = usableThreads(asCount(threadsS, "threads", 1));
  if (kind != "linear" && kind != "cox") {
    throw std::invalid_argument("kind must be \"linear\" or \"cox\"");
  }
  if (variance != "empirical" && variance != "model") {
    throw std::invalid_argument("variance must be \"empirical\" or \"model\"");
  }
  const bool empirical = variance == "empirical";
  const bool valid = resampling == "monte carlo" ||
                     (kind == "linear" && (resampling == "permutation" || resampling == "bootstrap")) ||
                     (kind == "cox" && resampling == "permutation");
  if (!valid) {
    throw std::invalid_argument("resampling \"" + resampling + "\" has no method for kind \"" +
                                kind + "\"");
  }
  const MatView G = matrixView(markersS);
  const Shield setList(asList(setsS, R_BaseNamespace, token));
  const std::vector<ArrayXi> sets = readSets(setList, G.cols());
  const int K = static_cast<int>(sets.size());
  const Shield result(hostCall(token, [K, B] { return Rf_allocMatrix(REALSXP, K, B); }));
  if (B == 0) return result;

  Pace pace;
  if (kind == "linear") {
    const LinearNull fit = readLinearNull(nullS, G.rows());
    const Run run{fit.residuals, fit.residuals, G, fit.X, kind, sets, !empirical, tolerance,
                  threads, B, REAL(result), token, pace};
    if (resampling == "bootstrap") {
      bootstrapReplicates(run, fit, empirical);
      return result;
    }
    const MatrixXd R = weightedResiduals(G, fit.X, fit.weights);
    const VectorXd rowScale =
        empirical ? VectorXd(fit.residuals) : VectorXd(fit.modelWeights.cwiseSqrt());
    VarianceSource source(R);
    source.rowScale = rowScale.data();
    if (resampling == "permutation") {
      if (empirical) {
        throw std::invalid_argument("residual permutations need variance \"model\"");
      }
      freedmanLaneReplicates(run, fit, R, source);
    } else {
      MatrixXd U = R;
      for (Index j = 0; j < U.cols(); ++j) U.col(j).array() *= fit.residuals.array();
      multiplierReplicates(run, U, source);
    }
    return result;
  }
  const CoxNull fit = readCoxNull(nullS, G.rows());
  const Run run{fit.time, fit.status, G, fit.X, kind, sets, !empirical, tolerance,
                threads, B, REAL(result), token, pace};
  if (resampling == "permutation") {
    if (fit.X.cols() > 0 || fit.strata.maxCoeff() > 0) {
      throw std::invalid_argument("Cox permutations need a null model without covariates or strata");
    }
    coxModelPermutations(run, fit, empirical);
    return result;
  }
  const CoxPieces pieces = coxPieces(fit.time, fit.status, fit.strata.data(), fit.risk.data(), G,
                                     fit.X);
  const MatrixXd U = coxContributions(pieces);
  if (empirical) {
    multiplierReplicates(run, U, VarianceSource(U));
  } else {
    multiplierReplicates(run, U, coxModelSource(pieces));
  }
  return result;
}

SEXP replicateSets(SEXP token, SEXP outcomeS, SEXP statusS, SEXP markersS, SEXP covariatesS,
                   SEXP setsS, SEXP modelS, SEXP varianceS, SEXP resamplingS, SEXP toleranceS,
                   SEXP replicatesS, SEXP threadsS) {
  const std::string model = asString(modelS);
  const std::string variance = asString(varianceS);
  const std::string resampling = asString(resamplingS);
  const double tolerance = asDouble(toleranceS);
  const int B = asCount(replicatesS, "replicates", 0);
  const int threads = usableThreads(asCount(threadsS, "threads", 1));
  const Inputs in = readInputs(outcomeS, statusS, markersS, covariatesS, model, variance);
  const Shield setList(asList(setsS, R_BaseNamespace, token));
  const std::vector<ArrayXi> sets = readSets(setList, in.G.cols());

  const int K = static_cast<int>(sets.size());
  const Shield result(hostCall(token, [K, B] { return Rf_allocMatrix(REALSXP, K, B); }));
  if (B == 0) return result;

  Pace pace;
  const Run run{in.y,      in.status, in.G, in.X,         model, sets, variance != "empirical",
                tolerance, threads,   B,    REAL(result), token, pace};
  if (resampling == "monte carlo") {
    monteCarloReplicates(run);
  } else {
    const Branch branch = scoreBranch(model, in.X.rows());
    if (branch == Branch::cox) {
      coxReplicates(run);
    } else {
      residualReplicates(run, branch);
    }
  }
  return result;
}

}  // namespace quorvin
