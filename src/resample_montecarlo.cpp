#include <algorithm>
#include <array>

#include "resample_draws.h"
#include "resample_run.h"

namespace quorvin {
namespace replicate {

namespace {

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

}  // namespace

// Monte Carlo replicates of a score model: the contributions and every set's V are those of the
// observed data; only the set score vectors U_S' z change.
void monteCarlo(const Run& run, const ColumnModel& model, const Markers& markers) {
  multiplierReplicates(
      withWeight(run, model.meanRowWeight()), model.contributionRows(),
      [&](const ArrayXi& idx) { return contributionBlock(model, markers, idx); },
      [&](Index k) { return modelVariance(model, markers, run.sets[k], run.heed); });
}

}  // namespace replicate
}  // namespace quorvin
