#include "resample_replicates.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_factory.h"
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

namespace {

// Refuses, before anything is read, a method of replicates that a null fit's kind has none of.
void checkFittedMethod(const ModelDescription& model, const ReplicateOptions& options) {
  const std::string& resampling = options.resampling;
  const bool empirical = options.variance == "empirical";
  if (!empirical && options.variance != "model") {
    throw std::invalid_argument("variance must be \"empirical\" or \"model\"");
  }
  const bool linear = model.kind == ModelKind::linear;
  const bool valid = resampling == "monte carlo" ||
                     (linear &&
                      (resampling == "permutation" || resampling == "bootstrap" ||
                       resampling == "bootstrap refit" || resampling == "bootstrap first order")) ||
                     (!linear && resampling == "permutation");
  if (!valid) {
    throw std::invalid_argument("resampling \"" + resampling + "\" has no method for kind \"" +
                                model.name + "\"");
  }
  if (linear && resampling == "permutation" && empirical) {
    throw std::invalid_argument("residual permutations need variance \"model\"");
  }
}

// The plain kind's methods: Monte Carlo multipliers of its score model, residual permutations
// and bootstraps of the outcome, or (time, status) permutations under Cox.
void plainReplicates(const Run& run, const ModelDescription& model, const ModelData& data,
                     const CallModel* made, const ReplicateOptions& options) {
  const BatchInputs& in = data.inputs();
  RouteLog* log = run.log;
  if (made != nullptr) {
    if (log != nullptr) log->route.assign(log->route.size(), "multipliers");
    monteCarlo(run, *made->columns, in.G);
  } else if (scoreBranch(model.plainModel, in.X.rows()) == Branch::cox) {
    if (log != nullptr) log->route.assign(log->route.size(), "cox");
    coxReplicates(run, in, model.plainModel);
  } else {
    residualReplicates(run, in, model.plainModel, options.variance != "empirical");
  }
}

// A null fit's methods (see replicateSets).
void fittedReplicates(const Run& run, const CallModel& fitted, const Markers& markers,
                      const ReplicateOptions& options) {
  const std::string& resampling = options.resampling;
  const bool empirical = options.variance == "empirical";
  const auto route = [&](const char* name) {
    if (run.log != nullptr) run.log->route.assign(run.log->route.size(), name);
  };
  const ColumnModel& columns = *fitted.columns;
  if (resampling == "monte carlo") {
    route("multipliers");
    monteCarlo(run, columns, markers);
  } else if (resampling == "bootstrap refit" ||
             (resampling == "bootstrap" &&
              static_cast<double>(markers.rows()) <
                  refitRowsPerColumn * static_cast<double>(fitted.linear->X.cols()))) {
    route("bootstrap refit");
    refitBootstrap(run, markers, *fitted.linear, empirical);
  } else if (resampling == "bootstrap" || resampling == "bootstrap first order") {
    route("bootstrap");
    bootstrapReplicates(run, markers, *fitted.linear, empirical);
  } else if (fitted.linear) {
    route("fixed");
    freedmanLaneReplicates(withWeight(run, columns.meanRowWeight()), *fitted.linear,
                           static_cast<const LinearFitModel&>(columns), markers);
  } else {
    route("cox");
    coxModelPermutations(run, markers, *fitted.cox, empirical);
  }
}

}  // namespace

SEXP replicateSets(SEXP token, SEXP modelS, SEXP markersS, SEXP setsS, SEXP varianceS,
                   SEXP resamplingS, SEXP toleranceS, SEXP replicatesS, SEXP threadsS,
                   bool unitFree, RouteLog* log, SEXP statesS) {
  const ModelDescription model = readModel(modelS);
  const ReplicateOptions options =
      readReplicateOptions(varianceS, resamplingS, toleranceS, replicatesS, threadsS, statesS);
  if (!model.plain()) checkFittedMethod(model, options);
  const ModelData data(model, markersS, options.variance);
  const Markers& markers = data.markers();
  const Shield setList(asList(setsS, R_BaseNamespace, token));
  const std::vector<ArrayXi> sets = readSets(setList, markers.cols());
  const int K = static_cast<int>(sets.size());
  if (log != nullptr) log->resize(K);
  Pace pace;
  const RunOutput output(token, statesS, options, K, pace);
  if (options.B == 0) return output.value();
  // The plain kind's permutations and bootstraps make their own models from the data.
  const bool modelled = !model.plain() || options.resampling == "monte carlo";
  const CallModel made = modelled ? makeModel(model, data, options.variance) : CallModel();
  if (model.kind == ModelKind::cox && options.resampling == "permutation" &&
      (made.cox->X.cols() > 0 || made.cox->strata.maxCoeff() > 0)) {
    throw std::invalid_argument("Cox permutations need a null model without covariates or strata");
  }

  const Heed heed(token, pace);
  // The sets' columns are made from the markers where a task needs them: nothing is gathered.
  Run run{sets, options.tolerance, options.threads, options.B, REAL(output.result), token, pace,
          ArrayXi(), {}, &heed, log};
  findUsed(run, markers.cols());
  const VectorXd squares = unitFree ? columnSquares(markers, run.used) : VectorXd();
  if (unitFree) run.squares = &squares;
  if (model.plain()) {
    plainReplicates(run, model, data, modelled ? &made : nullptr, options);
  } else {
    fittedReplicates(run, made, markers, options);
  }
  return output.value();
}

}  // namespace quorvin

