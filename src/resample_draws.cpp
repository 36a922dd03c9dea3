#include "resample_draws.h"

#include <chrono>
#include <cstring>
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

namespace {

// Fisher-Yates from the front into perm (n entries): swap i takes uniform(i), which is the
// (i)th of the n - 1 uniforms, scaled to 0 .. i as randWrapper scales it.
template <typename Uniform>
void shuffleInto(Eigen::ArrayXi& perm, int n, const Uniform& uniform) {
  for (int i = 0; i < n; ++i) perm[i] = i;
  for (int i = 1; i < n; ++i) {
    const int j = static_cast<int>(std::floor(static_cast<double>(i + 1) * uniform(i)));
    if (j != i) std::swap(perm[i], perm[j]);
  }
}

}  // namespace

Eigen::ArrayXi randomPermutation(int n) {
  Eigen::ArrayXi perm(n);
  shuffleInto(perm, n, [](int) { return unif_rand(); });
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

// The next replicate's draws from a copy of R's generator state (a Twister or a Lecuyer, whose
// numbers are unif_rand()'s without a call into R for each): `generator` is reloaded where the
// run's pieces switch streams, and R's state is written back after the replicate.
template <typename Generator, typename Draw>
void copiedReplicate(std::unique_ptr<Generator>& generator, SEXP token, Pace& pace,
                     const Draw& draw) {
  if (nextReplicate(pace, false)) generator = std::make_unique<Generator>(token);
  Generator& copy = *generator;
  draw(copy);
  copy.save(token);
  heedInterrupt(token, pace);
}

template <typename Generator>
void copiedBernoulli(const ConstVec& probability, Eigen::Index count, Eigen::MatrixXd& Y,
                     SEXP token, Pace& pace) {
  auto generator = std::make_unique<Generator>(token);
  const Eigen::Index n = probability.size();
  for (Eigen::Index b = 0; b < count; ++b) {
    copiedReplicate(generator, token, pace, [&](Generator& copy) {
      double* column = Y.col(b).data();
      copy.fill(column, n);
      for (Eigen::Index i = 0; i < n; ++i) column[i] = column[i] < probability[i] ? 1.0 : 0.0;
    });
  }
}

template <typename Generator, typename Place>
void copiedPermutations(int n, Eigen::Index count, Eigen::Index unread, SEXP token, Pace& pace,
                        const Place& place) {
  auto generator = std::make_unique<Generator>(token);
  std::vector<double> uniforms(static_cast<std::size_t>(std::max(n - 1, 0)));
  Eigen::ArrayXi perm(n);
  for (Eigen::Index b = 0; b < count; ++b) {
    copiedReplicate(generator, token, pace, [&](Generator& copy) {
      copy.fill(uniforms.data(), n - 1);
      const double* u = uniforms.data();
      shuffleInto(perm, n, [u](int i) { return u[i - 1]; });
      place(perm, b);
      copy.skip(unread);
    });
  }
}

// Permutations (place(perm, b) writes replicate b), each followed by `unread` uniforms drawn
// and not read, from a copy of R's generator where its kind allows, as randomPermutation and
// unif_rand() would draw them; false, with nothing drawn, where R's own generator must draw
// (other kinds, or normals not by inversion when `unread` stands for normals).
template <typename Place>
bool copiedShuffles(int n, Eigen::Index count, Eigen::Index unread, SEXP token, Pace& pace,
                    const Place& place) {
  const std::vector<std::string> kinds = rngKinds(token);
  if (kinds.size() < 2 || (unread > 0 && kinds[1] != "Inversion")) return false;
  if (kinds[0] == "L'Ecuyer-CMRG") {
    copiedPermutations<Lecuyer>(n, count, unread, token, pace, place);
    return true;
  }
  if (kinds[0] == "Mersenne-Twister") {
    copiedPermutations<Twister>(n, count, unread, token, pace, place);
    return true;
  }
  return false;
}

}  // namespace

