/*
 * Draws random numbers from R's generator for resampling, one matrix column per replicate. Each
 * block function opens one RngScope, fills the first count columns in order and leaves later
 * columns untouched. Within a column the order of draws is fixed, so a given generator state
 * reproduces the same replicates. Between columns the caller's Pace carries the time of the last
 * interrupt check from one call to the next.
 */
#include "resample.h"

#include <chrono>
#include <cmath>

#include <Rcpp.h>
#include <Rmath.h>

namespace quorvin {

RngScope::RngScope(SEXP token) {
  // Loading the state can fail (a damaged .Random.seed); that must reach us as an exception.
  hostCall(token, [] {
    Rcpp::internal::enterRNGScope();
    return R_NilValue;
  });
}

RngScope::~RngScope() { Rcpp::internal::exitRNGScope(); }

// unif_rand() lies strictly between 0 and 1, so the floor stays within 0 .. n - 1: n = 5 and a
// uniform of 0.73 give 3.65, hence 3.
int randWrapper(int n) {
  const double x = static_cast<double>(n) * unif_rand();
  return static_cast<int>(std::floor(x));
}

Eigen::ArrayXi randomPermutation(int n) {
  Eigen::ArrayXi perm(n);
  for (int i = 0; i < n; ++i) perm[i] = i;
  for (int i = 1; i < n; ++i) {
    // The uniform is used up even when j equals i, so the generator advances by the same amount
    // whatever the permutation.
    const int j = randWrapper(i + 1);
    if (j != i) std::swap(perm[i], perm[j]);
  }
  return perm;
}

Eigen::VectorXd applyPermutation(const Eigen::ArrayXi& perm, const ConstVec& v) {
  Eigen::VectorXd out(v.size());
  for (Eigen::Index i = 0; i < v.size(); ++i) out[perm[i]] = v[i];
  return out;
}

SEXP drawMultipliers(int n, SEXP token) {
  const Shield z(hostAlloc(token, REALSXP, n));
  double* out = REAL(z);
  {
    // The inner block saves the generator state while z is still protected, since that saving can
    // allocate.
    const RngScope scope(token);
    for (int k = 0; k < n; ++k) out[k] = norm_rand();
  }
  return z;
}

namespace {

// Lets R handle a user interrupt when the last check is more than 50 ms ago.
void heedInterrupt(SEXP token, Pace& pace) {
  const auto now = std::chrono::steady_clock::now();
  if (now - pace.lastCheck > std::chrono::milliseconds(50)) {
    checkInterrupt(token);
    // The clock is read again so that time spent in the check does not count towards the next 50
    // ms.
    pace.lastCheck = std::chrono::steady_clock::now();
  }
}

}  // namespace

void drawPermutations(const ConstVec& y, const ConstVec& status, Eigen::Index count,
                      Eigen::MatrixXd& Y, Eigen::MatrixXd* S, SEXP token, Pace& pace) {
  const int n = static_cast<int>(y.size());
  const RngScope scope(token);
  for (Eigen::Index b = 0; b < count; ++b) {
    const Eigen::ArrayXi perm = randomPermutation(n);
    for (int i = 0; i < n; ++i) Y(perm[i], b) = y[i];
    if (S != nullptr) {
      // The same permutation moves status, which keeps each outcome paired with its own status.
      for (int i = 0; i < n; ++i) (*S)(perm[i], b) = status[i];
    }
    // These n normals are discarded; they only move the generator past the multipliers a single
    // call would draw after its permutation.
    for (int i = 0; i < n; ++i) (void)norm_rand();
    heedInterrupt(token, pace);
  }
}

void drawShuffles(const ConstVec& v, Eigen::Index count, Eigen::MatrixXd& V, SEXP token,
                  Pace& pace) {
  const int n = static_cast<int>(v.size());
  const RngScope scope(token);
  for (Eigen::Index b = 0; b < count; ++b) {
    const Eigen::ArrayXi perm = randomPermutation(n);
    for (int i = 0; i < n; ++i) V(perm[i], b) = v[i];
    heedInterrupt(token, pace);
  }
}

void drawBernoulli(const ConstVec& probability, Eigen::Index count, Eigen::MatrixXd& Y,
                   SEXP token, Pace& pace) {
  const Eigen::Index n = probability.size();
  const RngScope scope(token);
  for (Eigen::Index b = 0; b < count; ++b) {
    // With the strict comparison, probability 0 always gives 0 and probability 1 always gives 1.
    for (Eigen::Index i = 0; i < n; ++i) Y(i, b) = unif_rand() < probability[i] ? 1.0 : 0.0;
    heedInterrupt(token, pace);
  }
}

void drawNormals(Eigen::Index n, Eigen::Index count, Eigen::MatrixXd& Z, SEXP token, Pace& pace) {
  const RngScope scope(token);
  for (Eigen::Index b = 0; b < count; ++b) {
    for (Eigen::Index i = 0; i < n; ++i) Z(i, b) = norm_rand();
    heedInterrupt(token, pace);
  }
}

void drawNormalColumn(Eigen::Index n, double* z, SEXP token, Pace& pace) {
  {
    // The scope closes before the interrupt check, so R's saved state already includes this
    // column.
    const RngScope scope(token);
    for (Eigen::Index i = 0; i < n; ++i) z[i] = norm_rand();
  }
  heedInterrupt(token, pace);
}

}  // namespace quorvin
