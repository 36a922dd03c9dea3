#include "replicates.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <stdexcept>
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

// Monte Carlo replicates: U and every set's V are those of the observed data; only the set
// score vectors U_S' z change, and all of them come from one product U' Z per block.
void monteCarloReplicates(const Run& run) {
  const MatrixXd U = getU(run.y, run.status, run.G, run.X, run.model);
  const VarianceSource source = varianceSource(U, run.G, run.y, run.asymptotic);
  const FixedInverses fixed = keepInverses(run, source);
  const Index n = run.y.size();
  const Index width = blockWidth(n + run.G.cols(), run.B);
  MatrixXd Z = MatrixXd::Zero(n, width);
  MatrixXd S(run.G.cols(), width);
  for (Index b0 = 0; b0 < run.B; b0 += width) {
    const Index count = std::min(width, run.B - b0);
    drawNormals(n, count, Z, run.token, run.pace);
    Z.rightCols(width - count).setZero();
    if (run.K() == 0) continue;
    scoreProduct(run, U, Z, S);
    fixedForms(run, source, fixed, S, b0, count);
  }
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