void drawPermutations(const ConstVec& y, const ConstVec& status, Eigen::Index count,
                      Eigen::MatrixXd& Y, Eigen::MatrixXd* S, SEXP token, Pace& pace) {
  const int n = static_cast<int>(y.size());
  const auto place = [&](const Eigen::ArrayXi& perm, Eigen::Index b) {
    for (int i = 0; i < n; ++i) Y(perm[i], b) = y[i];
    if (S != nullptr) {
      for (int i = 0; i < n; ++i) (*S)(perm[i], b) = status[i];
    }
  };
  // Under inversion the n multipliers that a single call draws are two uniforms each, which
  // need not be made: the copied generators move on past them.
  if (copiedShuffles(n, count, 2 * static_cast<Eigen::Index>(n), token, pace, place)) return;
  const RngScope scope(token);
  for (Eigen::Index b = 0; b < count; ++b) {
    nextReplicate(pace, true);
    place(randomPermutation(n), b);
    for (int i = 0; i < n; ++i) (void)norm_rand();
    heedInterrupt(token, pace);
  }
}

void drawShuffles(const ConstVec& v, Eigen::Index count, Eigen::MatrixXd& V, SEXP token,
                  Pace& pace) {
  const int n = static_cast<int>(v.size());
  const auto place = [&](const Eigen::ArrayXi& perm, Eigen::Index b) {
    for (int i = 0; i < n; ++i) V(perm[i], b) = v[i];
  };
  if (copiedShuffles(n, count, 0, token, pace, place)) return;
  const RngScope scope(token);
  for (Eigen::Index b = 0; b < count; ++b) {
    nextReplicate(pace, true);
    place(randomPermutation(n), b);
    heedInterrupt(token, pace);
  }
}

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

