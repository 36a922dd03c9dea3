/*
 * Computes per-column summaries of selected marker columns and hands selected columns back to R as
 * a matrix. Both entry points check the 1-based column numbers first, because Markers::column does
 * not. markerStats lets each task read one column into its own buffer and store its result in its
 * own slot; only after that loop is the R list built, through hostCall.
 */
#include "markerstats.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "binding.h"
#include "markers.h"
#include "parallel.h"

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

// Two passes, since the distance from low and high can be counted only once both are known. For
// values 0, 0, 1, 2 with groups 1, 0, 1, 0 the counts become 1, 1, 2, 1. A column without finite
// values keeps NA for mean, low and high, and zero counts.
ColumnStats columnStats(const double* g, Eigen::Index n, const double* group) {
  ColumnStats out;
  double sum = 0.0;
  int finite = 0;
  // Starting from opposite infinities lets the first finite value set both bounds.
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
      // Only exactly 1 counts as inside; any other value, NaN included, falls outside.
      const int side = group[i] == 1.0 ? 0 : 1;
      out.counts[side] += v != low;
      out.counts[2 + side] += v != high;
    }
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
  std::vector<ColumnStats> stats(static_cast<std::size_t>(K));
  Pace pace;
  forEach(token, K, threads, pace, [&](Eigen::Index k) {
    Eigen::VectorXd g(G.rows());
    // Values arrive as column() gives them, so where finite fill values are set, missing entries
    // count as finite and enter the mean.
    G.column(columns[k] - 1, g.data());
    stats[static_cast<std::size_t>(k)] = columnStats(g.data(), G.rows(), group);
  });

  return hostCall(token, [&]() -> SEXP {
    // The order must match the cases of the switch below and the layout of counts, where column c
    // takes entry c - 5. Without a group only the first five are made.
    const char* names[] = {"missing", "infinite", "mean",    "low",     "high",
                           "low_in",  "low_out",  "high_in", "high_out"};
    const int ncol = grouped ? 9 : 5;
    SEXP list = PROTECT(Rf_allocVector(VECSXP, ncol));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, ncol));
    for (int c = 0; c < ncol; ++c) {
      SET_STRING_ELT(labels, c, Rf_mkChar(names[c]));
      const bool real = c >= 2 && c <= 4;
      SEXP column = Rf_allocVector(real ? REALSXP : INTSXP, K);
      // Stored in the protected list at once, before another allocation could let R collect the
      // new vector.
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

// Reads the columns one after another straight into the result, without an intermediate copy.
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
  // R stores matrices by column, so result column k starts k * n doubles in.
  for (Eigen::Index k = 0; k < m; ++k) G.column(columns[k] - 1, REAL(out) + k * n);
  return out;
}

}  // namespace quorvin
