#include "observe.h"

#include <string>
#include <vector>

#include "score.h"

namespace quorvin {

SEXP observeSets(SEXP token, SEXP outcomeS, SEXP statusS, SEXP markersS, SEXP covariatesS,
                 SEXP setsS, SEXP modelS, SEXP varianceS, SEXP toleranceS, SEXP diagnosticsS,
                 SEXP threadsS) {
  const std::string model = asString(modelS);
  const std::string variance = asString(varianceS);
  const double tolerance = asDouble(toleranceS);
  const bool diagnostics = asFlag(diagnosticsS);
  const int threads = usableThreads(asCount(threadsS, "threads", 1));
  const Inputs in = readInputs(outcomeS, statusS, markersS, covariatesS, model, variance);
  const Shield setList(asList(setsS, R_BaseNamespace, token));
  const std::vector<Eigen::ArrayXi> sets = readSets(setList, in.G.cols());

  const Eigen::MatrixXd U = getU(in.y, in.status, in.G, in.X, model);
  const Eigen::VectorXd sums = columnSums(U);
  const VarianceSource source = varianceSource(U, in.G, in.y, variance != "empirical");
  const Columns out = observeLoop(
      token, static_cast<Eigen::Index>(sets.size()), threads, source, tolerance, diagnostics,
      [&](Eigen::Index k) { return sets[k]; },
      [&](const Eigen::ArrayXi& idx) { return subvector(sums, idx); });
  return resultList(out, diagnostics, token);
}

}  // namespace quorvin