// z[i] = the pair u[2i], u[2i + 1] as uniformPair makes it of two successive uniforms.
void pairUniforms(const double* u, Eigen::Index n, double* z) {
  for (Eigen::Index i = 0; i < n; ++i) {
    z[i] = (static_cast<int>(pairScale * u[2 * i]) + u[2 * i + 1]) / pairScale;
  }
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

namespace {

constexpr std::uint64_t lecuyerM1 = 4294967087ULL;
constexpr std::uint64_t lecuyerM2 = 4294944443ULL;
using Matrix3 = std::array<std::uint64_t, 9>;

// a b modulo m; every entry below m < 2^32, so that each product fits in 64 bits.
Matrix3 product(const Matrix3& a, const Matrix3& b, std::uint64_t m) {
  Matrix3 c{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      std::uint64_t sum = 0;
      for (int k = 0; k < 3; ++k) sum = (sum + a[3 * i + k] * b[3 * k + j] % m) % m;
      c[3 * i + j] = sum;
    }
  }
  return c;
}

Matrix3 power(Matrix3 a, Eigen::Index e, std::uint64_t m) {
  Matrix3 out{1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (; e > 0; e >>= 1) {
    if (e & 1) out = product(out, a, m);
    a = product(a, a, m);
  }
  return out;
}

// One step of each component, on (x[n - 3], x[n - 2], x[n - 1]).
constexpr Matrix3 stepFirst{0, 1, 0, 0, 0, 1, lecuyerM1 - 810728ULL, 1403580ULL, 0};
constexpr Matrix3 stepSecond{0, 1, 0, 0, 0, 1, lecuyerM2 - 1370589ULL, 0, 527612ULL};

Lecuyer::Jump makeJump(Eigen::Index length) {
  Lecuyer::Jump jump;
  jump.length = length;
  jump.first = power(stepFirst, length, lecuyerM1);
  jump.second = power(stepSecond, length, lecuyerM2);
  return jump;
}

void jumpComponent(const Matrix3& a, std::int64_t* x, std::uint64_t m) {
  std::uint64_t out[3];
  for (int i = 0; i < 3; ++i) {
    // Three residues below m < 2^32 add up to below 2^34.
    std::uint64_t sum = 0;
    for (int k = 0; k < 3; ++k) sum += a[3 * i + k] * static_cast<std::uint64_t>(x[k]) % m;
    out[i] = sum % m;
  }
  for (int i = 0; i < 3; ++i) x[i] = static_cast<std::int64_t>(out[i]);
}

#if defined(__GNUC__)
// Lanes side by side in vector registers (GCC's and clang's vector extension): two in SSE2's
// (the x86-64 baseline; NEON on ARM), four in AVX2's, which a processor that has it runs
// instead. The arithmetic is the same either way, and exact, so the numbers are too.
typedef double Pair __attribute__((vector_size(16)));
#if defined(__x86_64__)
#define QUORVIN_LECUYER_WIDE 1
typedef double Quad __attribute__((vector_size(32)));
#endif
#define QUORVIN_INLINE __attribute__((always_inline)) inline

// Lane states as lecuyerLanes columns of six rows: x[n - 3] .. x[n - 1] of the first
// component, then of the second.
using LaneStates = std::array<std::array<double, lecuyerLanes>, 6>;

// p modulo m, in place, for integers p in doubles below 2^53 in size: the quotient rounded by
// adding and taking away 1.5 * 2^52 (exact below 2^51) is within one of the true one, so
// p - k m lies in (-m, m), and one step up lands it in [0, m). Every product and difference
// is an integer below 2^53, so exact: the residue is the integer recurrence's. (Vectors pass
// by reference: by value a 32-byte one would take another calling convention.)
template <typename Vec>
QUORVIN_INLINE void residue(Vec& p, double m, double inverse) {
  const Vec magic = Vec{} + 6755399441055744.0;
  const Vec k = (p * inverse + magic) - magic;
  p -= k * m;
  const auto below = p < 0.0;
  p += reinterpret_cast<Vec>(reinterpret_cast<decltype(below)>(Vec{} + m) & below);
}

// d = the next number of the lanes in group g of the states x.
template <typename Vec, int groups>
QUORVIN_INLINE void nextNumbers(Vec (&x)[6][groups], int g, Vec& d) {
  const double m1 = static_cast<double>(lecuyerM1);
  const double m2 = static_cast<double>(lecuyerM2);
  Vec p1 = 1403580.0 * x[1][g] - 810728.0 * x[0][g];
  residue(p1, m1, 1.0 / m1);
  x[0][g] = x[1][g];
  x[1][g] = x[2][g];
  x[2][g] = p1;
  Vec p2 = 527612.0 * x[5][g] - 1370589.0 * x[3][g];
  residue(p2, m2, 1.0 / m2);
  x[3][g] = x[4][g];
  x[4][g] = x[5][g];
  x[5][g] = p2;
  d = p1 - p2;
  const auto low = d <= 0.0;
  d += reinterpret_cast<Vec>(reinterpret_cast<decltype(low)>(Vec{} + m1) & low);
  d *= 2.328306549295727688e-10;
}

template <typename Vec, int groups>
QUORVIN_INLINE void loadLanes(const LaneStates& state, Vec (&x)[6][groups]) {
  for (int r = 0; r < 6; ++r) {
    for (int g = 0; g < groups; ++g) {
      std::memcpy(&x[r][g], &state[r][g * sizeof(Vec) / 8], sizeof(Vec));
    }
  }
}

// `length` numbers of each lane j into u[j * length] .. u[j * length + length - 1]; `state`
// is left at the lanes' ends.
template <typename Vec>
QUORVIN_INLINE void segmentLanes(LaneStates& state, Eigen::Index length, double* u) {
  constexpr int width = sizeof(Vec) / 8;
  constexpr int groups = lecuyerLanes / width;
  Vec x[6][groups];
  loadLanes(state, x);
  for (Eigen::Index t = 0; t < length; ++t) {
    for (int g = 0; g < groups; ++g) {
      Vec d;
      nextNumbers(x, g, d);
      for (int q = 0; q < width; ++q) u[(g * width + q) * length + t] = d[q];
    }
  }
  for (int r = 0; r < 6; ++r) {
    for (int g = 0; g < groups; ++g) std::memcpy(&state[r][g * width], &x[r][g], sizeof(Vec));
  }
}

// The deferred columns z[0] .. z[lecuyerLanes - 1] of MultiplierDraws (n values each, the first
// six the state its replicate's uniforms start from) turned into their paired uniforms, the
// replicates stepped side by side as the lanes: no jump is needed, and no buffer.
template <typename Vec>
QUORVIN_INLINE void pairedLanes(double* const* z, Eigen::Index n) {
  constexpr int width = sizeof(Vec) / 8;
  constexpr int groups = lecuyerLanes / width;
  LaneStates state;
  for (int j = 0; j < lecuyerLanes; ++j) {
    for (int r = 0; r < 6; ++r) state[r][j] = z[j][r];
  }
  Vec x[6][groups];
  loadLanes(state, x);
  const Vec magic = Vec{} + 6755399441055744.0;
  const Vec one = Vec{} + 1.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    for (int g = 0; g < groups; ++g) {
      Vec first;
      Vec second;
      nextNumbers(x, g, first);
      nextNumbers(x, g, second);
      first *= pairScale;
      // The integer part of first, in (0, 2^27): rounded to the nearest integer as residue()
      // rounds, and one taken away where that went up.
      Vec whole = (first + magic) - magic;
      const auto up = whole > first;
      whole -= reinterpret_cast<Vec>(reinterpret_cast<decltype(up)>(one) & up);
      const Vec paired = (whole + second) * (1.0 / pairScale);
      for (int q = 0; q < width; ++q) z[g * width + q][i] = paired[q];
    }
  }
}

void segmentLanesNarrow(LaneStates& state, Eigen::Index length, double* u) {
  segmentLanes<Pair>(state, length, u);
}

void pairedLanesNarrow(double* const* z, Eigen::Index n) { pairedLanes<Pair>(z, n); }

#if QUORVIN_LECUYER_WIDE
__attribute__((target("avx2"))) void segmentLanesWide(LaneStates& state, Eigen::Index length,
                                                       double* u) {
  segmentLanes<Quad>(state, length, u);
}

__attribute__((target("avx2"))) void pairedLanesWide(double* const* z, Eigen::Index n) {
  pairedLanes<Quad>(z, n);
}

bool wideLanes() { return __builtin_cpu_supports("avx2"); }
#endif

void stepLanes(LaneStates& state, Eigen::Index length, double* u) {
#if QUORVIN_LECUYER_WIDE
  if (wideLanes()) {
    segmentLanesWide(state, length, u);
    return;
  }
#endif
  segmentLanesNarrow(state, length, u);
}

void pairLanes(double* const* z, Eigen::Index n) {
#if QUORVIN_LECUYER_WIDE
  if (wideLanes()) {
    pairedLanesWide(z, n);
    return;
  }
#endif
  pairedLanesNarrow(z, n);
}
#endif

}  // namespace

