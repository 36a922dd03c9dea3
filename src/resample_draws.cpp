#include "resample_draws.h"

#include <chrono>
#include <stdexcept>
#include <cmath>
#include <string>
#include <vector>

#include <Rcpp.h>
#include <Rmath.h>

#include "base_arguments.h"

namespace quorvin {

RngScope::RngScope(SEXP token) {
  // Loading the state can fail (a damaged .Random.seed); that must reach us as an exception.
  hostCall(token, [] {
    Rcpp::internal::enterRNGScope();
    return R_NilValue;
  });
}

RngScope::~RngScope() { Rcpp::internal::exitRNGScope(); }

StreamPieces::StreamPieces(SEXP token, SEXP states, std::vector<Eigen::Index> counts, SEXP ends)
    : token_(token), states_(states), ends_(ends) {
  if (TYPEOF(states) != VECSXP || Rf_xlength(states) == 0 ||
      Rf_xlength(states) != static_cast<R_xlen_t>(counts.size())) {
    throw std::invalid_argument("states must be a list of generator states, one per count");
  }
  for (R_xlen_t j = 0; j < Rf_xlength(states); ++j) {
    const SEXP state = VECTOR_ELT(states, j);
    const SEXP first = VECTOR_ELT(states, 0);
    // One kind for all pieces: the draw routines choose their way of drawing by the kind once.
    if (TYPEOF(state) != INTSXP || Rf_xlength(state) != Rf_xlength(first) ||
        Rf_xlength(state) == 0 || INTEGER(state)[0] != INTEGER(first)[0]) {
      throw std::invalid_argument(
          "states must be .Random.seed vectors (integer), all of one generator kind");
    }
  }
  Eigen::Index total = 0;
  for (const Eigen::Index c : counts) endsAt_.push_back(total += c);
  hostCall(token, [states] {
    Rf_defineVar(Rf_install(".Random.seed"), Rf_duplicate(VECTOR_ELT(states, 0)), R_GlobalEnv);
    return R_NilValue;
  });
}

void StreamPieces::advance(bool loaded) {
  const SEXP states = states_;
  const SEXP ends = ends_;
  const std::size_t piece = piece_;
  hostCall(token_, [states, ends, piece, loaded] {
    if (loaded) PutRNGstate();
    const SEXP symbol = Rf_install(".Random.seed");
    SET_VECTOR_ELT(ends, static_cast<R_xlen_t>(piece),
                   Rf_duplicate(Rf_findVarInFrame(R_GlobalEnv, symbol)));
    if (piece + 1 < static_cast<std::size_t>(Rf_xlength(states))) {
      Rf_defineVar(symbol, Rf_duplicate(VECTOR_ELT(states, static_cast<R_xlen_t>(piece + 1))),
                   R_GlobalEnv);
      if (loaded) GetRNGstate();
    }
    return R_NilValue;
  });
  ++piece_;
}

bool StreamPieces::next(bool loaded) {
  bool switched = false;
  // A piece of no replicates ends where it starts, with the state it was given.
  while (piece_ + 1 < endsAt_.size() && drawn_ == endsAt_[piece_]) {
    advance(loaded);
    switched = true;
  }
  ++drawn_;
  return switched;
}

SEXP StreamPieces::result(SEXP values) {
  while (piece_ < endsAt_.size()) advance(false);
  const SEXP ends = ends_;
  return hostCall(token_, [values, ends] {
    const char* parts[] = {"values", "states", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, parts));
    SET_VECTOR_ELT(out, 0, values);
    SET_VECTOR_ELT(out, 1, ends);
    UNPROTECT(1);
    return out;
  });
}

namespace {

// Before a replicate's draws: the next piece's state where a piece ends (see StreamPieces).
bool nextReplicate(Pace& pace, bool loaded) {
  return pace.pieces != nullptr && pace.pieces->next(loaded);
}

}  // namespace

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
    nextReplicate(pace, true);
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
    nextReplicate(pace, true);
    const Eigen::ArrayXi perm = randomPermutation(n);
    for (int i = 0; i < n; ++i) V(perm[i], b) = v[i];
    heedInterrupt(token, pace);
  }
}

