// The routines R can call, their registration, and the error boundary: each wrapper hands its
// arguments to the native code, and a C++ failure becomes an R error only once every native
// object is gone.
#include <cstring>
#include <exception>
#include <initializer_list>

#include <R_ext/Rdynload.h>

#include "base_blocking.h"
#include "base_host.h"
#include "input_digest.h"
#include "input_files.h"
#include "input_markers.h"
#include "input_markerstats.h"
#include "input_tables.h"
#include "model_adjusted.h"
#include "oracle_single.h"
#include "resample_draws.h"
#include "resample_replicates.h"
#include "route_log.h"
#include "route_observe.h"
#include "route_spa.h"
#include "solve_crossprod.h"
#include "solve_spa.h"

namespace {

template <typename F>
SEXP boundary(F body) {
  // Made before any native object exists: if this allocation fails, nothing leaks.
  SEXP token = PROTECT(R_MakeUnwindCont());
  char message[8192];
  bool failed = false;
  bool jumped = false;
  SEXP result = R_NilValue;
  try {
    result = body(token);
  } catch (const quorvin::HostJump&) {
    jumped = true;
  } catch (const std::exception& e) {
    failed = true;
    std::strncpy(message, e.what(), sizeof message - 1);
    message[sizeof message - 1] = '\0';
  } catch (...) {
    failed = true;
    std::strcpy(message, "unknown C++ exception");
  }
  if (jumped) R_ContinueUnwind(token);
  if (failed) Rf_error("%s", message);
  UNPROTECT(1);
  return result;
}

// The arguments expanded (see expandAltrep) before any native object exists.
template <typename... Args>
void expandAll(Args... args) {
  (void)std::initializer_list<int>{(quorvin::expandAltrep(args), 0)...};
}

// The elements of a list (the pieces of a null fit; markers given as a list) expanded alike.
void expandElements(SEXP list) {
  if (TYPEOF(list) != VECSXP) return;
  for (R_xlen_t k = 0; k < Rf_xlength(list); ++k) quorvin::expandAltrep(VECTOR_ELT(list, k));
}

// Markers may come as a list (a file-backed matrix, or a matrix with rows and fill values).
void expandMarkers(SEXP markers) {
  quorvin::expandAltrep(markers);
  expandElements(markers);
}

// The elements of a score model's description (its pieces, and a null fit's pieces within
// them; see model_factory.h) expanded alike.
void expandModel(SEXP model) {
  if (TYPEOF(model) != VECSXP) return;
  for (R_xlen_t k = 0; k < Rf_xlength(model); ++k) {
    quorvin::expandAltrep(VECTOR_ELT(model, k));
    expandElements(VECTOR_ELT(model, k));
  }
}

// Whether an R flag is TRUE; anything else is refused.
bool isTrue(SEXP flag, const char* name) {
  if (TYPEOF(flag) != LGLSXP || Rf_xlength(flag) != 1 || LOGICAL(flag)[0] == NA_LOGICAL) {
    Rf_error("%s must be TRUE or FALSE", name);
  }
  return LOGICAL(flag)[0] == TRUE;
}

// The options of a job, list(unit_free, routes, pieces, reference): quorvin()'s unit-free rank
// rule (see unitFreeSolve) in place of the cut-off relative to each set's largest eigenvalue
// (the values of quorvinRcpp); for the tests, the route each set took beside the value, as
// list(value, routes) (route_log.h), so that a test aims at a route by its name; and, for the
// observe job, every set's score vector and variance beside W and rank, with the reference
// of each column from the row weights `reference` (see quorvin::PiecesRequest).
struct JobOptions {
  bool unitFree = false;
  bool routes = false;
  quorvin::PiecesRequest pieces;
};

JobOptions readJobOptions(SEXP options) {
  if (TYPEOF(options) != VECSXP) Rf_error("options must be a list");
  SEXP names = Rf_getAttrib(options, R_NamesSymbol);
  JobOptions out;
  for (R_xlen_t k = 0; names != R_NilValue && k < Rf_xlength(options); ++k) {
    const char* name = CHAR(STRING_ELT(names, k));
    if (std::strcmp(name, "unit_free") == 0) {
      out.unitFree = isTrue(VECTOR_ELT(options, k), "options$unit_free");
    } else if (std::strcmp(name, "routes") == 0) {
      out.routes = isTrue(VECTOR_ELT(options, k), "options$routes");
    } else if (std::strcmp(name, "pieces") == 0) {
      out.pieces.wanted = isTrue(VECTOR_ELT(options, k), "options$pieces");
    } else if (std::strcmp(name, "reference") == 0) {
      SEXP reference = VECTOR_ELT(options, k);
      if (reference != R_NilValue && TYPEOF(reference) != REALSXP) {
        Rf_error("options$reference must be NULL or a double vector");
      }
      out.pieces.reference = reference;
    } else {
      Rf_error("options has an element \"%s\" that no job reads", name);
    }
  }
  return out;
}

// The value of a job, or with options$routes list(value, routes).
template <typename Job>
SEXP withLog(SEXP token, const JobOptions& options, Job job) {
  if (!options.routes) return job(nullptr);
  quorvin::RouteLog log;
  const quorvin::Shield value(job(&log));
  return quorvin::withRoutes(value, log, token);
}

// A replicate job: `states` NULL, or the generator states of the pieces that `replicates`
// counts (see quorvin::replicateSets).
SEXP replicateJob(SEXP model, SEXP markers, SEXP sets, SEXP variance, SEXP resampling,
                  SEXP tolerance, SEXP replicates, SEXP threads, SEXP states, SEXP options) {
  const JobOptions job = readJobOptions(options);
  if (job.pieces.wanted) Rf_error("options$pieces is an option of the observe job only");
  expandModel(model);
  expandAll(variance, resampling, tolerance, replicates, threads);
  expandMarkers(markers);
  expandElements(states);
  return boundary([&](SEXP token) {
    return withLog(token, job, [&](quorvin::RouteLog* log) {
      return quorvin::replicateSets(token, model, markers, sets, variance, resampling, tolerance,
                                    replicates, threads, job.unitFree, log, states);
    });
  });
}

}  // namespace

