// The pieces that the replicate methods share (resample_montecarlo.cpp, resample_permutation.cpp,
// resample_bootstrap.cpp): a run's fixed parts, the replicate score product over the used columns, the
// pseudo-inverses kept across blocks, and the methods' entry points. Every method reads its
// columns from a score model (model_scoremodel.h), plain or fitted, a set or a tile at a time.
#ifndef QUORVIN_REPLICATERUN_H
#define QUORVIN_REPLICATERUN_H

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base_arguments.h"
#include "base_blocking.h"
#include "base_parallel.h"
#include "model_adjusted.h"
#include "model_factory.h"
#include "model_score.h"
#include "model_scoremodel.h"
#include "route_log.h"
#include "solve_crossprod.h"
#include "solve_gram.h"
#include "solve_setstat.h"

namespace quorvin {
namespace replicate {

using Eigen::ArrayXi;
using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// The pieces of a replicate run that stay the same from one block to the next. Score and
// residual columns are made a set (or a panel of used columns) at a time, so the standard
// routes never form an n x p matrix.
struct Run {
  const std::vector<ArrayXi>& sets;
  double tolerance;
  int threads;
  Index B;
  double* out;  // K x B, column-major
  SEXP token;
  Pace& pace;
  ArrayXi used;                // the distinct columns that some set uses, ascending
  std::vector<ArrayXi> local;  // each set's columns as positions in `used`
  // Heard between the blocks of a large set's work (see Heed); may be null.
  const Heed* heed = nullptr;
  // Where the run records its routes (route_log.h); null but in the tests' hook.
  RouteLog* log = nullptr;
  // Under quorvin()'s rule (see unitFreeSolve): the used columns' sums of squares, and the mean
  // row weight of a variance that every replicate shares. Null: the relative rule.
  const VectorXd* squares = nullptr;
  double weightMean = 1.0;

