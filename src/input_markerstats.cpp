#include "input_markerstats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "base_parallel.h"
#include "base_arguments.h"
#include "input_markers.h"

namespace quorvin {

namespace {

struct ColumnStats {
  int missing = 0;
  int infinite = 0;
  double mean = NA_REAL;
  double low = NA_REAL;
  double high = NA_REAL;
  int counts[4] = {0, 0, 0, 0};  // away from low inside, outside; from high inside, outside
};

// How the rows fall into the group of the carrier counts of integer columns. A group that holds
// every row (the check of the marker values asks for that) needs no look at it row by row.
enum class Grouping { none, allInside, rows };

Grouping grouping(const double* group, Eigen::Index n) {
  if (group == nullptr) return Grouping::none;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (group[i] != 1.0) return Grouping::rows;
  }
  return Grouping::allInside;
}

ColumnStats columnStats(const double* g, Eigen::Index n, const double* group) {
  ColumnStats out;
  double sum = 0.0;
  int finite = 0;
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double v = g[i];
    if (std::isnan(v)) {
      ++out.missing;
    } else if (std::isinf(v)) {
      ++out.infinite;
    } else {
      sum += v;
      ++finite;
      if (v < low) low = v;
      if (v > high) high = v;
    }
  }
  if (finite == 0) return out;
  out.mean = sum / finite;
  out.low = low;
  out.high = high;
  if (group != nullptr) {
    for (Eigen::Index i = 0; i < n; ++i) {
      const double v = g[i];
      if (!std::isfinite(v)) continue;
      const int side = group[i] == 1.0 ? 0 : 1;
      out.counts[side] += v != low;
      out.counts[2 + side] += v != high;
    }
  }
  return out;
}

// The same facts of a column of R integers, read where they lie. They hold no infinite value
// and mark a missing one by NA_INTEGER, the smallest int, which no stored value can equal. The
// loops carry no branch, and only integer sums, minima and maxima, which no order of the rows
// can change, so that they run on vectors. SSE2, which R's default flags build for, has no
// 32-bit minimum or maximum and no 64-bit widening, so the steps are kept few and 32 bits wide.
ColumnStats integerStats(const int* g, Eigen::Index n, const double* group, Grouping split) {
  // R keeps NA_INTEGER in a global, which would be read again on every row and keep the loops
  // off vectors.
  const int na = NA_INTEGER;
  int missing = 0;
  // The minimum of v - 1 in unsigned arithmetic, where NA_INTEGER turns into the largest int.
  int lowBelow = std::numeric_limits<int>::max();
  int high = std::numeric_limits<int>::min();
  // The sum modulo 2^32, missing values included.
  std::uint32_t wrapped = 0;
#ifdef _OPENMP
#pragma omp simd reduction(+ : missing, wrapped) reduction(min : lowBelow) reduction(max : high)
#endif
  for (Eigen::Index i = 0; i < n; ++i) {
    const int x = g[i];
    const std::uint32_t v = static_cast<std::uint32_t>(x);
    missing += x == na;
    lowBelow = std::min(lowBelow, static_cast<int>(v - 1u));
    high = std::max(high, x);
    wrapped += v;
  }
  ColumnStats out;
  out.missing = missing;
  const int finite = static_cast<int>(n) - missing;
  if (finite == 0) return out;
  const int low = lowBelow + 1;
  // The sum of the values is known modulo 2^32 and lies within finite * largest of 0: when that
  // fits in an int, it is the sum, and equal to the double sum in row order that the other
  // storages take. Otherwise that sum is taken here too.
  const double largest = std::max(std::fabs(static_cast<double>(low)),
                                  std::fabs(static_cast<double>(high)));
  double total = 0.0;
  if (largest * finite <= std::numeric_limits<int>::max()) {
    wrapped -= static_cast<std::uint32_t>(missing) * static_cast<std::uint32_t>(NA_INTEGER);
    total = static_cast<int>(wrapped);
  } else {
    for (Eigen::Index i = 0; i < n; ++i) {
      if (g[i] != na) total += g[i];
    }
  }
  out.mean = total / finite;
  out.low = low;
  out.high = high;
  if (split == Grouping::allInside) {
    int atLow = 0;
    int atHigh = 0;
#ifdef _OPENMP
#pragma omp simd reduction(+ : atLow, atHigh)
#endif
    for (Eigen::Index i = 0; i < n; ++i) {
      atLow += g[i] == low;
      atHigh += g[i] == high;
    }
    out.counts[0] = finite - atLow;
    out.counts[2] = finite - atHigh;
  } else if (split == Grouping::rows) {
    int lowIn = 0;
    int lowOut = 0;
    int highIn = 0;
    int highOut = 0;
#ifdef _OPENMP
#pragma omp simd reduction(+ : lowIn, lowOut, highIn, highOut)
#endif
    for (Eigen::Index i = 0; i < n; ++i) {
      const int v = g[i];
      const int present = v != na;
      const int inside = group[i] == 1.0;
      const int offLow = present & (v != low);
      const int offHigh = present & (v != high);
      lowIn += offLow & inside;
      lowOut += offLow & !inside;
      highIn += offHigh & inside;
      highOut += offHigh & !inside;
    }
    out.counts[0] = lowIn;
    out.counts[1] = lowOut;
    out.counts[2] = highIn;
    out.counts[3] = highOut;
  }
  return out;
}

}  // namespace

