#include "replicates.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "adjusted.h"
#include "binding.h"
#include "blocking.h"
#include "crossprod.h"
#include "gram.h"
#include "parallel.h"
#include "resample.h"
#include "routes.h"
#include "score.h"
#include "scoremodel.h"
#include "setsolve.h"
#include "setstat.h"

namespace quorvin {

namespace {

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
  // Where the run records its routes (routes.h); null but in the tests' hook.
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

double meanOf(const ConstVec& v) {
  return v.size() == 0 ? 0.0 : v.sum() / static_cast<double>(v.size());
}

void findUsed(Run& run, Index p) {
  UsedColumns used = usedColumns(run.sets, p);
  run.used = std::move(used.columns);
  run.local = std::move(used.local);
}

// Columns idx of a matrix that the caller holds whole.
MatrixXd gatherColumns(const ConstMat& M, const ArrayXi& idx) {
  MatrixXd out(M.rows(), idx.size());
  for (Index j = 0; j < idx.size(); ++j) out.col(j) = M.col(idx[j]);
  return out;
}

enum class Columns { score, residual };

MatrixXd columnBlock(const BatchInputs& in, const ScoreModel& model, Columns kind,
                     const ArrayXi& idx) {
  return kind == Columns::score ? scoreBlock(model, in.G, idx) : residualBlock(model, in.G, idx);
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
MatrixXd setRows(const MatrixXd& S, const ArrayXi& at, Index c0, Index width) {
  MatrixXd out(at.size(), width);
  for (Index j = 0; j < at.size(); ++j) out.row(j) = S.row(at[j]).segment(c0, width);
  return out;
}

// The variance of set k that every replicate shares, under the standard routes: the empirical
// one of the observed score columns, or the binomial asymptotic one of the centred markers.
MatrixXd fixedVariance(const BatchInputs& in, const ScoreModel& model, bool asymptotic,
                       const ArrayXi& idx) {
  const ArrayXi all = allColumns(idx.size());
  if (asymptotic) {
    const MatrixXd R = residualBlock(model, in.G, idx);
    return setVariance(asymptoticSource(R, in.y), all);
  }
  const MatrixXd U = scoreBlock(model, in.G, idx);
  return setVariance(VarianceSource(U), all);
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

// Monte Carlo replicates of score columns that columnsOf(indices) makes (rows: independent
// contributions) under variances that every replicate shares: only the set score vectors
// U_S' z change, and all of them come from one product U' Z per block.
template <typename ColumnsOf, typename VarianceOf>
void multiplierReplicates(const Run& run, Index rows, const ColumnsOf& columnsOf,
                          const VarianceOf& varianceOf) {
  // The multipliers are drawn serially, in R's stream, by the calling thread while the other
  // threads work: the first block while they make the kept inverses, each next one while they
  // form the quadratic forms of the one before, and, where two chunks of multipliers fit the
  // block budget, also while they form its score products (then two blocks are kept). Beyond
  // that the products outweigh the draws by far, and one block keeps the memory to a single
  // chunk of multipliers.
  const Index used = run.used.size();
  const bool ahead = 8.0 * static_cast<double>((2 * rows + used) * chunkWidth) <= blockBytes;
  const Index width = blockWidth((ahead ? 2 * rows : rows) + used, run.B);
  if (run.log != nullptr) {
    run.log->ahead = ahead ? 1.0 : 0.0;
    run.log->blockWidth = static_cast<double>(width);
  }
  if (run.K() == 0) {
    MatrixXd Z(rows, width);
    for (Index b0 = 0; b0 < run.B; b0 += width) {
      drawNormals(rows, std::min(width, run.B - b0), Z, run.token, run.pace);
    }
    return;
  }
  // Under R's default inversion only the uniforms are drawn serially; the threads invert them.
  MultiplierDraws draws(run.token);
  std::array<MatrixXd, 2> Z;
  Z[0] = MatrixXd::Zero(rows, width);
  if (ahead && run.B > width) Z[1] = MatrixXd::Zero(rows, width);
  // Column by column into `into`, up to `count` of them, counting them in `drawn`; false once
  // they are all drawn.
  const auto drawer = [&](MatrixXd& into, Index count, Index& drawn) {
    return [&into, count, &drawn, &draws, rows, &run] {
      if (drawn >= count) return false;
      draws.column(rows, into.col(drawn).data(), run.pace);
      ++drawn;
      return true;
    };
  };
  Index drawnFirst = 0;
  const auto drawFirst = drawer(Z[0], std::min(width, run.B), drawnFirst);
  const FixedInverses fixed = keepInverses(run, varianceOf, &drawFirst);
  while (drawFirst()) {
  }
  MatrixXd S(used, width);
  for (Index b0 = 0, block = 0; b0 < run.B; b0 += width, ++block) {
    const Index count = std::min(width, run.B - b0);
    MatrixXd& now = Z[ahead ? block % 2 : 0];
    invertMultipliers(run.token, run.pace, run.threads, draws, rows, count, now);
    now.rightCols(width - count).setZero();
    MatrixXd& next = Z[ahead ? (block + 1) % 2 : 0];
    Index drawnNext = 0;
    const auto drawNext = drawer(next, b0 + width < run.B ? std::min(width, run.B - b0 - width) : 0,
                                 drawnNext);
    panelProduct(run, columnsOf, now, S, ahead ? &drawNext : nullptr);
    // The products have read this block's multipliers: the next block may take their place.
    fixedForms(run, varianceOf, fixed, S, b0, count, &drawNext);
    while (drawNext()) {
    }
  }
}

// run with the mean row weight of its shared variances (see Run).
Run withWeight(const Run& run, double weight) {
  Run out = run;
  out.weightMean = weight;
  return out;
}

// The mean row weight of the standard routes' V: the binomial factor of the asymptotic
// variance, the share of events of a Cox U, the mean e_i^2 of U = diag(e) R.
double plainWeight(const BatchInputs& in, const ScoreModel& model, bool asymptotic) {
  if (asymptotic) {
    const double phat = meanOf(in.y);
    return (1.0 - phat) * phat;
  }
  if (model.branch == Branch::cox) return meanOf(model.status);
  return meanOf(model.e.array().square().matrix());
}

// Monte Carlo replicates of the standard routes: U and every set's V are those of the observed
// data.
void monteCarloReplicates(const Run& run, const BatchInputs& in, const std::string& name,
                          bool asymptotic) {
  const ScoreModel model = scoreModel(in.y, in.status, in.X, name);
  multiplierReplicates(
      withWeight(run, plainWeight(in, model, asymptotic)), in.y.size(),
      [&](const ArrayXi& idx) { return columnBlock(in, model, Columns::score, idx); },
      [&](Index k) { return fixedVariance(in, model, asymptotic, run.sets[k]); });
}

// How each permuted replicate's V = R_S' diag(e_b^2) R_S of an m-column set over n observations
// is formed under the empirical variance: from one pass over the pairwise products of R_S's
// rows for a group of replicates (pairs), or on its own per replicate: through the n x n dual
// where that pays, and for sets so wide that the products of pairRowsMin rows would outgrow
// the budget (own).
enum class PairRoute { pairs, dual, own };

PairRoute pairRoute(Index n, Index m) {
  if (m == 0) return PairRoute::own;
  if (dualPays(n, m)) return PairRoute::dual;
  const double pairs = static_cast<double>(m) * static_cast<double>(m + 1) / 2;
  return 8.0 * static_cast<double>(pairRowsMin) * pairs > pairGramBytes ? PairRoute::own
                                                                       : PairRoute::pairs;
}

// Replicates per pass over the pairwise products of an m-column set: as many as the budget for
// their Grams allows, at most a chunk.
Index pairGroup(Index m) {
  const double pairs = static_cast<double>(m) * static_cast<double>(m + 1) / 2;
  return std::max<Index>(
      1, std::min<Index>(chunkWidth, static_cast<Index>(pairGramBytes / (8.0 * pairs))));
}

// Permutation replicates of the centred and adjusted branches, where U_b = diag(e_b) R: the
// marker residuals R stay, the outcome residuals e_b of the permuted outcome change. The set
// score vectors of a block are one product R' E. Under the asymptotic variance V is fixed;
// under the empirical one V_b = R_S' diag(e_b^2) R_S, formed from R_S and e_b without U_b.
void residualReplicates(const Run& run, const BatchInputs& in, const std::string& name,
                        bool asymptotic) {
  const ScoreModel model = scoreModel(in.y, in.status, in.X, name);
  auto varianceOf = [&](Index k) { return fixedVariance(in, model, asymptotic, run.sets[k]); };
  const Run shared = withWeight(run, plainWeight(in, model, asymptotic));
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
        run, [&](const ArrayXi& idx) { return columnBlock(in, model, Columns::residual, idx); },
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
    // A task is a set and a chunk of replicates, which share the set's residual columns.
    const Index chunks = (count + chunkWidth - 1) / chunkWidth;
    const Index K = run.K();
    forEach(run.token, K * chunks, run.threads, run.pace, [&](Index t) {
      const Index k = t % K;
      const Index c0 = (t / K) * chunkWidth;
      const Index last = std::min(count, c0 + chunkWidth);
      const ArrayXi& at = run.local[k];
      const MatrixXd R = residualBlock(model, in.G, run.sets[k]);
      const Index m = R.cols();
      VectorXd s(at.size());
      if (pairRoute(n, m) != PairRoute::pairs) {
        const ArrayXi all = allColumns(m);
        VarianceSource replicate(R);
        replicate.heed = run.heed;
        VectorXd held;
        for (Index b = c0; b < last; ++b) {
          replicate.rowScale = E.col(b).data();
          run.refer(replicate, k, E.col(b).squaredNorm() / static_cast<double>(n), held);
          for (Index j = 0; j < at.size(); ++j) s[j] = S(at[j], b);
          run.store(k, b0 + b, setStatistic(replicate, all, s, run.tolerance, false).W);
        }
        return;
      }
      // V_b = R_S' diag(e_b^2) R_S for a group of replicates from one pass over the pairwise
      // products of R_S's rows; the group is as large as the budget for their Grams allows.
      // Its width depends on the set alone, the last group padded with zero weights, so that
      // every product has one shape and a replicate's V does not depend on its neighbours.
      const Index group = pairGroup(m);
      for (Index g0 = c0; g0 < last; g0 += group) {
        const Index g = std::min(group, last - g0);
        const MatrixXd H = weightedGrams(
            R, binary ? g : group,
            [&](Index i, Index b) {
              if (b >= g) return 0.0;
              const double e = E(i, g0 + b);
              return e * e;
            },
            binary ? &levels[static_cast<std::size_t>(g0)] : nullptr);
        for (Index b = 0; b < g; ++b) {
          for (Index j = 0; j < at.size(); ++j) s[j] = S(at[j], g0 + b);
          const MatrixXd V = fromLower(H.col(b), m);
          if (run.squares == nullptr) {
            run.store(k, b0 + g0 + b, solveSet(V, s, run.tolerance, run.heed).W);
          } else {
            const double weight = E.col(g0 + b).squaredNorm() / static_cast<double>(n);
            Left left = Left::some;
            run.store(k, b0 + g0 + b,
                      unitFreeSolve(V, s, run.before(k, weight), run.tolerance, run.heed, left).W);
          }
        }
      }
    });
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
    VectorXd held;
    for (Index k = 0; k < run.K(); ++k) {
      const MatrixXd U = scoreBlock(model, in.G, run.sets[k]);
      VarianceSource source(U);
      source.heed = run.heed;
      run.refer(source, k, meanOf(model.status), held);
      const SetResult set = setStatistic(source, allColumns(U.cols()), columnSums(U),
                                         run.tolerance, false);
      run.store(k, b, set.W);
    }
  });
}

// Linear residual columns of the markers idx.
MatrixXd residualBlock(const LinearFitModel& model, const Markers& markers, const ArrayXi& idx) {
  MatrixXd out(model.rows(), idx.size());
  model.residuals(markers, idx, out);
  return out;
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
  // run carries the mean row weight of the fixed V (see replicateAdjusted).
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
// O(n^-1/2); it costs a projection of every column per replicate. Kept as the reference route
// ("bootstrap refit") that the validation compares with.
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

// W of every set for the `count` replicates from b0 on, whose set score vectors are the rows of
// S, each under its own variance V_b = R_S' diag(e_b^2) R_S with e_b column b of E. A task is a
// set and a chunk of replicates; the routes are those of an empirical permutation replicate
// (see residualReplicates), with replicates grouped by the set alone, so that a replicate's V
// does not depend on its neighbours.
void empiricalForms(const Run& run, const LinearFitModel& model, const Markers& markers,
                    const MatrixXd& E, const MatrixXd& S, Index b0, Index count) {
  const Index n = model.rows();
  const Index chunks = (count + chunkWidth - 1) / chunkWidth;
  const Index K = run.K();
  forEach(run.token, K * chunks, run.threads, run.pace, [&](Index t) {
    const Index k = t % K;
    const Index c0 = (t / K) * chunkWidth;
    const Index last = std::min(count, c0 + chunkWidth);
    const ArrayXi& at = run.local[k];
    const MatrixXd RS = residualBlock(model, markers, run.sets[k]);
    const Index m = RS.cols();
    VectorXd s(at.size());
    if (pairRoute(n, m) != PairRoute::pairs) {
      const ArrayXi all = allColumns(m);
      VarianceSource replicate(RS);
      replicate.heed = run.heed;
      VectorXd held;
      for (Index b = c0; b < last; ++b) {
        replicate.rowScale = E.col(b).data();
        run.refer(replicate, k, E.col(b).squaredNorm() / static_cast<double>(n), held);
        for (Index j = 0; j < at.size(); ++j) s[j] = S(at[j], b);
        run.store(k, b0 + b, setStatistic(replicate, all, s, run.tolerance, false).W);
      }
      return;
    }
    const Index group = pairGroup(m);
    for (Index g0 = c0; g0 < last; g0 += group) {
      const Index g = std::min(group, last - g0);
      const MatrixXd H = weightedGrams(
          RS, group,
          [&](Index i, Index b) {
            if (b >= g) return 0.0;
            const double e = E(i, g0 + b);
            return e * e;
          },
          nullptr);
      for (Index b = 0; b < g; ++b) {
        for (Index j = 0; j < at.size(); ++j) s[j] = S(at[j], g0 + b);
        const MatrixXd V = fromLower(H.col(b), m);
        if (run.squares == nullptr) {
          run.store(k, b0 + g0 + b, solveSet(V, s, run.tolerance, run.heed).W);
        } else {
          const double weight = E.col(g0 + b).squaredNorm() / static_cast<double>(n);
          Left left = Left::some;
          run.store(k, b0 + g0 + b,
                    unitFreeSolve(V, s, run.before(k, weight), run.tolerance, run.heed, left).W);
        }
      }
    }
  });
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
  const LinearFitModel model(fit, false);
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
    empiricalForms(run, model, markers, E1, S, b0, count);
  }
}

// Cox permutation replicates at a null model without covariates or strata: the times move
// with their status, and each replicate computes its own risk sets and information, a set's
// columns at a time.
void coxModelPermutations(const Run& run, const Markers& markers, const CoxNull& fit,
                          bool empirical) {
  coxPermutationBlocks(run, fit.time, fit.status,
                       [&](Index b, const ConstVec& time, const ConstVec& status) {
    const CoxFitModel model(time, status, nullptr, nullptr, fit.X, fit.weights, fit.efron,
                            empirical);
    VectorXd held;
    for (Index k = 0; k < run.K(); ++k) {
      const SetBlocks blocks = setBlocks(model, markers, run.sets[k], run.heed);
      VarianceSource source =
          model.source(blocks.A, model.lessRows() > 0 ? &blocks.less : nullptr);
      source.heed = run.heed;
      run.refer(source, k, model.meanRowWeight(), held);
      run.store(k, b, setStatistic(source, allColumns(blocks.A.cols()), blocks.sums,
                                   run.tolerance, false).W);
    }
  });
}

}  // namespace

ReplicateOptions readReplicateOptions(SEXP varianceS, SEXP resamplingS, SEXP toleranceS,
                                      SEXP replicatesS, SEXP threadsS) {
  ReplicateOptions out;
  out.variance = asString(varianceS);
  out.resampling = asString(resamplingS);
  out.tolerance = asDouble(toleranceS);
  out.B = asCount(replicatesS, "replicates", 0);
  out.threads = usableThreads(asCount(threadsS, "threads", 1));
  return out;
}

SEXP replicateAdjusted(SEXP token, SEXP kindS, SEXP markersS, SEXP setsS, SEXP nullS,
                       SEXP varianceS, SEXP resamplingS, SEXP toleranceS, SEXP replicatesS,
                       SEXP threadsS, bool unitFree, RouteLog* log) {
  const std::string kind = asString(kindS);
  const ReplicateOptions options =
      readReplicateOptions(varianceS, resamplingS, toleranceS, replicatesS, threadsS);
  const std::string& resampling = options.resampling;
  const int B = options.B;
  if (kind != "linear" && kind != "cox") {
    throw std::invalid_argument("kind must be \"linear\" or \"cox\"");
  }
  if (options.variance != "empirical" && options.variance != "model") {
    throw std::invalid_argument("variance must be \"empirical\" or \"model\"");
  }
  const bool empirical = options.variance == "empirical";
  const bool valid = resampling == "monte carlo" ||
                     (kind == "linear" && (resampling == "permutation" || resampling == "bootstrap" ||
                                             resampling == "bootstrap refit")) ||
                     (kind == "cox" && resampling == "permutation");
  if (!valid) {
    throw std::invalid_argument("resampling \"" + resampling + "\" has no method for kind \"" +
                                kind + "\"");
  }
  if (kind == "linear" && resampling == "permutation" && empirical) {
    throw std::invalid_argument("residual permutations need variance \"model\"");
  }
  const Markers markers(markersS);
  const Shield setList(asList(setsS, R_BaseNamespace, token));
  const std::vector<ArrayXi> sets = readSets(setList, markers.cols());
  const int K = static_cast<int>(sets.size());
  const Shield result(hostCall(token, [K, B] { return Rf_allocMatrix(REALSXP, K, B); }));
  if (log != nullptr) log->resize(K);
  if (B == 0) return result;
  const FitModel fitted = fitModel(kind, nullS, markers.rows(), empirical);
  if (kind == "cox" && resampling == "permutation" &&
      (fitted.cox->X.cols() > 0 || fitted.cox->strata.maxCoeff() > 0)) {
    throw std::invalid_argument("Cox permutations need a null model without covariates or strata");
  }

  Pace pace;
  const Heed heed(token, pace);
  // The sets' columns are made from the markers where a task needs them: nothing is gathered.
  Run run{sets, options.tolerance, options.threads, B, REAL(result), token, pace, ArrayXi(), {},
          &heed, log};
  findUsed(run, markers.cols());
  const VectorXd squares = unitFree ? columnSquares(markers, run.used) : VectorXd();
  if (unitFree) run.squares = &squares;
  const auto route = [&](const char* name) {
    if (log != nullptr) log->route.assign(log->route.size(), name);
  };
  const ColumnModel& model = *fitted.model;
  if (resampling == "monte carlo") {
    route("multipliers");
    multiplierReplicates(
        withWeight(run, model.meanRowWeight()), model.contributionRows(),
        [&](const ArrayXi& idx) { return contributionBlock(model, markers, idx); },
        [&](Index k) { return modelVariance(model, markers, run.sets[k], run.heed); });
  } else if (resampling == "bootstrap refit") {
    route("bootstrap refit");
    refitBootstrap(run, markers, *fitted.linear, empirical);
  } else if (resampling == "bootstrap") {
    route("bootstrap");
    bootstrapReplicates(run, markers, *fitted.linear, empirical);
  } else if (kind == "linear") {
    route("fixed");
    freedmanLaneReplicates(withWeight(run, model.meanRowWeight()), *fitted.linear,
                           static_cast<const LinearFitModel&>(model), markers);
  } else {
    route("cox");
    coxModelPermutations(run, markers, *fitted.cox, empirical);
  }
  return result;
}

SEXP replicateSets(SEXP token, SEXP outcomeS, SEXP statusS, SEXP markersS, SEXP covariatesS,
                   SEXP setsS, SEXP modelS, SEXP varianceS, SEXP resamplingS, SEXP toleranceS,
                   SEXP replicatesS, SEXP threadsS, bool unitFree, RouteLog* log) {
  const std::string model = asString(modelS);
  const ReplicateOptions options =
      readReplicateOptions(varianceS, resamplingS, toleranceS, replicatesS, threadsS);
  const std::string& variance = options.variance;
  const std::string& resampling = options.resampling;
  const double tolerance = options.tolerance;
  const int B = options.B;
  const int threads = options.threads;
  const BatchInputs in(outcomeS, statusS, markersS, covariatesS, model, variance);
  const Shield setList(asList(setsS, R_BaseNamespace, token));
  const std::vector<ArrayXi> sets = readSets(setList, in.G.cols());

  const int K = static_cast<int>(sets.size());
  const Shield result(hostCall(token, [K, B] { return Rf_allocMatrix(REALSXP, K, B); }));
  if (log != nullptr) log->resize(K);
  if (B == 0) return result;

  Pace pace;
  const Heed heed(token, pace);
  Run run{sets, tolerance, threads, B, REAL(result), token, pace, ArrayXi(), {}, &heed, log};
  findUsed(run, in.G.cols());
  const VectorXd squares = unitFree ? columnSquares(in.G, run.used) : VectorXd();
  if (unitFree) run.squares = &squares;
  const bool asymptotic = variance != "empirical";
  if (resampling == "monte carlo") {
    if (log != nullptr) log->route.assign(log->route.size(), "multipliers");
    monteCarloReplicates(run, in, model, asymptotic);
  } else if (scoreBranch(model, in.X.rows()) == Branch::cox) {
    if (log != nullptr) log->route.assign(log->route.size(), "cox");
    coxReplicates(run, in, model);
  } else {
    residualReplicates(run, in, model, asymptotic);
  }
  return result;
}

}  // namespace quorvin
