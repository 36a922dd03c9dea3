// The block and chunk sizes of every blocked loop, in one place. quorvinLayout() hands them to
// R, so that tests which must cross a boundary read it from here instead of assuming it.
#ifndef QUORVIN_BLOCKING_H
#define QUORVIN_BLOCKING_H

#include <algorithm>

#include <Eigen/Dense>

namespace quorvin {

// Replicates per chunk. Every product over replicates runs on whole chunks, the last one padded
// with zero columns, so a replicate's value comes from products of one fixed shape whatever B,
// the block size or the number of threads.
constexpr Eigen::Index chunkWidth = 128;

// Marker columns per tile of the replicate score product.
constexpr Eigen::Index panelWidth = 256;

// Bytes for the per-block buffers of a replicate run, and for pseudo-inverses kept from one block
// to the next.
constexpr double blockBytes = 16e6;
constexpr double cacheBytes = 256e6;

// Bytes up to which the observed run makes the score (or residual) columns of every used column
// once and lets the sets gather theirs from there; beyond it each set makes its own, so memory
// stays at a set's columns per thread however large the markers.
constexpr double scoreCacheBytes = 256e6;

// Rows per gathered block of a set's Gram matrix: enough depth for an efficient rank update,
// small enough for the block (gramBudget doubles) to stay in cache.
constexpr Eigen::Index gramRowsMin = 256;
constexpr Eigen::Index gramRowsMax = 4096;
constexpr Eigen::Index gramBudget = 65536;

inline Eigen::Index gramRows(Eigen::Index m) {
  const Eigen::Index fits = gramBudget / std::max<Eigen::Index>(m, 1);
  return std::max<Eigen::Index>(gramRowsMin, std::min<Eigen::Index>(gramRowsMax, fits));
}

// Replicates per block: whole chunks, as many as `doubles` per replicate allow within the budget
// (at least one chunk), and no more than B needs.
inline Eigen::Index blockWidth(Eigen::Index doubles, Eigen::Index B) {
  const double perChunk =
      8.0 * static_cast<double>(std::max<Eigen::Index>(doubles, 1) * chunkWidth);
  const Eigen::Index fits =
      std::max<Eigen::Index>(1, static_cast<Eigen::Index>(blockBytes / perChunk));
  const Eigen::Index needed = (B + chunkWidth - 1) / chunkWidth;
  return std::min(fits, needed) * chunkWidth;
}

}  // namespace quorvin

#endif
