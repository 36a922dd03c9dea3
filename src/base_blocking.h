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

// Marker columns per tile of the replicate score product, fewer over long outcomes so that a
// tile's columns stay within panelBytes; and rows per block of its product, whose padded copy of
// the tile is all that a task adds to them.
constexpr Eigen::Index panelWidth = 256;
constexpr Eigen::Index panelWidthMin = 16;
constexpr double panelBytes = 64e6;
constexpr Eigen::Index productRows = 4096;

inline Eigen::Index panelColumns(Eigen::Index n) {
  const double fits = panelBytes / (8.0 * static_cast<double>(std::max<Eigen::Index>(n, 1)));
  return std::max(panelWidthMin, std::min(panelWidth, static_cast<Eigen::Index>(fits)));
}

// Columns per tile of that product where its kernel forms every entry on its own (solve_crossprod.h:
// entrywise), so that no tile has to be padded to one shape.
constexpr Eigen::Index entrywisePanel = 64;

// Bytes for the per-block buffers of a replicate run, and for pseudo-inverses kept from one block
// to the next.
constexpr double blockBytes = 16e6;
constexpr double cacheBytes = 256e6;

// Bytes up to which the observed run makes the score (or residual) columns of every used column
// once and lets the sets gather theirs from there; beyond it each set makes its own, so memory
// stays at a set's columns per thread however large the markers.
constexpr double scoreCacheBytes = 256e6;

// Bytes up to which a few numbers per marker column are kept for the rest of a call
// (model_columntable.h: a fitted model's cross products with the covariates); beyond it, as over
// a very wide file, every set makes its columns' numbers itself.
constexpr double columnTableBytes = 64e6;

// Bytes from which a large buffer (such a cache, the rows of Cox score columns) asks for huge
// pages (input_pages.h): one huge page; below, a few page faults cost nothing.
constexpr double hugePagesFrom = 2.0 * 1024 * 1024;

// Where the used columns of a call exceed scoreCacheBytes, consecutive sets are grouped so that
// a group's distinct columns fit groupBytes (small enough to stay in a thread's share of the
// cache while its sets run), and a group makes its score columns once when its sets hold at
// least groupShare memberships per distinct column (route_observe.cpp: setGroups).
constexpr double groupBytes = 16e6;
constexpr double groupShare = 1.5;

// Rows per gathered block of a set's Gram matrix: enough depth for an efficient rank update,
// small enough for the block (gramBudget doubles) to stay in cache.
constexpr Eigen::Index gramRowsMin = 256;
constexpr Eigen::Index gramRowsMax = 4096;
constexpr Eigen::Index gramBudget = 65536;

inline Eigen::Index gramRows(Eigen::Index m) {
  const Eigen::Index fits = gramBudget / std::max<Eigen::Index>(m, 1);
  return std::max<Eigen::Index>(gramRowsMin, std::min<Eigen::Index>(gramRowsMax, fits));
}

// Rows per pass of the vector product kernel (solve_crossprod.cpp): the few columns of a tile stay in
// the first-level cache while the block's other columns stream past them.
constexpr Eigen::Index crossRows = 512;
// The fewest columns, on both sides, of a product that goes to a tuned BLAS.
constexpr Eigen::Index blasColumns = 96;

// Doubles per block of the pairwise row products behind many weighted Grams of one set (a
// permutation block under the empirical variance; see weightedGrams), and the fewest rows per
// block; and bytes for the weighted Grams of a run of replicates, which bound how many of them
// one pass over the products serves (and, with pairRowsMin, how wide a set may be for this
// route).
constexpr Eigen::Index pairBudget = 32768;
constexpr Eigen::Index pairRowsMin = 16;
constexpr double pairGramBytes = 16e6;