extern "C" {

// Test oracle (see oracle_single.h): the package's R code never calls it.
SEXP quorvinRcpp(SEXP outcome, SEXP status, SEXP markers, SEXP covariates, SEXP sets,
                 SEXP replicate, SEXP model, SEXP variance, SEXP resampling, SEXP diagnostics,
                 SEXP tolerance) {
  expandAll(outcome, status, markers, covariates, replicate, model, variance, resampling,
            diagnostics, tolerance);
  return boundary([&](SEXP token) {
    return quorvin::scoreSets(token, outcome, status, markers, covariates, sets, replicate, model,
                              variance, resampling, diagnostics, tolerance);
  });
}

// One routine per job, each taking the score model as one list (model_factory.h: the plain
// models of quorvinRcpp, or a null model fitted in R) and the job's options (see JobOptions).

// Every set's observed statistic (see quorvin::observeSets).
SEXP quorvinObserve(SEXP model, SEXP markers, SEXP sets, SEXP variance, SEXP tolerance,
                    SEXP diagnostics, SEXP threads, SEXP options) {
  const JobOptions job = readJobOptions(options);
  expandModel(model);
  expandAll(variance, tolerance, diagnostics, threads, job.pieces.reference);
  expandMarkers(markers);
  return boundary([&](SEXP token) {
    return withLog(token, job, [&](quorvin::RouteLog* log) {
      return quorvin::observeSets(token, model, markers, sets, variance, tolerance, diagnostics,
                                  threads, job.unitFree, log, job.pieces);
    });
  });
}

// B replicates of every set from R's generator as it stands (see quorvin::replicateSets).
SEXP quorvinReplicates(SEXP model, SEXP markers, SEXP sets, SEXP variance, SEXP resampling,
                       SEXP tolerance, SEXP replicates, SEXP threads, SEXP options) {
  return replicateJob(model, markers, sets, variance, resampling, tolerance, replicates,
                      threads, R_NilValue, options);
}

// The same in pieces: `replicates` counts the replicates of each generator state in `states`.
SEXP quorvinReplicatePieces(SEXP model, SEXP markers, SEXP sets, SEXP variance,
                            SEXP resampling, SEXP tolerance, SEXP replicates, SEXP threads,
                            SEXP states, SEXP options) {
  if (states == R_NilValue) Rf_error("states must be a list of generator states");
  return replicateJob(model, markers, sets, variance, resampling, tolerance, replicates,
                      threads, states, options);
}

SEXP quorvinMarkerStats(SEXP markers, SEXP columns, SEXP group, SEXP threads) {
  expandAll(columns, group, threads);
  expandMarkers(markers);
  return boundary(
      [&](SEXP token) { return quorvin::markerStats(token, markers, columns, group, threads); });
}

SEXP quorvinMarkerColumns(SEXP markers, SEXP columns) {
  expandAll(columns);
  expandMarkers(markers);
  return boundary([&](SEXP token) { return quorvin::markerColumns(token, markers, columns); });
}

SEXP quorvinDigestMemory(SEXP x) {
  expandAll(x);
  return boundary([&](SEXP token) { return quorvin::digestMemory(token, x); });
}

SEXP quorvinDigestFile(SEXP path, SEXP offsets, SEXP lengths) {
  expandAll(path, offsets, lengths);
  return boundary(
      [&](SEXP token) { return quorvin::digestFile(token, path, offsets, lengths); });
}

// The boundaries of the blocked loops (see base_blocking.h), for tests that must cross them.
// Test hook: the multipliers of a block of Monte Carlo replicates, drawn as the replicate runs
// draw them.
SEXP quorvinMultipliers(SEXP n, SEXP count, SEXP threads) {
  expandAll(n, count, threads);
  return boundary([&](SEXP token) { return quorvin::multiplierBlock(token, n, count, threads); });
}

// The rows of a table of the summaries as gzip members (see quorvin::gzipRows).
SEXP quorvinGzipRows(SEXP columns, SEXP threads) {
  expandAll(threads);
  expandElements(columns);
  return boundary([&](SEXP token) { return quorvin::gzipRows(token, columns, threads); });
}

SEXP quorvinFileKind(SEXP path) { return quorvin::fileKind(path); }

SEXP quorvinCrc32Tail(SEXP bytes, SEXP from) { return quorvin::crc32Tail(bytes, from); }

SEXP quorvinSetBlas(SEXP tuned) {
  if (TYPEOF(tuned) != LGLSXP || Rf_xlength(tuned) != 1 || LOGICAL(tuned)[0] == NA_LOGICAL) {
    Rf_error("the BLAS choice must be TRUE or FALSE");
  }
  quorvin::setTunedBlas(LOGICAL(tuned)[0] != 0);
  return R_NilValue;
}

SEXP quorvinSpaBernoulliTail(SEXP values, SEXP counts, SEXP mu, SEXP t) {
  return quorvin::spaBernoulliTail(values, counts, mu, t);
}

SEXP quorvinSpaSets(SEXP markers, SEXP projection, SEXP residuals, SEXP mu, SEXP common,
                    SEXP sets, SEXP rankOne, SEXP tolerance, SEXP threads) {
  expandAll(markers, projection, residuals, mu, common, sets, rankOne, tolerance, threads);
  expandElements(sets);
  expandElements(projection);
  return boundary([&](SEXP token) {
    return quorvin::spaSets(token, markers, projection, residuals, mu, common, sets, rankOne,
                            tolerance, threads);
  });
}

SEXP quorvinLayout() {
  struct Entry {
    const char* name;
    double value;
  };
  const Entry entries[] = {
      {"chunk_width", static_cast<double>(quorvin::chunkWidth)},
      {"panel_width", static_cast<double>(quorvin::panelWidth)},
      {"block_bytes", quorvin::blockBytes},
      {"cache_bytes", quorvin::cacheBytes},
      {"gram_rows_min", static_cast<double>(quorvin::gramRowsMin)},
      {"gram_rows_max", static_cast<double>(quorvin::gramRowsMax)},
      {"gram_budget", static_cast<double>(quorvin::gramBudget)},
      {"score_cache_bytes", quorvin::scoreCacheBytes},
      {"column_table_bytes", quorvin::columnTableBytes},
      {"cholesky_floor", quorvin::choleskyFloor},
      {"deflate_share", quorvin::deflateShare},
      {"dual_guard", quorvin::dualGuard},
      {"eigen_weight", quorvin::eigenWeight},
      {"pair_budget", static_cast<double>(quorvin::pairBudget)},
      {"pair_rows_min", static_cast<double>(quorvin::pairRowsMin)},
      {"lecuyer_lanes", static_cast<double>(quorvin::lecuyerLanes)},
      {"lecuyer_lane_min", static_cast<double>(quorvin::lecuyerLaneMin)},
      {"refit_rows_per_column", quorvin::refitRowsPerColumn},
      {"cross_share_min", quorvin::crossShareMin},
      {"pair_gram_bytes", quorvin::pairGramBytes},
      {"cox_width", static_cast<double>(quorvin::coxWidth)},
      {"cox_rows_bytes", quorvin::coxRowsBytes},
      {"cox_tile", static_cast<double>(quorvin::coxTile)},
      {"cox_rows_min", static_cast<double>(quorvin::coxRowsMin)},
      {"heeded_side", static_cast<double>(quorvin::heededSide)},
      {"heeded_panel", static_cast<double>(quorvin::heededPanel)},
      {"union_share", quorvin::unionShare},
      {"union_min", static_cast<double>(quorvin::unionMin)},
      {"union_bytes", quorvin::unionBytes},
      {"union_tile", static_cast<double>(quorvin::unionTile)},
      {"panel_width_min", static_cast<double>(quorvin::panelWidthMin)},
      {"entrywise_panel", static_cast<double>(quorvin::entrywisePanel)},
      {"panel_bytes", quorvin::panelBytes},
      {"product_rows", static_cast<double>(quorvin::productRows)},
      {"group_bytes", quorvin::groupBytes},
      {"huge_pages_from", quorvin::hugePagesFrom},
      {"group_share", quorvin::groupShare},
      {"cross_rows", static_cast<double>(quorvin::crossRows)},
      {"vector_kernel", quorvin::vectorKernel() ? 1.0 : 0.0},
      {"blas_kernel", quorvin::blasKernel() ? 1.0 : 0.0},
      {"blas_columns", static_cast<double>(quorvin::blasColumns)},
      {"maps_files", quorvin::mapsFiles() ? 1.0 : 0.0},
      {"digest_buffer", static_cast<double>(quorvin::digestBuffer)},
  };
  const int count = sizeof entries / sizeof entries[0];
  SEXP out = PROTECT(Rf_allocVector(REALSXP, count));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, count));
  for (int k = 0; k < count; ++k) {
    REAL(out)[k] = entries[k].value;
    SET_STRING_ELT(labels, k, Rf_mkChar(entries[k].name));
  }
  Rf_setAttrib(out, R_NamesSymbol, labels);
  UNPROTECT(2);
  return out;
}

