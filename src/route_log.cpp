/*
 * Holds and exports the record of a run's routes. resize() must come before any per-set entry is
 * written by index, and withRoutes() turns the filled log into an R list beside the routine's
 * value. Undecided entries stay null or NA_REAL until export, where they become R's NA.
 */
#include "route_log.h"

#include <cmath>
#include <cstddef>
#include <initializer_list>

namespace quorvin {

// Entries from an earlier use are overwritten too; the per-run numbers keep their values.
void RouteLog::resize(Eigen::Index K) {
  const std::size_t size = static_cast<std::size_t>(K);
  for (std::vector<const char*>* names : {&columns, &variance, &solve, &route}) {
    names->assign(size, nullptr);
  }
  for (std::vector<double>* numbers : {&kept, &pairRows, &pairGroup}) {
    numbers->assign(size, NA_REAL);
  }
}

void RouteLog::joinTwoLevels(bool all) {
  // NA counts as true, so the first block sets the flag and later ones can only keep or clear it:
  // NA joined with true gives 1, then false gives 0, and a later true leaves 0.
  twoLevels = (ISNA(twoLevels) || twoLevels != 0.0) && all ? 1.0 : 0.0;
}

namespace {

SEXP names(const std::vector<const char*>& entries) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(entries.size())));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    SET_STRING_ELT(out, static_cast<R_xlen_t>(k),
                   entries[k] == nullptr ? NA_STRING : Rf_mkChar(entries[k]));
  }
  UNPROTECT(1);
  return out;
}

SEXP numbers(const std::vector<double>& entries, bool flag) {
  SEXP out = PROTECT(Rf_allocVector(flag ? LGLSXP : REALSXP,
                                    static_cast<R_xlen_t>(entries.size())));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (flag) {
      // NA is tested first because NA_REAL != 0.0 holds and would export as TRUE.
      LOGICAL(out)[k] = ISNA(entries[k]) ? NA_LOGICAL : entries[k] != 0.0;
    } else {
      REAL(out)[k] = entries[k];
    }
  }
  UNPROTECT(1);
  return out;
}

SEXP number(double value, bool flag) { return numbers(std::vector<double>{value}, flag); }

}  // namespace

SEXP withRoutes(SEXP value, const RouteLog& log, SEXP token) {
  return hostCall(token, [&]() -> SEXP {
    // Rf_mkNamed reads the names up to the empty one.
    const char* labels[] = {"columns",    "variance",   "solve",         "route",
                            "kept",       "pair_rows",  "pair_group",    "block_width",
                            "panel_columns", "panel_tile", "ahead",      "two_levels", ""};
    SEXP routes = PROTECT(Rf_mkNamed(VECSXP, labels));
    // Slots are filled by position, so this order must match labels. Each helper returns an
    // unprotected vector, stored before the next allocation.
    SET_VECTOR_ELT(routes, 0, names(log.columns));
    SET_VECTOR_ELT(routes, 1, names(log.variance));
    SET_VECTOR_ELT(routes, 2, names(log.solve));
    SET_VECTOR_ELT(routes, 3, names(log.route));
    SET_VECTOR_ELT(routes, 4, numbers(log.kept, true));
    SET_VECTOR_ELT(routes, 5, numbers(log.pairRows, false));
    SET_VECTOR_ELT(routes, 6, numbers(log.pairGroup, false));
    SET_VECTOR_ELT(routes, 7, number(log.blockWidth, false));
    SET_VECTOR_ELT(routes, 8, number(log.panelColumns, false));
    SET_VECTOR_ELT(routes, 9, number(log.panelTile, false));
    SET_VECTOR_ELT(routes, 10, number(log.ahead, true));
    SET_VECTOR_ELT(routes, 11, number(log.twoLevels, true));
    const char* parts[] = {"value", "routes", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, parts));
    // The caller must keep value protected, since the allocations above run before out refers to
    // it.
    SET_VECTOR_ELT(out, 0, value);
    SET_VECTOR_ELT(out, 1, routes);
    UNPROTECT(2);
    return out;
  });
}

}  // namespace quorvin