void Lecuyer::apply(const Jump& jump, std::array<std::int64_t, 6>& state) const {
  jumpComponent(jump.first, state.data(), lecuyerM1);
  jumpComponent(jump.second, state.data() + 3, lecuyerM2);
}

void Lecuyer::fill(double* u, Eigen::Index count) {
  Eigen::Index done = 0;
#if defined(__GNUC__)
  const Eigen::Index length = count / lecuyerLanes;
  if (length >= lecuyerLaneMin) {
    if (lanes_.length != length) lanes_ = makeJump(length);
    LaneStates state;
    std::array<std::int64_t, 6> at = s_;
    for (int j = 0; j < lecuyerLanes; ++j) {
      for (int r = 0; r < 6; ++r) state[r][j] = static_cast<double>(at[r]);
      if (j + 1 < lecuyerLanes) apply(lanes_, at);
    }
    stepLanes(state, length, u);
    // The last lane ends where the stream is after all lanes' numbers.
    for (int r = 0; r < 6; ++r) s_[r] = static_cast<std::int64_t>(state[r][lecuyerLanes - 1]);
    done = lecuyerLanes * length;
  }
#endif
  for (Eigen::Index i = done; i < count; ++i) u[i] = uniform();
}

void Lecuyer::mark(double* at) const {
  for (int r = 0; r < 6; ++r) at[r] = static_cast<double>(s_[r]);
}