  Index K() const { return static_cast<Index>(sets.size()); }
  void store(Index k, Index b, double w) const { out[k + K() * b] = w; }
  // Set k's variances before the null model for a V of mean row weight `weight`; empty under
  // the relative rule.
  VectorXd before(Index k, double weight) const {
    if (squares == nullptr) return VectorXd();
    return weight * subvector(*squares, local[k]);
  }
  // The same as a source's reference (columns of the set's own block), kept in `held`.
  void refer(VarianceSource& source, Index k, double weight, VectorXd& held) const {
    if (squares == nullptr) return;
    held = subvector(*squares, local[k]);
    source.before = held.data();
    source.beforeScale = weight;
  }
};

inline double meanOf(const ConstVec& v) {
  return v.size() == 0 ? 0.0 : v.sum() / static_cast<double>(v.size());
}

inline void findUsed(Run& run, Index p) {
  UsedColumns used = usedColumns(run.sets, p);
  run.used = std::move(used.columns);
  run.local = std::move(used.local);
}

// Serial work of the calling thread that a loop over the threads may overlap; none.
struct NoSide {
  bool operator()() const { return false; }
};

// body(i) for i < count on the run's threads, with side() (when given) run by the calling
// thread beside them (see forEachBeside).
template <typename Body, typename Side>
void runTasks(const Run& run, Index count, const Body& body, const Side* side) {
  if (side != nullptr) {
    forEachBeside(run.token, count, run.threads, run.pace, body, *side);
  } else {
    forEach(run.token, count, run.threads, run.pace, body);
  }
}

// S = L' M for the used columns L, a panel of columns times a chunk of M per task, in
// parallel; a task makes its panel with columnsOf(indices) (n x width). M's width is a multiple
// of the chunk width. A column's values must not depend on which other columns share its
// panel, so that a set gives the same replicates whichever other sets are run with it: the
// vector kernel gives that by itself, and for the other products every block product has one
// shape, a full panel (padded with zero columns) times a chunk. The product runs a block of
// rows at a time, and only a block of rows is ever padded.
// side(), when given, is serial work of the calling thread that the product overlaps (see
// forEachBeside).
template <typename ColumnsOf, typename Side = NoSide>
void panelProduct(const Run& run, const ColumnsOf& columnsOf, const MatrixXd& M, MatrixXd& S,
                  const Side* side = nullptr) {
  const Index u = run.used.size();
  const Index n = M.rows();
  const Index padded = panelColumns(n);
  // Decided on the padded shape, so that every panel takes the same kernel.
  const bool shapeFree = entrywise(padded, chunkWidth);
  // Where no entry depends on the shape, narrower tiles cost next to nothing and give a block
  // enough tasks to keep every thread busy to its end.
  const Index tile = shapeFree ? std::min(padded, entrywisePanel) : padded;
  if (run.log != nullptr) {
    run.log->panelColumns = static_cast<double>(padded);
    run.log->panelTile = static_cast<double>(tile);
  }
  const Index panels = (u + tile - 1) / tile;
  const Index chunks = M.cols() / chunkWidth;
  auto task = [&](Index t) {
    const Index j0 = (t % panels) * tile;
    const Index width = std::min(tile, u - j0);
    const Index c0 = (t / panels) * chunkWidth;
    const MatrixXd columns = columnsOf(ArrayXi(run.used.segment(j0, width)));
    // The padded copy of a block of rows, where the product's shape must be fixed.
    MatrixXd L = shapeFree ? MatrixXd() : MatrixXd::Zero(std::min(n, productRows), tile);
    MatrixXd product = MatrixXd::Zero(shapeFree ? width : tile, chunkWidth);
    for (Index r0 = 0; r0 < n; r0 += productRows) {
      const Index h = std::min(productRows, n - r0);
      const auto block = M.block(r0, c0, h, chunkWidth);
      if (shapeFree) {
        addCrossOf(product, columns.middleRows(r0, h), block);
      } else {
        L.topLeftCorner(h, width) = columns.middleRows(r0, h);
        addCrossOf(product, L.topRows(h), block);
      }
    }
    S.block(j0, c0, width, chunkWidth) = product.topRows(width);
  };
  runTasks(run, panels * chunks, task, side);
}

// Rows at of columns c0 .. c0 + width - 1 of S.
inline MatrixXd setRows(const MatrixXd& S, const ArrayXi& at, Index c0, Index width) {
  MatrixXd out(at.size(), width);
  for (Index j = 0; j < at.size(); ++j) out.row(j) = S.row(at[j]).segment(c0, width);
  return out;
}

// Pseudo-inverses of set variances that are the same in every replicate (varianceOf(k) gives
// set k's). Those that fit the budget are made once, in list order; the others are remade in
// each block, where a block of replicates shares them. side(), when given, is serial work that
// the calling thread does meanwhile.
struct FixedInverses {
  std::vector<MatrixXd> kept;
  std::vector<bool> isKept;
};

template <typename VarianceOf, typename Side = NoSide>
FixedInverses keepInverses(const Run& run, const VarianceOf& varianceOf,
                           const Side* side = nullptr) {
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
  if (run.log != nullptr) {
    for (Index k = 0; k < K; ++k) run.log->kept[k] = fixed.isKept[k] ? 1.0 : 0.0;
  }
  runTasks(run, static_cast<Index>(chosen.size()), [&](Index t) {
    fixed.kept[chosen[t]] = setInverse(varianceOf(chosen[t]), run.before(chosen[t], run.weightMean),
                                       run.tolerance, run.heed);
  }, side);
  return fixed;
}

// W of every set for the `count` replicates from b0 on, whose set score vectors are the rows of
// S (the used columns), under a set variance that all replicates share. One task is a set and
// a chunk, or a set and the whole block when its pseudo-inverse has to be remade. side(), when
// given, is serial work that the calling thread does meanwhile.
template <typename VarianceOf, typename Side = NoSide>
void fixedForms(const Run& run, const VarianceOf& varianceOf, const FixedInverses& fixed,
                const MatrixXd& S, Index b0, Index count, const Side* side = nullptr) {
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
  runTasks(run, static_cast<Index>(tasks.size()), [&](Index t) {
    const Task& task = tasks[t];
    MatrixXd remade;
    if (!fixed.isKept[task.k]) {
      remade = setInverse(varianceOf(task.k), run.before(task.k, run.weightMean), run.tolerance,
                          run.heed);
    }
    const MatrixXd& inverse = fixed.isKept[task.k] ? fixed.kept[task.k] : remade;
    std::array<double, chunkWidth> w;
    for (Index c = task.first; c < task.last; ++c) {
      const Index c0 = c * chunkWidth;
      quadraticForms(setRows(S, run.local[task.k], c0, chunkWidth), inverse, w.data());
      for (Index b = 0; b < chunkWidth && c0 + b < count; ++b) run.store(task.k, b0 + c0 + b, w[b]);
    }
  }, side);
}

// run with the mean row weight of its shared variances (see Run).
inline Run withWeight(const Run& run, double weight) {
  Run out = run;
  out.weightMean = weight;
  return out;
}

// How each permuted replicate's V = R_S' diag(e_b^2) R_S of an m-column set over n observations
// is formed under the empirical variance: from one pass over the pairwise products of R_S's
// rows for a group of replicates (pairs), or on its own per replicate: through the n x n dual
// where that pays, and for sets so wide that the products of pairRowsMin rows would outgrow
// the budget (own).
enum class PairRoute { pairs, dual, own };

inline PairRoute pairRoute(Index n, Index m) {
  if (m == 0) return PairRoute::own;
  if (dualPays(n, m)) return PairRoute::dual;
  const double pairs = static_cast<double>(m) * static_cast<double>(m + 1) / 2;
  return 8.0 * static_cast<double>(pairRowsMin) * pairs > pairGramBytes ? PairRoute::own
                                                                       : PairRoute::pairs;
}

// Replicates per pass over the pairwise products of an m-column set: as many as the budget for
// their Grams allows, at most a chunk.
inline Index pairGroup(Index m) {
  const double pairs = static_cast<double>(m) * static_cast<double>(m + 1) / 2;
  return std::max<Index>(
      1, std::min<Index>(chunkWidth, static_cast<Index>(pairGramBytes / (8.0 * pairs))));
}

// Linear residual columns of the markers idx.
inline MatrixXd residualBlock(const LinearFitModel& model, const Markers& markers, const ArrayXi& idx) {
  MatrixXd out(model.rows(), idx.size());
  model.residuals(markers, idx, out);
  return out;
}

// The methods. Monte Carlo multipliers of a model's contributions under the V every replicate
// shares (resample_montecarlo.cpp).
void monteCarlo(const Run& run, const ColumnModel& model, const Markers& markers);

// Permutations (resample_permutation.cpp): of the outcome under the centred and adjusted branches; of
// the null residuals of a linear fit (Freedman and Lane); of (time, status) under Cox, plain or
// at a null fit without covariates or strata.
void residualReplicates(const Run& run, const BatchInputs& in, const std::string& name,
                        bool asymptotic);
void freedmanLaneReplicates(const Run& run, const LinearNull& fit, const LinearFitModel& model,
                            const Markers& markers);
void coxReplicates(const Run& run, const BatchInputs& in, const std::string& name);
void coxModelPermutations(const Run& run, const Markers& markers, const CoxNull& fit,
                          bool empirical);

// W of every set for the `count` replicates from b0 on, whose set score vectors are the rows of
// S, each under its own variance V_b = R_S' diag(e_b^2) R_S, e_b being column b of E and R_S
// the set's residual columns from columnsOf: the routes of an empirical replicate (each
// replicate's own variance, the dual, or the pairwise products of R_S's rows for a group of
// replicates), grouped by the set alone, so that a replicate's V does not depend on its
// neighbours. With `levels` (every e_b^2 takes two values, levels[b] giving them) only one
// level's rows are added to a fixed Gram.
using SetColumns = std::function<MatrixXd(const ArrayXi&)>;
void empiricalForms(const Run& run, const SetColumns& columnsOf, const MatrixXd& E,
                    const MatrixXd& S, Index b0, Index count, const TwoLevels* levels);

// The parametric bootstrap of a logistic null fit (resample_bootstrap.cpp): at its first order, or with
// a refit per replicate.
void bootstrapReplicates(const Run& run, const Markers& markers, const LinearNull& fit,
                         bool empirical);
void refitBootstrap(const Run& run, const Markers& markers, const LinearNull& fit,
                    bool empirical);

}  // namespace replicate
}  // namespace quorvin

#endif