static const R_CallMethodDef callMethods[] = {
    // The one-call routine of oracle_single.h: a test oracle with a fixed contract, never called by
    // the package's R code.
    {"quorvinRcpp", reinterpret_cast<DL_FUNC>(&quorvinRcpp), 11},
    {"quorvinObserve", reinterpret_cast<DL_FUNC>(&quorvinObserve), 8},
    {"quorvinReplicates", reinterpret_cast<DL_FUNC>(&quorvinReplicates), 9},
    {"quorvinReplicatePieces", reinterpret_cast<DL_FUNC>(&quorvinReplicatePieces), 10},
    {"quorvinMarkerStats", reinterpret_cast<DL_FUNC>(&quorvinMarkerStats), 4},
    {"quorvinMarkerColumns", reinterpret_cast<DL_FUNC>(&quorvinMarkerColumns), 2},
    {"quorvinDigestMemory", reinterpret_cast<DL_FUNC>(&quorvinDigestMemory), 1},
    {"quorvinDigestFile", reinterpret_cast<DL_FUNC>(&quorvinDigestFile), 3},
    {"quorvinLayout", reinterpret_cast<DL_FUNC>(&quorvinLayout), 0},
    {"quorvinMultipliers", reinterpret_cast<DL_FUNC>(&quorvinMultipliers), 3},
    {"quorvinGzipRows", reinterpret_cast<DL_FUNC>(&quorvinGzipRows), 2},
    {"quorvinFileKind", reinterpret_cast<DL_FUNC>(&quorvinFileKind), 1},
    {"quorvinCrc32Tail", reinterpret_cast<DL_FUNC>(&quorvinCrc32Tail), 2},
    {"quorvinSetBlas", reinterpret_cast<DL_FUNC>(&quorvinSetBlas), 1},
    {"quorvinSpaBernoulliTail", reinterpret_cast<DL_FUNC>(&quorvinSpaBernoulliTail), 4},
    {"quorvinSpaSets", reinterpret_cast<DL_FUNC>(&quorvinSpaSets), 9},
    {nullptr, nullptr, 0}};

void R_init_Quorvin(DllInfo* dll) {
  quorvin::loadingProcess();
  R_registerRoutines(dll, nullptr, callMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
