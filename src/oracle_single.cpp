// TEST ORACLE, not on any road of quorvin(): see oracle_single.h.
#include "oracle_single.h"

#include <string>

#include "base_arguments.h"
#include "model_factory.h"
#include "model_score.h"
#include "resample_draws.h"
#include "route_observe.h"
#include "solve_setstat.h"

namespace quorvin {

SEXP scoreSets(SEXP token, SEXP outcomeS, SEXP statusS, SEXP markersS, SEXP covariatesS, SEXP setsS,
               SEXP replicateS, SEXP modelS, SEXP varianceS, SEXP resamplingS, SEXP diagnosticsS,
               SEXP toleranceS) {
  const std::string model = asString(modelS);
  const std::string variance = asString(varianceS);
  const std::string resampling = asString(resamplingS);
  const double tolerance = asDouble(toleranceS);
  const bool replicate = asFlag(replicateS);
  const bool diagnostics = asFlag(diagnosticsS);
  const Inputs in = readInputs(outcomeS, statusS, markersS, covariatesS, model, variance);

  const int n = static_cast<int>(in.y.size());
  const bool monteCarlo = replicate && resampling == "monte carlo";

  Pace pace;
  const Heed heed(token, pace);
  Eigen::MatrixXd U;
  if (replicate && !monteCarlo) {
    Eigen::ArrayXi perm;
    {
      const RngScope scope(token);
      perm = randomPermutation(n);
    }
    U = getU(applyPermutation(perm, in.y), applyPermutation(perm, in.status), in.G, in.X, model,
             &heed);
  } else {
    U = getU(in.y, in.status, in.G, in.X, model, &heed);
  }

  const Shield z(drawMultipliers(n, token));
  const VecView weights(REAL(z), n);

  const Shield sets(asList(setsS, R_GlobalEnv, token));
  VarianceSource source = varianceSource(U, in.G, in.y, variance != "empirical");
  source.heed = &heed;
  // Sets share columns, so each column of U is summed once for the whole call.
  const Eigen::VectorXd sums = monteCarlo ? Eigen::VectorXd() : columnSums(U);

  // One thread, so that each set element is read (and refused) when the loop reaches it, and
  // a failure ends the call.
  const Columns out =
      observeLoop(token, pace, Rf_xlength(sets), 1, diagnostics, false, [&](Eigen::Index k) {
        const Eigen::ArrayXi idx = setIndices(VECTOR_ELT(sets, k), static_cast<int>(k), in.G.cols());
        const Eigen::VectorXd s = monteCarlo ? weightedSumCols(U, idx, weights) : subvector(sums, idx);
        return setStatistic(source, idx, s, tolerance, diagnostics);
      });
  const Shield columns(resultList(out, diagnostics, token));
  return asDataFrame(columns, token);
}

}  // namespace quorvin