void Lecuyer::resume(const double* at) {
  for (int r = 0; r < 6; ++r) s_[r] = static_cast<std::int64_t>(at[r]);
}

void Lecuyer::prepareFill(Eigen::Index count) {
  const Eigen::Index length = count / lecuyerLanes;
  if (length >= lecuyerLaneMin && lanes_.length != length) lanes_ = makeJump(length);
}

void Lecuyer::skip(Eigen::Index count) {
  if (count < 64) {
    for (Eigen::Index i = 0; i < count; ++i) (void)uniform();
    return;
  }
  if (skips_.length != count) skips_ = makeJump(count);
  apply(skips_, s_);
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
  if (defers(n)) {
    copiedReplicate(lecuyer_, token_, pace, [n, z](Lecuyer& copy) {
      copy.mark(z);
      copy.skip(2 * n);
    });
    return;
  }
  // The 2n uniforms in one run, then paired.
  const auto pairs = [this, n, z](auto& copy) {
    uniforms_.resize(static_cast<std::size_t>(2 * n));
    copy.fill(uniforms_.data(), 2 * n);
    pairUniforms(uniforms_.data(), n, z);
  };
  if (lecuyer_) {
    copiedReplicate(lecuyer_, token_, pace, pairs);
  } else if (twister_) {
    copiedReplicate(twister_, token_, pace, pairs);
  } else {
    drawColumn(n, z, token_, pace, unifRandPair);
  }
}

Lecuyer MultiplierDraws::deferredGenerator(Eigen::Index n) const {
  Lecuyer generator = *lecuyer_;
  generator.prepareFill(2 * n);
  return generator;
}

void invertMultipliers(SEXP token, Pace& pace, int threads, const MultiplierDraws& draws,
                       Eigen::Index n, Eigen::Index count, Eigen::MatrixXd& Z) {
  if (!draws.inverts()) return;
  if (!draws.defers(n)) {
    forEach(token, count, threads, pace,
            [&](Eigen::Index b) { invertNormals(Z.col(b).data(), n); });
    return;
  }
  // Groups of lecuyerLanes columns stepped side by side, then the columns left over one by one.
#if defined(__GNUC__)
  const Eigen::Index groups = count / lecuyerLanes;
#else
  const Eigen::Index groups = 0;
#endif
  const Eigen::Index grouped = groups * lecuyerLanes;
  const Lecuyer start = draws.deferredGenerator(n);
  forEach(token, groups + count - grouped, threads, pace, [&](Eigen::Index task) {
    if (task < groups) {
#if defined(__GNUC__)
      double* z[lecuyerLanes];
      for (int j = 0; j < lecuyerLanes; ++j) z[j] = Z.col(task * lecuyerLanes + j).data();
      pairLanes(z, n);
      for (int j = 0; j < lecuyerLanes; ++j) invertNormals(z[j], n);
#endif
      return;
    }
    double* z = Z.col(grouped + task - groups).data();
    Lecuyer generator = start;
    std::vector<double> uniforms(static_cast<std::size_t>(2 * n));
    generator.resume(z);
    generator.fill(uniforms.data(), 2 * n);
    pairUniforms(uniforms.data(), n, z);
    invertNormals(z, n);
  });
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
