#include "replicates.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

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

// The pieces of a replicate run that stay the same from one block to the next. Score and
// residual columns are made from the markers a set (or a panel of used columns) at a time, so
// no n x p matrix is ever formed.
struct Run {
  const BatchInputs& in;
  const std::string& model;
  const std::vector<ArrayXi>& sets;
  bool asymptotic;
  double tolerance;
  int threads;
  Index B;
  double* out;  // K x B, column-major
  SEXP token;
  Pace& pace;
  ArrayXi used;                // the distinct columns that some set uses, ascending
  std::vector<ArrayXi> local;  // each set's columns as positions in `used`

  Index K() const { return static_cast<Index>(sets.size()); }
  Index n() const { return in.y.size(); }
  void store(Index k, Index b, double w) const { out[k + K() * b] = w; }
};

void findUsed(Run& run) {
  std::vector<int> position(static_cast<std::size_t>(run.in.G.cols()), -1);
  for (const ArrayXi& idx : run.sets) {
    for (Index j = 0; j < idx.size(); ++j) position[idx[j]] = 0;
  }
  int u = 0;
  for (int& p : position) {
    if (p == 0) p = u++;
  }
  run.used.resize(u);
  for (std::size_t j = 0; j < position.size(); ++j) {
    if (position[j] >= 0) run.used[position[j]] = static_cast<int>(j);
  }
  run.local.reserve(run.sets.size());
  for (const ArrayXi& idx : run.sets) {
    ArrayXi at(idx.size());
    for (Index j = 0; j < idx.size(); ++j) at[j] = position[idx[j]];
    run.local.push_back(at);
  }
}

enum class Columns { score, residual };

MatrixXd columnBlock(const Run& run, const ScoreModel& model, Columns kind, const ArrayXi& idx) {
  return kind == Columns::score ? scoreBlock(model, run.in.G, idx)
                                : residualBlock(model, run.in.G, idx);
}

// S = L' M for the used columns L of `kind`, a panel of columns times a chunk of M per task, in
// parallel; a task makes its panel of L itself. M's width is a multiple of the chunk width.
// Every product has one shape, a full panel (padded with zero columns) times a chunk, so that a
// column's values do not depend on which other columns share its panel: a set gives the same
// replicates whichever other sets are run with it.
void panelProduct(const Run& run, const ScoreModel& model, Columns kind, const MatrixXd& M,
                  MatrixXd& S) {
  const Index u = run.used.size();
  const Index panels = (u + panelWidth - 1) / panelWidth;
  const Index chunks = M.cols() / chunkWidth;
  forEach(run.token, panels * chunks, run.threads, run.pace, [&](Index t) {
    const Index j0 = (t % panels) * panelWidth;
    const Index width = std::min(panelWidth, u - j0);
    const Index c0 = (t / panels) * chunkWidth;
    MatrixXd L = MatrixXd::Zero(M.rows(), panelWidth);
    L.leftCols(width) = columnBlock(run, model, kind, run.used.segment(j0, width));
    MatrixXd product(panelWidth, chunkWidth);
    product.noalias() = L.transpose() * M.middleCols(c0, chunkWidth);
    S.block(j0, c0, width, chunkWidth) = product.topRows(width);
  });
}

// Rows at of columns c0 .. c0 + width - 1 of S.
MatrixXd setRows(const MatrixXd& S, const ArrayXi& at, Index c0, Index width) {
  MatrixXd out(at.size(), width);
  for (Index j = 0; j < at.size(); ++j) out.row(j) = S.row(at[j]).segment(c0, width);
  return out;
}

// The variance of set k that every replicate shares: the empirical one of the observed score
// columns, or the binomial asymptotic one of the centred markers.
MatrixXd fixedVariance(const Run& run, const ScoreModel& model, Index k) {
  const ArrayXi& idx = run.sets[k];
  const ArrayXi all = allColumns(idx.size());
  if (run.asymptotic) {
    const MatrixXd R = residualBlock(model, run.in.G, idx);
    return setVariance(asymptoticSource(R, run.in.y), all);
  }
  const MatrixXd U = scoreBlock(model, run.in.G, idx);
  return setVariance(VarianceSource(U), all);
}

MatrixXd fixedInverse(const Run& run, const ScoreModel& model, Index k) {
  return pseudoInverse(fixedVariance(run, model, k), run.tolerance).inverse;
}

// Pseudo-inverses of set variances that are the same in every replicate. Those that fit the
// budget are made once, in list order; the others are remade in each block, where a block of
// replicates shares them.
struct FixedInverses {
  std::vector<MatrixXd> kept;
  std::vector<bool> isKept;
};

FixedInverses keepInverses(const Run& run, const ScoreModel& model) {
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
    fixed.kept[chosen[t]] = fixedInverse(run, model, chosen[t]);
  });
  return fixed;
}

// W of every set for the `count` replicates from b0 on, whose set score vectors are the rows of
// S, under a set variance that all replicates share. One task is a set and a chunk, or a set
// and the whole block when its pseudo-inverse has to be remade.
void fixedForms(const Run& run, const ScoreModel& model, const FixedInverses& fixed,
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
    if (!fixed.isKept[task.k]) remade = fixedInverse(run, model, task.k);
    const MatrixXd& inverse = fixed.isKept[task.k] ? fixed.kept[task.k] : remade;
    std::array<double, chunkWidth> w;
    for (Index c = task.first; c < task.last; ++c) {
      const Index c0 = c * chunkWidth;
      quadraticForms(setRows(S, run.local[task.k], c0, chunkWidth), inverse, w.data());
      for (Index b = 0; b < chunkWidth && c0 + b < count; ++b) run.store(task.k, b0 + c0 + b, w[b]);
    }
  });
}

