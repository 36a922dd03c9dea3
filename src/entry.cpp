/*
 * Scores each set of marker columns and hands the results to R as a data frame. scoreSets converts
 * and checks its arguments, builds one score matrix U for the whole call, then for each set forms
 * a variance V, its pseudo-inverse and a vector of column sums, and stores their quadratic form
 * and the rank. The shape checks come before any computation because the later steps take n from
 * the outcome alone. The result list is allocated inside hostCall, so an R error there still lets
 * the native vectors be destroyed.
 */
#include "entry.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert.h"
#include "resample.h"
#include "score.h"
#include "setstat.h"

namespace quorvin {

using Eigen::Index;

namespace {

// The casts make the arguments match %lld whatever integer type Index is, and snprintf cuts a text
// that would outgrow the buffer.
std::string mismatch(const char* what, Index got, Index n) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%s is %lld but length(outcome) is %lld", what,
                static_cast<long long>(got), static_cast<long long>(n));
  return buffer;
}

}  // namespace

void checkShapes(const VecView& y, const VecView& status, const MatView& G, const MatView& X,
                 const std::string& model, const std::string& variance) {
  const Index n = y.size();
  if (status.size() != n) throw std::invalid_argument(mismatch("length(status)", status.size(), n));
  if (G.rows() != n) throw std::invalid_argument(mismatch("nrow(markers)", G.rows(), n));
  // The row count of X matters only in the adjusted branch; in other branches a covariate matrix
  // of another height is accepted.
  if (scoreBranch(model, X.rows()) == Branch::adjusted && X.rows() != n) {
    throw std::invalid_argument(mismatch("nrow(covariates)", X.rows(), n));
  }
  // "empirical" passes with every model, "asymptotic" with "binomial" only, and any other text is
  // refused.
  if (variance != "empirical" && !(variance == "asymptotic" && model == "binomial")) {
    throw std::invalid_argument("variance \"" + variance + "\" has no formula for model \"" + model +
                                "\": use variance \"empirical\", or \"asymptotic\" with model \"binomial\"");
  }
}

SEXP resultTable(const std::vector<double>& W, const std::vector<int>& rank,
                 const std::vector<std::array<double, 5>>* diag, SEXP token) {
  const R_xlen_t K = static_cast<R_xlen_t>(W.size());
  // The body holds only references and plain values, since a jump out of it would skip
  // destructors.
  const Shield columns(hostCall(token, [&]() -> SEXP {
    const int ncol = diag != nullptr ? 7 : 2;
    static const char* names[] = {"W", "rank", "d0", "d1", "d2", "d3", "d4"};
    SEXP list = PROTECT(Rf_allocVector(VECSXP, ncol));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, ncol));
    for (int c = 0; c < ncol; ++c) {
      SET_STRING_ELT(labels, c, Rf_mkChar(names[c]));
      // The new column needs no PROTECT: it is stored in the protected list before anything else
      // is allocated.
      SEXP column = Rf_allocVector(c == 1 ? INTSXP : REALSXP, K);
      SET_VECTOR_ELT(list, c, column);
      for (R_xlen_t k = 0; k < K; ++k) {
        if (c == 0) {
          REAL(column)[k] = W[k];
        } else if (c == 1) {
          INTEGER(column)[k] = rank[k];
        } else {
          // Columns 2 to 6 (d0 to d4) read elements 0 to 4 of the k-th array.
          REAL(column)[k] = (*diag)[k][c - 2];
        }
      }
    }
    Rf_setAttrib(list, R_NamesSymbol, labels);
    UNPROTECT(2);
    return list;
  }));
  return asDataFrame(columns, token);
}

SEXP scoreSets(SEXP token, SEXP outcomeS, SEXP statusS, SEXP markersS, SEXP covariatesS, SEXP setsS,
               SEXP replicateS, SEXP modelS, SEXP varianceS, SEXP resamplingS, SEXP diagnosticsS,
               SEXP toleranceS) {
  const std::string model = asString(modelS);
  const std::string variance = asString(varianceS);
  const std::string resampling = asString(resamplingS);
  const double tolerance = asDouble(toleranceS);
  const bool replicate = asFlag(replicateS);
  const bool diagnostics = asFlag(diagnosticsS);
  const VecView y = vectorView(outcomeS);
  const VecView status = vectorView(statusS);
  const MatView G = matrixView(markersS);
  const MatView X = matrixView(covariatesS);
  checkShapes(y, status, G, X, model, variance);

  const int n = static_cast<int>(y.size());
  const bool monteCarlo = replicate && resampling == "monte carlo";

  Eigen::MatrixXd U;
  // One permutation shuffles y and status together, so each outcome keeps its status while its
  // link to the rows of G and X changes. Monte carlo replicates keep the order and weight the rows
  // of U instead.
  if (replicate && !monteCarlo) {
    const RngScope scope(token);
    const Eigen::ArrayXi perm = randomPermutation(n);
    U = getU(applyPermutation(perm, y), applyPermutation(perm, status), G, X, model);
  } else {
    U = getU(y, status, G, X, model);
  }

  // The multipliers are drawn on every call, though only the monte carlo sums read them. weights
  // looks into z's memory, so z has to stay protected through the loop.
  const Shield z(drawMultipliers(n, token));
  const VecView weights(REAL(z), n);

  const Shield sets(asList(setsS, token));
  const R_xlen_t K = Rf_xlength(sets);
  std::vector<double> W(static_cast<std::size_t>(K));
  std::vector<int> rank(static_cast<std::size_t>(K));
  std::vector<std::array<double, 5>> diag(diagnostics ? static_cast<std::size_t>(K) : 0);

  // After checkShapes, a variance other than "empirical" can only be "asymptotic" with a binomial
  // model, which is what the flag selects.
  const VarianceTerms terms = varianceTerms(y, G, variance != "empirical");
  // Sets share columns, so each column of U is summed once for the whole call.
  const Eigen::VectorXd sums = monteCarlo ? Eigen::VectorXd() : columnSums(U);

  auto lastCheck = std::chrono::steady_clock::now();
  for (R_xlen_t k = 0; k < K; ++k) {
    const Eigen::ArrayXi idx = setIndices(VECTOR_ELT(sets, k), static_cast<int>(k), G.cols());
    const Eigen::MatrixXd V = setVariance(U, G, idx, terms);
    const PseudoInverse pinv = pseudoInverse(V, tolerance);
    // V and s both follow the order of idx, which the quadratic form relies on.
    const Eigen::VectorXd s = monteCarlo ? weightedSumCols(U, idx, weights) : subvector(sums, idx);
    W[k] = quadraticForm(s, pinv.inverse);
    rank[k] = pinv.rank;
    if (diagnostics) diag[k] = pseudoInverseDiagnostics(V, pinv);

    const auto now = std::chrono::steady_clock::now();
    // Asking R about interrupts at most once per 50 ms keeps the cost low when sets are small; a
    // single long set is not interrupted here.
    if (now - lastCheck > std::chrono::milliseconds(50)) {
      checkInterrupt(token);
      lastCheck = now;
    }
  }
  return resultTable(W, rank, diagnostics ? &diag : nullptr, token);
}

}  // namespace quorvin
