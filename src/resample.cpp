#include "resample.h"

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

int randWrapper(int n) {
  const double x = static_cast<double>(n) * unif_rand();
  return static_cast<int>(std::floor(x));
}

Eigen::ArrayXi randomPermutation(int n) {
  Eigen::ArrayXi perm(n);
  for (int i = 0; i < n; ++i) perm[i] = i;
  for (int i = 1; i < n; ++i) {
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
    const RngScope scope(token);
    for (int k = 0; k < n; ++k) out[k] = norm_rand();
  }
  return z;
}

}  // namespace quorvin