SEXP markerStats(SEXP token, SEXP markersS, SEXP columnsS, SEXP groupS, SEXP threadsS) {
  const Markers G(markersS);
  const IntView columns = integerView(columnsS);
  const int threads = usableThreads(asCount(threadsS, "threads", 1));
  const bool grouped = groupS != R_NilValue;
  if (grouped && (TYPEOF(groupS) != REALSXP || Rf_xlength(groupS) != G.rows())) {
    throw std::invalid_argument("group must be one double per row of markers");
  }
  const double* group = grouped ? REAL(groupS) : nullptr;
  const Eigen::Index K = columns.size();
  for (Eigen::Index k = 0; k < K; ++k) {
    if (columns[k] == NA_INTEGER || columns[k] < 1 || columns[k] > G.cols()) {
      throw std::invalid_argument("columns must lie in 1 .. ncol(markers)");
    }
  }
  const Grouping split = grouping(group, G.rows());
  std::vector<ColumnStats> stats(static_cast<std::size_t>(K));
  Pace pace;
  forEach(token, K, threads, pace, [&](Eigen::Index k) {
    const Eigen::Index j = columns[k] - 1;
    ColumnStats& out = stats[static_cast<std::size_t>(k)];
    if (const int* stored = G.storedIntegers(j)) {
      out = integerStats(stored, G.rows(), group, split);
    } else if (const double* stored = G.storedDoubles(j)) {
      out = columnStats(stored, G.rows(), group);
    } else if (G.readsIntegers()) {
      std::vector<int> g(static_cast<std::size_t>(G.rows()));
      G.integers(j, g.data());
      out = integerStats(g.data(), G.rows(), group, split);
    } else {
      Eigen::VectorXd g(G.rows());
      G.column(j, g.data());
      out = columnStats(g.data(), G.rows(), group);
    }
  });

  return hostCall(token, [&]() -> SEXP {
    const char* names[] = {"missing", "infinite", "mean",    "low",     "high",
                           "low_in",  "low_out",  "high_in", "high_out"};
    const int ncol = grouped ? 9 : 5;
    SEXP list = PROTECT(Rf_allocVector(VECSXP, ncol));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, ncol));
    for (int c = 0; c < ncol; ++c) {
      SET_STRING_ELT(labels, c, Rf_mkChar(names[c]));
      const bool real = c >= 2 && c <= 4;
      SEXP column = Rf_allocVector(real ? REALSXP : INTSXP, K);
      SET_VECTOR_ELT(list, c, column);
      for (Eigen::Index k = 0; k < K; ++k) {
        const ColumnStats& s = stats[static_cast<std::size_t>(k)];
        switch (c) {
          case 0: INTEGER(column)[k] = s.missing; break;
          case 1: INTEGER(column)[k] = s.infinite; break;
          case 2: REAL(column)[k] = s.mean; break;
          case 3: REAL(column)[k] = s.low; break;
          case 4: REAL(column)[k] = s.high; break;
          default: INTEGER(column)[k] = s.counts[c - 5]; break;
        }
      }
    }
    Rf_setAttrib(list, R_NamesSymbol, labels);
    UNPROTECT(2);
    return list;
  });
}

SEXP markerColumns(SEXP token, SEXP markersS, SEXP columnsS) {
  const Markers G(markersS);
  const IntView columns = integerView(columnsS);
  for (Eigen::Index k = 0; k < columns.size(); ++k) {
    if (columns[k] == NA_INTEGER || columns[k] < 1 || columns[k] > G.cols()) {
      throw std::invalid_argument("columns must lie in 1 .. ncol(markers)");
    }
  }
  const Eigen::Index n = G.rows();
  const Eigen::Index m = columns.size();
  const Shield out(hostCall(token, [n, m] {
    return Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(m));
  }));
  for (Eigen::Index k = 0; k < m; ++k) G.column(columns[k] - 1, REAL(out) + k * n);
  return out;
}

}  // namespace quorvin
