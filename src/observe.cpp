/*
 * Computes the observed statistic of each marker set for a call from R. The arguments are
 * converted and the ScoreModel is formed once, before the loop; observeLoop then works through the
 * set indices with a callback that checks the set's memory need, makes its columns and passes them
 * to setStatistic. The callbacks share the inputs and the model, which they only read, while each
 * makes its own blocks.
 */
#include "observe.h"

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "score.h"

namespace quorvin {

namespace {

// Refuses, before anything is allocated, a set whose blocks and eigen-problem would need more
// than the machine's memory, rather than letting the system start swapping or kill R.
void checkSetSize(Eigen::Index n, Eigen::Index m) {
  const double pages = static_cast<double>(sysconf(_SC_PHYS_PAGES));
  const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  // sysconf returns -1 for a value it cannot give; the set is then let through unchecked.
  if (pages <= 0 || pageSize <= 0) return;
  const double md = static_cast<double>(m);
  // Eight bytes per double, for four m x m and three n x m blocks: n = 1000 and m = 10000 give 8 *
  // (4e8 + 3e7) = 3.44e9 bytes. Working in double keeps m * m from overflowing an integer.
  const double needed = 8.0 * (4.0 * md * md + 3.0 * static_cast<double>(n) * md);
  const double memory = pages * pageSize;
  if (needed > memory) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer,
                  "a set of %lld columns needs about %.3g GB, more than the %.3g GB of memory "
                  "here",
                  static_cast<long long>(m), needed / 1e9, memory / 1e9);
    throw SetFailure(buffer);
  }
}

}  // namespace

SEXP observeSets(SEXP token, SEXP outcomeS, SEXP statusS, SEXP markersS, SEXP covariatesS,
                 SEXP setsS, SEXP modelS, SEXP varianceS, SEXP toleranceS, SEXP diagnosticsS,
                 SEXP threadsS) {
  const std::string model = asString(modelS);
  const std::string variance = asString(varianceS);
  const double tolerance = asDouble(toleranceS);
  const bool diagnostics = asFlag(diagnosticsS);
  const int threads = usableThreads(asCount(threadsS, "threads", 1));
  const BatchInputs in(outcomeS, statusS, markersS, covariatesS, model, variance);
  const Shield setList(asList(setsS, R_BaseNamespace, token));
  const std::vector<Eigen::ArrayXi> sets = readSets(setList, in.G.cols());

  const ScoreModel scores = scoreModel(in.y, in.status, in.X, model);
  const bool asymptotic = variance != "empirical";
  const Columns out = observeLoop(
      token, static_cast<Eigen::Index>(sets.size()), threads, diagnostics, true,
      [&](Eigen::Index k) {
        const Eigen::ArrayXi& idx = sets[k];
        checkSetSize(in.y.size(), idx.size());
        // The blocks below hold just this set's columns, so setStatistic addresses them by
        // position in the set, not by the marker indices in idx.
        const Eigen::ArrayXi all = allColumns(idx.size());
        if (asymptotic) {
          // U_S = diag(e) R_S, and V reads the centred markers R_S.
          const Eigen::MatrixXd R = residualBlock(scores, in.G, idx);
          // A copy, since weighting R in place would change the columns that V is built from.
          Eigen::MatrixXd U = R;
          for (Eigen::Index j = 0; j < U.cols(); ++j) U.col(j).array() *= scores.e.array();
          return setStatistic(asymptoticSource(R, in.y), all, columnSums(U), tolerance,
                              diagnostics);
        }
        const Eigen::MatrixXd U = scoreBlock(scores, in.G, idx);
        return setStatistic(VarianceSource(U), all, columnSums(U), tolerance, diagnostics);
      });
  return resultList(out, diagnostics, token);
}

}  // namespace quorvin