// Cox score columns made a few at a time, row by row, so that their pass in time order reads
// one short row per observation (model_score.cpp: coxRows): at most coxWidth columns, and a buffer of
// at most coxRowsBytes.
constexpr Eigen::Index coxWidth = 8;
constexpr double coxRowsBytes = 64e6;
// Rows per tile of the copies between columns and rows; and the fewest rows for which the
// columns are made this way (below, a column pass stays in cache and the copies cost more
// than they save).
constexpr Eigen::Index coxTile = 256;
constexpr Eigen::Index coxRowsMin = 262144;

// The observed run forms the variance of all used columns at once, and reads each set's V from
// it, when the sets' own Gram matrices would hold more than unionShare times its entries (sets
// that share many columns), there are at least unionMin used columns, and it fits unionBytes.
// It is formed in tiles of unionTile columns. Its products run only about 1.15 times faster
// per multiply-add than the sets' gathered rank updates (measured at n = 5000 on 2000 pathway
// sets), so it has to save work outright.
constexpr double unionShare = 1.0;
constexpr Eigen::Index unionMin = 64;
constexpr double unionBytes = 256e6;
constexpr Eigen::Index unionTile = 256;

inline bool unionPays(double setEntries, Eigen::Index used) {
  const double u = static_cast<double>(used);
  return used >= unionMin && 8.0 * u * u <= unionBytes && setEntries > unionShare * u * (u + 1) / 2;
}

// The per-set solve (solve_setsolve.cpp). A full-rank set is solved by a Cholesky factor only while
// its smallest eigenvalue exceeds choleskyFloor * (the largest), so that the factor's rounding
// stays that of the eigen path; a rank-deficient one is deflated when at most deflateShare of its
// directions are dropped.
constexpr double choleskyFloor = 1e-8;
constexpr double deflateShare = 0.25;

// A Cholesky factor certifies full rank without eigenvalues when 1 / trace(V^-1) exceeds twice
// the cut-off plus certifyNoise m eps trace(V), a bound on the eigen-solver's rounding.
constexpr double certifyNoise = 16.0;

// The dual's rank guard: the eigenvalues of the m x m variance and of A A' differ by the rounding
// of forming either (n or m terms per entry, at most (n + m) eps trace together) and of the
// m x m eigen-solver (certifyNoise m eps trace), so within dualGuard (n + m) eps trace(V), with
// dualGuard above certifyNoise + 1; an eigenvalue that close to the cut-off sends the set to the
// primal route.
constexpr double dualGuard = 20.0;

// Columns per gathered panel of a set's n x n dual Gram matrix.
constexpr Eigen::Index dualPanel = 256;

// Cost, in multiply-adds, of W and rank of an m-column set over n observations: forming the
// m x m Gram matrix and decomposing it (primal), or forming the n x n one, A A', and decomposing
// that (dual). A decomposition costs eigenWeight k^3 for a k x k matrix; a rank-deficient one,
// which m > n forces on the primal, costs about twice that (the eigenvectors or the deflation).
constexpr double eigenWeight = 2.0;

inline double primalCost(double n, double m) {
  return n * m * m / 2 + eigenWeight * (m > n ? 2.0 : 1.0) * m * m * m;
}

inline double dualCost(double n, double m) {
  return m * n * n / 2 + 2.0 * eigenWeight * n * n * n + 2.0 * n * m;
}

inline bool dualPays(Eigen::Index n, Eigen::Index m) {
  return dualCost(static_cast<double>(n), static_cast<double>(m)) <
         primalCost(static_cast<double>(n), static_cast<double>(m));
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

// From heededSide rows up a set's factorizations (the Cholesky and LDL' factors, the
// eigen-decompositions) run as heeded copies of Eigen's own (solve_setsolve.h), and its large products
// by panels of heededPanel columns, so that a user interrupt is heard between their steps; below
// that they are quick whatever they hold and Eigen runs them whole.
constexpr Eigen::Index heededSide = 256;
constexpr Eigen::Index heededPanel = 128;

}  // namespace quorvin

#endif