// Monte Carlo replicates: U and every set's V are those of the observed data; only the set
// score vectors U_S' z change, and all of them come from one product U' Z per block.
void monteCarloReplicates(const Run& run) {
  const ScoreModel model = scoreModel(run.in.y, run.in.status, run.in.X, run.model);
  const FixedInverses fixed = keepInverses(run, model);
  const Index n = run.n();
  const Index width = blockWidth(n + run.used.size(), run.B);
  MatrixXd Z = MatrixXd::Zero(n, width);
  MatrixXd S(run.used.size(), width);
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawNormals(n, count, Z, run.token, run.pace);
    Z.rightCols(width - count).setZero();
    if (run.K() == 0) continue;
    panelProduct(run, model, Columns::score, Z, S);
    fixedForms(run, model, fixed, S, b0, count);
  }
}

// Permutation replicates of the centred and adjusted branches, where U_b = diag(e_b) R: the
// marker residuals R stay, the outcome residuals e_b of the permuted outcome change. The set
// score vectors of a block are one product R' E. Under the asymptotic variance V is fixed;
// under the empirical one V_b = R_S' diag(e_b^2) R_S, formed from R_S and e_b without U_b.
void residualReplicates(const Run& run) {
  const ScoreModel model = scoreModel(run.in.y, run.in.status, run.in.X, run.model);
  const FixedInverses fixed = run.asymptotic ? keepInverses(run, model) : FixedInverses();
  const Index n = run.n();
  const Index width = blockWidth(n + run.used.size(), run.B);
  MatrixXd E = MatrixXd::Zero(n, width);
  MatrixXd S(run.used.size(), width);
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawPermutations(run.in.y, run.in.status, count, E, nullptr, run.token, run.pace);
    E.rightCols(width - count).setZero();
    if (run.K() == 0) continue;
    forEach(run.token, count, run.threads, run.pace, [&](Index b) {
      // A fresh vector, so that the outcome mean is summed exactly as in a single call.
      const VectorXd permuted = E.col(b);
      E.col(b) = outcomeResiduals(permuted, run.in.X, model.branch, model.fit);
    });
    panelProduct(run, model, Columns::residual, E, S);
    if (run.asymptotic) {
      fixedForms(run, model, fixed, S, b0, count);
      continue;
    }
    // A task is a set and a chunk of replicates, which share the set's residual columns.
    const Index chunks = (count + chunkWidth - 1) / chunkWidth;
    const Index K = run.K();
    forEach(run.token, K * chunks, run.threads, run.pace, [&](Index t) {
      const Index k = t % K;
      const Index c0 = (t / K) * chunkWidth;
      const ArrayXi& at = run.local[k];
      const MatrixXd R = residualBlock(model, run.in.G, run.sets[k]);
      const ArrayXi all = allColumns(R.cols());
      VarianceSource replicate(R);
      VectorXd s(at.size());
      for (Index b = c0; b < std::min(count, c0 + chunkWidth); ++b) {
        replicate.rowScale = E.col(b).data();
        for (Index j = 0; j < at.size(); ++j) s[j] = S(at[j], b);
        run.store(k, b0 + b, setStatistic(replicate, all, s, run.tolerance, false).W);
      }
    });
  }
}

// Cox permutation replicates: the risk sets move with the permuted times, so each replicate
// computes its own score columns, exactly as a single call does; a task is one replicate.
void coxReplicates(const Run& run) {
  const Index n = run.n();
  const Index width = blockWidth(2 * n, run.B);
  MatrixXd Y(n, width);
  MatrixXd D(n, width);
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawPermutations(run.in.y, run.in.status, count, Y, &D, run.token, run.pace);
    if (run.K() == 0) continue;
    forEach(run.token, count, run.threads, run.pace, [&](Index b) {
      const ScoreModel model = scoreModel(Y.col(b), D.col(b), run.in.X, run.model);
      for (Index k = 0; k < run.K(); ++k) {
        const MatrixXd U = scoreBlock(model, run.in.G, run.sets[k]);
        const SetResult set = setStatistic(VarianceSource(U), allColumns(U.cols()), columnSums(U),
                                           run.tolerance, false);
        run.store(k, b0 + b, set.W);
      }
    });
  }
}

}  // namespace

SEXP replicateSets(SEXP token, SEXP outcomeS, SEXP statusS, SEXP markersS, SEXP covariatesS,
                   SEXP setsS, SEXP modelS, SEXP varianceS, SEXP resamplingS, SEXP toleranceS,
                   SEXP replicatesS, SEXP threadsS) {
  const std::string model = asString(modelS);
  const std::string variance = asString(varianceS);
  const std::string resampling = asString(resamplingS);
  const double tolerance = asDouble(toleranceS);
  const int B = asCount(replicatesS, "replicates", 0);
  const int threads = usableThreads(asCount(threadsS, "threads", 1));
  const BatchInputs in(outcomeS, statusS, markersS, covariatesS, model, variance);
  const Shield setList(asList(setsS, R_BaseNamespace, token));
  const std::vector<ArrayXi> sets = readSets(setList, in.G.cols());

  const int K = static_cast<int>(sets.size());
  const Shield result(hostCall(token, [K, B] { return Rf_allocMatrix(REALSXP, K, B); }));
  if (B == 0) return result;

  Pace pace;
  Run run{in,      model, sets,         variance != "empirical", tolerance, threads,
          B,       REAL(result), token, pace, ArrayXi(), {}};
  findUsed(run);
  if (resampling == "monte carlo") {
    monteCarloReplicates(run);
  } else if (scoreBranch(model, in.X.rows()) == Branch::cox) {
    coxReplicates(run);
  } else {
    residualReplicates(run);
  }
  return result;
}

}  // namespace quorvin
