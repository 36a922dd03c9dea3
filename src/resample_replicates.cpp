#include "resample_replicates.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "resample_draws.h"

#include "resample_run.h"

namespace quorvin {

using Eigen::ArrayXi;
using Eigen::Index;
using Eigen::VectorXd;
using namespace replicate;

namespace {

// The replicates of each piece: whole numbers from 0, one per state, of a sum an int holds.
std::vector<Index> readCounts(SEXP replicatesS, SEXP statesS) {
  const R_xlen_t m = TYPEOF(statesS) == VECSXP ? Rf_xlength(statesS) : 0;
  if (m == 0 || !Rf_isNumeric(replicatesS) || Rf_isFactor(replicatesS) ||
      Rf_xlength(replicatesS) != m) {
    throw std::invalid_argument(
        "replicates must hold one count per generator state in states (a non-empty list)");
  }
  std::vector<Index> counts;
  double total = 0.0;
  for (R_xlen_t j = 0; j < m; ++j) {
    const double c = TYPEOF(replicatesS) == INTSXP
                         ? (INTEGER(replicatesS)[j] == NA_INTEGER ? NA_REAL
                                                                   : INTEGER(replicatesS)[j])
                         : REAL(replicatesS)[j];
    if (!std::isfinite(c) || c < 0 || c != std::floor(c)) {
      throw std::invalid_argument("replicates must be whole numbers of 0 or more");
    }
    total += c;
    counts.push_back(static_cast<Index>(c));
  }
  if (total > 2147483647.0) throw std::invalid_argument("replicates sum to too many");
  return counts;
}

}  // namespace

ReplicateOptions readReplicateOptions(SEXP varianceS, SEXP resamplingS, SEXP toleranceS,
                                      SEXP replicatesS, SEXP threadsS, SEXP statesS) {
  ReplicateOptions out;
  out.variance = asString(varianceS);
  out.resampling = asString(resamplingS);
  out.tolerance = asDouble(toleranceS);
  if (statesS == R_NilValue) {
    out.B = asCount(replicatesS, "replicates", 0);
  } else {
    out.counts = readCounts(replicatesS, statesS);
    Index total = 0;
    for (const Index c : out.counts) total += c;
    out.B = static_cast<int>(total);
  }
  out.threads = usableThreads(asCount(threadsS, "threads", 1));
  return out;
}

namespace {

// What a replicate entry hands back: the K x B matrix of values and, for a run with states,
// its pieces (made before the first draw) with the states they leave; the value is the matrix,
// or with pieces list(values, states). The members are made and released in this order, which
// keeps R's protection stack in step.
struct RunOutput {
  RunOutput(SEXP token, SEXP states, const ReplicateOptions& options, int K, Pace& pace)
      : result(hostCall(token, [K, &options] { return Rf_allocMatrix(REALSXP, K, options.B); })),
        ends(states == R_NilValue
                 ? R_NilValue
                 : hostAlloc(token, VECSXP, static_cast<R_xlen_t>(options.counts.size()))) {
    if (states == R_NilValue) return;
    pieces = std::make_unique<StreamPieces>(token, states, options.counts, ends);
    pace.pieces = pieces.get();
  }

  SEXP value() const { return pieces ? pieces->result(result) : SEXP(result); }

