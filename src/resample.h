// Resampling replicates: the outcome permutation, the normal multipliers, and R's generators.
#ifndef QUORVIN_RESAMPLE_H
#define QUORVIN_RESAMPLE_H

#include <Eigen/Dense>

#include "host.h"
#include "score.h"

namespace quorvin {

// Holds R's RNG scope (the generator state is loaded on entry and saved on exit) for the
// guard's lifetime, on every exit path.
class RngScope {
 public:
  explicit RngScope(SEXP token);
  ~RngScope();
  RngScope(const RngScope&) = delete;
  RngScope& operator=(const RngScope&) = delete;
};

// A uniform integer in 0 .. n - 1 from R's uniform generator.
int randWrapper(int n);

// Fisher-Yates shuffle of 0 .. n - 1 from the front: n - 1 uniform draws. Needs the RNG scope.
Eigen::ArrayXi randomPermutation(int n);

// r[perm[i]] = v[i].
Eigen::VectorXd applyPermutation(const Eigen::ArrayXi& perm, const ConstVec& v);

// A new R double vector of n standard normal draws, made in an RNG scope of its own. The
// caller protects the result.
SEXP drawMultipliers(int n, SEXP token);

}  // namespace quorvin

#endif