namespace {

// The next replicate's draws from a copy of R's generator state (a Twister or a Lecuyer, whose
// numbers are unif_rand()'s without a call into R for each): `generator` is reloaded where the
// run's pieces switch streams, and R's state is written back after the replicate.
template <typename Generator, typename Draw>
void copiedReplicate(std::unique_ptr<Generator>& generator, SEXP token, Pace& pace,
                     const Draw& draw) {
  if (nextReplicate(pace, false)) generator = std::make_unique<Generator>(token);
  Generator& copy = *generator;
  draw([&copy] { return copy.uniform(); });
  copy.save(token);
  heedInterrupt(token, pace);
}

template <typename Generator>
void copiedBernoulli(const ConstVec& probability, Eigen::Index count, Eigen::MatrixXd& Y,
                     SEXP token, Pace& pace) {
  auto generator = std::make_unique<Generator>(token);
  for (Eigen::Index b = 0; b < count; ++b) {
    copiedReplicate(generator, token, pace, [&](const auto& uniform) {
      for (Eigen::Index i = 0; i < probability.size(); ++i) {
        Y(i, b) = uniform() < probability[i] ? 1.0 : 0.0;
      }
    });
  }
}

}  // namespace

void drawBernoulli(const ConstVec& probability, Eigen::Index count, Eigen::MatrixXd& Y,
                   SEXP token, Pace& pace) {
  const Eigen::Index n = probability.size();
  const std::vector<std::string> kinds = rngKinds(token);
  // The same uniforms without a call into R for each: 20,000 replicates at n = 5,000 drew in
  // two thirds of the time under Mersenne-Twister, a share that counts in a long adaptive run;
  // L'Ecuyer-CMRG is the kind of quorvin()'s chunk streams.
  if (!kinds.empty() && kinds[0] == "Mersenne-Twister") {
    copiedBernoulli<Twister>(probability, count, Y, token, pace);
    return;
  }
  if (!kinds.empty() && kinds[0] == "L'Ecuyer-CMRG") {
    copiedBernoulli<Lecuyer>(probability, count, Y, token, pace);
    return;
  }
  const RngScope scope(token);
  for (Eigen::Index b = 0; b < count; ++b) {
    nextReplicate(pace, true);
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
    nextReplicate(pace, true);
    for (Eigen::Index i = 0; i < n; ++i) Z(i, b) = draw();
    heedInterrupt(token, pace);
  }
}

template <typename Draw>
void drawColumn(Eigen::Index n, double* z, SEXP token, Pace& pace, const Draw& draw) {
  nextReplicate(pace, false);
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

Lecuyer::Lecuyer(SEXP token) {
  // Loaded and written back checked, as Twister does, so that .Random.seed is current.
  const Shield seed(hostCall(token, [] {
    GetRNGstate();
    PutRNGstate();
    return Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed"));
  }));
  if (TYPEOF(seed) != INTSXP || Rf_xlength(seed) != 7 || INTEGER(seed)[0] % 100 != 7) {
    throw std::runtime_error("the L'Ecuyer-CMRG state in .Random.seed is not as R writes it");
  }
  code_ = INTEGER(seed)[0];
  for (int k = 0; k < 6; ++k) s_[k] = static_cast<std::uint32_t>(INTEGER(seed)[k + 1]);
}

void Lecuyer::save(SEXP token) const {
  hostCall(token, [this] {
    SEXP seed = PROTECT(Rf_allocVector(INTSXP, 7));
    int* at = INTEGER(seed);
    at[0] = code_;
    for (int k = 0; k < 6; ++k) at[k + 1] = static_cast<int>(static_cast<std::uint32_t>(s_[k]));
    Rf_defineVar(Rf_install(".Random.seed"), seed, R_GlobalEnv);
    UNPROTECT(1);
    return R_NilValue;
  });
}

MultiplierDraws::MultiplierDraws(SEXP token) : token_(token) {
  const std::vector<std::string> kinds = rngKinds(token);
  inversion_ = kinds.size() >= 2 && kinds[1] == "Inversion";
  if (inversion_ && kinds[0] == "Mersenne-Twister") twister_ = std::make_unique<Twister>(token);
  // 2n uniforms a replicate, one call into R each, cost a Monte Carlo run of 5,000 replicates
  // at n = 20,000 some 3 s on one thread; the copy draws them in a fraction of that.
  if (inversion_ && kinds[0] == "L'Ecuyer-CMRG") lecuyer_ = std::make_unique<Lecuyer>(token);
}

MultiplierDraws::~MultiplierDraws() = default;

void MultiplierDraws::column(Eigen::Index n, double* z, Pace& pace) {
  if (!inversion_) {
    drawNormalColumn(n, z, token_, pace);
    return;
  }
  const auto pairs = [n, z](const auto& uniform) {
    for (Eigen::Index i = 0; i < n; ++i) z[i] = uniformPair(uniform);
  };
  if (lecuyer_) {
    copiedReplicate(lecuyer_, token_, pace, pairs);
  } else if (twister_) {
    copiedReplicate(twister_, token_, pace, pairs);
  } else {
    drawColumn(n, z, token_, pace, unifRandPair);
  }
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