  Shield result;
  Shield ends;
  std::unique_ptr<StreamPieces> pieces;
};

}  // namespace

SEXP replicateAdjusted(SEXP token, SEXP kindS, SEXP markersS, SEXP setsS, SEXP nullS,
                       SEXP varianceS, SEXP resamplingS, SEXP toleranceS, SEXP replicatesS,
                       SEXP threadsS, bool unitFree, RouteLog* log, SEXP statesS) {
  const std::string kind = asString(kindS);
  const ReplicateOptions options =
      readReplicateOptions(varianceS, resamplingS, toleranceS, replicatesS, threadsS, statesS);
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
                     (kind == "linear" &&
                      (resampling == "permutation" || resampling == "bootstrap" ||
                       resampling == "bootstrap refit" || resampling == "bootstrap first order")) ||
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
  if (log != nullptr) log->resize(K);
  Pace pace;
  const RunOutput output(token, statesS, options, K, pace);
  if (B == 0) return output.value();
  const FitModel fitted = fitModel(kind, nullS, markers, empirical);
  if (kind == "cox" && resampling == "permutation" &&
      (fitted.cox->X.cols() > 0 || fitted.cox->strata.maxCoeff() > 0)) {
    throw std::invalid_argument("Cox permutations need a null model without covariates or strata");
  }

  const Heed heed(token, pace);
  // The sets' columns are made from the markers where a task needs them: nothing is gathered.
  Run run{sets, options.tolerance, options.threads, B, REAL(output.result), token, pace,
          ArrayXi(), {}, &heed, log};
  findUsed(run, markers.cols());
  const VectorXd squares = unitFree ? columnSquares(markers, run.used) : VectorXd();
  if (unitFree) run.squares = &squares;
  const auto route = [&](const char* name) {
    if (log != nullptr) log->route.assign(log->route.size(), name);
  };
  const ColumnModel& model = *fitted.model;
  if (resampling == "monte carlo") {
    route("multipliers");
    monteCarlo(run, model, markers);
  } else if (resampling == "bootstrap refit" ||
             (resampling == "bootstrap" &&
              static_cast<double>(markers.rows()) <
                  refitRowsPerColumn * static_cast<double>(fitted.linear->X.cols()))) {
    route("bootstrap refit");
    refitBootstrap(run, markers, *fitted.linear, empirical);
  } else if (resampling == "bootstrap" || resampling == "bootstrap first order") {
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
  return output.value();
}

SEXP replicateSets(SEXP token, SEXP outcomeS, SEXP statusS, SEXP markersS, SEXP covariatesS,
                   SEXP setsS, SEXP modelS, SEXP varianceS, SEXP resamplingS, SEXP toleranceS,
                   SEXP replicatesS, SEXP threadsS, bool unitFree, RouteLog* log,
                   SEXP statesS) {
  const std::string model = asString(modelS);
  const ReplicateOptions options =
      readReplicateOptions(varianceS, resamplingS, toleranceS, replicatesS, threadsS, statesS);
  const std::string& variance = options.variance;
  const std::string& resampling = options.resampling;
  const double tolerance = options.tolerance;
  const int B = options.B;
  const int threads = options.threads;
  const BatchInputs in(outcomeS, statusS, markersS, covariatesS, model, variance);
  const Shield setList(asList(setsS, R_BaseNamespace, token));
  const std::vector<ArrayXi> sets = readSets(setList, in.G.cols());

  const int K = static_cast<int>(sets.size());
  if (log != nullptr) log->resize(K);
  Pace pace;
  const RunOutput output(token, statesS, options, K, pace);
  if (B == 0) return output.value();

  const Heed heed(token, pace);
  Run run{sets, tolerance, threads, B, REAL(output.result), token, pace, ArrayXi(), {}, &heed, log};
  findUsed(run, in.G.cols());
  const VectorXd squares = unitFree ? columnSquares(in.G, run.used) : VectorXd();
  if (unitFree) run.squares = &squares;
  const bool asymptotic = variance != "empirical";
  if (resampling == "monte carlo") {
    if (log != nullptr) log->route.assign(log->route.size(), "multipliers");
    const ScoreModel scores = scoreModel(in.y, in.status, in.X, model);
    monteCarlo(run, PlainModel(scores, in.y, asymptotic), in.G);
  } else if (scoreBranch(model, in.X.rows()) == Branch::cox) {
    if (log != nullptr) log->route.assign(log->route.size(), "cox");
    coxReplicates(run, in, model);
  } else {
    residualReplicates(run, in, model, asymptotic);
  }
  return output.value();
}

}  // namespace quorvin

