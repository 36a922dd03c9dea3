#include "resample_draws.h"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <Rcpp.h>
#include <Rmath.h>

#include "bind_arguments.h"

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

namespace {

// Lets R handle a user interrupt when the last check is more than 50 ms ago.
void heedInterrupt(SEXP token, Pace& pace) {
  const auto now = std::chrono::steady_clock::now();
  if (now - pace.lastCheck > std::chrono::milliseconds(50)) {
    checkInterrupt(token);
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
      for (int i = 0; i < n; ++i) (*S)(perm[i], b) = status[i];
    }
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
  const std::vector<std::string> kinds = rngKinds(token);
  if (!kinds.empty() && kinds[0] == "Mersenne-Twister") {
    // The same uniforms without a call into R for each: 20,000 replicates at n = 5,000 drew
    // in two thirds of the time, a share that counts in a long adaptive run.
    Twister twister(token);
    for (Eigen::Index b = 0; b < count; ++b) {
      for (Eigen::Index i = 0; i < n; ++i) {
        Y(i, b) = twister.uniform() < probability[i] ? 1.0 : 0.0;
      }
      twister.save(token);
      heedInterrupt(token, pace);
    }
    return;
  }
  const RngScope scope(token);
  for (Eigen::Index b = 0; b < count; ++b) {
    for (Eigen::Index i = 0; i < n; ++i) Y(i, b) = unif_rand() < probability[i] ? 1.0 : 0.0;
    heedInterrupt(token, pace);
  }
}

namespace {

// Columns of draw() values, in one RNG scope, or one column in a scope of its own.
template <typename Draw>
void drawBlock(Eigen::Index n, Eigen::Index count, Eigen::MatrixXd& Z, SEXP token, Pace& pace,
               const Draw& draw) {
  const RngScope scope(token);
  for (Eigen::Index b = 0; b < count; ++b) {
    for (Eigen::Index i = 0; i < n; ++i) Z(i, b) = draw();
    heedInterrupt(token, pace);
  }
}

template <typename Draw>
void drawColumn(Eigen::Index n, double* z, SEXP token, Pace& pace, const Draw& draw) {
  {
    const RngScope scope(token);
    for (Eigen::Index i = 0; i < n; ++i) z[i] = draw();
  }
  heedInterrupt(token, pace);
}

// R's inversion draws a normal as qnorm(u / 2^27) with u = floor(2^27 U1) + U2, since one
// uniform alone is not precise enough in the tails; this is u / 2^27, from uniform().
constexpr double pairScale = 134217728.0;

template <typename Uniform>
double uniformPair(Uniform& uniform) {
  double u = uniform();
  u = static_cast<int>(pairScale * u) + uniform();
  return u / pairScale;
}

double unifRandPair() {
  const auto uniform = [] { return unif_rand(); };
  return uniformPair(uniform);
}

}  // namespace

void drawNormals(Eigen::Index n, Eigen::Index count, Eigen::MatrixXd& Z, SEXP token, Pace& pace) {
  drawBlock(n, count, Z, token, pace, norm_rand);
}

void drawNormalColumn(Eigen::Index n, double* z, SEXP token, Pace& pace) {
  drawColumn(n, z, token, pace, norm_rand);
}

void invertNormals(double* z, Eigen::Index n) {
  for (Eigen::Index i = 0; i < n; ++i) z[i] = Rf_qnorm5(z[i], 0.0, 1.0, 1, 0);
}

MultiplierDraws::MultiplierDraws(SEXP token) : token_(token) {
  const std::vector<std::string> kinds = rngKinds(token);
  inversion_ = kinds.size() >= 2 && kinds[1] == "Inversion";
  if (inversion_ && kinds[0] == "Mersenne-Twister") twister_ = std::make_unique<Twister>(token);
}

MultiplierDraws::~MultiplierDraws() = default;

void MultiplierDraws::column(Eigen::Index n, double* z, Pace& pace) {
  if (!inversion_) {
    drawNormalColumn(n, z, token_, pace);
    return;
  }
  if (!twister_) {
    drawColumn(n, z, token_, pace, unifRandPair);
    return;
  }
  Twister& twister = *twister_;
  const auto uniform = [&twister] { return twister.uniform(); };
  for (Eigen::Index i = 0; i < n; ++i) z[i] = uniformPair(uniform);
  twister.save(token_);
  heedInterrupt(token_, pace);
}

void invertMultipliers(SEXP token, Pace& pace, int threads, const MultiplierDraws& draws,
                       Eigen::Index n, Eigen::Index count, Eigen::MatrixXd& Z) {
  if (!draws.inverts()) return;
  forEach(token, count, threads, pace, [&](Eigen::Index b) { invertNormals(Z.col(b).data(), n); });
}

SEXP multiplierBlock(SEXP token, SEXP nS, SEXP countS, SEXP threadsS) {
  const Eigen::Index n = asCount(nS, "n", 0);
  const Eigen::Index count = asCount(countS, "count", 0);
  const int threads = usableThreads(asCount(threadsS, "threads", 1));
  Eigen::MatrixXd Z(n, count);
  Pace pace;
  MultiplierDraws draws(token);
  for (Eigen::Index b = 0; b < count; ++b) draws.column(n, Z.col(b).data(), pace);
  invertMultipliers(token, pace, threads, draws, n, count, Z);
  const Shield out(hostAlloc(token, REALSXP, static_cast<R_xlen_t>(n * count)));
  std::copy(Z.data(), Z.data() + n * count, REAL(out));
  return out;
}

}  // namespace quorvin
