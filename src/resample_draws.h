// Every random draw of the package: the outcome permutations, the normal multipliers, and the
// scope of R's generators around them.
#ifndef QUORVIN_RESAMPLE_H
#define QUORVIN_RESAMPLE_H

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "base_host.h"
#include "base_parallel.h"
#include "base_types.h"
#include "resample_twister.h"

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

// The replicates of a run cut into pieces, piece j drawn from a generator state of its own, as
// one call per piece would draw them: the fixed work of the run is done once for all pieces.
// `states` is a list of .Random.seed vectors of one generator kind, `counts` the replicates of
// each piece, and `ends` a list as long (protected by the caller) that takes the state each
// piece leaves. Made before the run's first draw, it installs the first piece's state; every
// draw routine below calls next() before a replicate's draws, which switches to the next
// piece's state where a piece ends. The states are installed in .Random.seed: the caller puts
// the session's own state back.
class StreamPieces {
 public:
  StreamPieces(SEXP token, SEXP states, std::vector<Eigen::Index> counts, SEXP ends);
  StreamPieces(const StreamPieces&) = delete;
  StreamPieces& operator=(const StreamPieces&) = delete;

  // Before the draws of the next replicate. `loaded`: called inside an RNG scope, where R's
  // generator holds the state (outside, .Random.seed does). Whether the state was switched
  // (a routine that keeps a copy of the state, a Twister, then reloads it).
  bool next(bool loaded);

  // After the run's last draw: list(values, states), the states each piece left.
  SEXP result(SEXP values);

 private:
  void advance(bool loaded);

  SEXP token_;
  SEXP states_;
  SEXP ends_;
  std::vector<Eigen::Index> endsAt_;  // the replicates drawn when piece j ends
  std::size_t piece_ = 0;
  Eigen::Index drawn_ = 0;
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

// The draws of `count` successive permutation replicates, as `count` single calls make them: the
// permuted outcome goes to column b of Y (and the permuted status to column b of S, when S is
// given), and each replicate then draws the n multipliers that a single call draws and does
// not read. A user interrupt is heard between replicates, which saves the generator state so
// far.
void drawPermutations(const ConstVec& y, const ConstVec& status, Eigen::Index count,
                      Eigen::MatrixXd& Y, Eigen::MatrixXd* S, SEXP token, Pace& pace);

// Column b of V is v under the b-th of `count` random permutations (r[perm[i]] = v[i]), with
// no other draw: the residual permutations of a linear null model.
void drawShuffles(const ConstVec& v, Eigen::Index count, Eigen::MatrixXd& V, SEXP token,
                  Pace& pace);

// Column b of Y holds n independent 0/1 draws with P(Y(i, b) = 1) = probability[i], one uniform
// draw each, in row order: the parametric bootstrap of a logistic null model.
void drawBernoulli(const ConstVec& probability, Eigen::Index count, Eigen::MatrixXd& Y,
                   SEXP token, Pace& pace);

// The multipliers of `count` successive Monte Carlo replicates, one column of Z each.
void drawNormals(Eigen::Index n, Eigen::Index count, Eigen::MatrixXd& Z, SEXP token, Pace& pace);

// The multipliers of one Monte Carlo replicate, the next that drawNormals would draw, into z[0]
// .. z[n - 1], in an RNG scope of its own: blocks of replicates drawn a column at a time.
void drawNormalColumn(Eigen::Index n, double* z, SEXP token, Pace& pace);

// The lanes of Lecuyer::fill, and the shortest lane worth its jump ahead: runs of fewer than
// lecuyerLanes * lecuyerLaneMin numbers are made one after the other.
constexpr int lecuyerLanes = 8;
constexpr Eigen::Index lecuyerLaneMin = 32;

// R's L'Ecuyer-CMRG uniform generator (MRG32k3a) run on a copy of .Random.seed, as Twister runs
// Mersenne-Twister: the numbers are unif_rand()'s, bit for bit, without a call into R for each,
// and save() writes the state back. The chunk streams of quorvin()'s replicates are of this
// kind.
class Lecuyer {
 public:
  // R's state as it stands, when L'Ecuyer-CMRG is R's generator.
  explicit Lecuyer(SEXP token);

  double uniform() {
    constexpr std::int64_t m1 = 4294967087LL;
    constexpr std::int64_t m2 = 4294944443LL;
    std::int64_t p1 = 1403580LL * s_[1] - 810728LL * s_[0];
    p1 -= (p1 / m1) * m1;
    if (p1 < 0) p1 += m1;
    s_[0] = s_[1];
    s_[1] = s_[2];
    s_[2] = p1;
    std::int64_t p2 = 527612LL * s_[5] - 1370589LL * s_[3];
    p2 -= (p2 / m2) * m2;
    if (p2 < 0) p2 += m2;
    s_[3] = s_[4];
    s_[4] = s_[5];
    s_[5] = p2;
    return static_cast<double>(p1 > p2 ? p1 - p2 : p1 - p2 + m1) * 2.328306549295727688e-10;
  }

  // The next `count` uniforms into u[0] .. u[count - 1], the numbers `count` calls of uniform()
  // give. Each number hangs on the one before, so a long run is cut into lanes, each started
  // from the state the stream reaches there (a jump ahead), and the lanes are stepped side by
  // side, two to a vector register: some four times as fast as one number after the other.
  void fill(double* u, Eigen::Index count);

  // Moves on `count` numbers without making them (uniforms drawn and not read).
  void skip(Eigen::Index count);

  void save(SEXP token) const;

  // The state as six numbers into at[0] .. at[5], and the state taken back from them: a run of
  // numbers made later, on another thread, from where it starts.
  void mark(double* at) const;
  void resume(const double* at);

  // Makes the jump that fill(count) takes between its lanes now, so that copies of this
  // generator fill runs of `count` numbers without making it again.
  void prepareFill(Eigen::Index count);

  // The 3 x 3 matrices of both components that move a state on `length` numbers.
  struct Jump {
    Eigen::Index length = -1;
    std::array<std::uint64_t, 9> first{};
    std::array<std::uint64_t, 9> second{};
  };

 private:
  // s_ moved on by `jump` (a jump made for its length).
  void apply(const Jump& jump, std::array<std::int64_t, 6>& state) const;

  int code_ = 0;                      // .Random.seed[1]: the kinds
  std::array<std::int64_t, 6> s_{};  // the seeds as unsigned 32-bit numbers
  // The jumps of the last lane length and the last skip: a run asks for the same ones again.
  Jump lanes_;
  Jump skips_;
};

// Where a run's Monte Carlo multipliers come from. Under R's default normal.kind, inversion,
// each normal is qnorm of a number made from two uniforms: only the uniforms need R's
// generator, one after the other (drawn from a Twister where Mersenne-Twister is R's
// generator), and the inversions can run on any thread (invertNormals). Under any other normal
// kind R draws the normals itself. Either way the values are rnorm()'s.
class MultiplierDraws {
 public:
  explicit MultiplierDraws(SEXP token);
  MultiplierDraws(const MultiplierDraws&) = delete;
  MultiplierDraws& operator=(const MultiplierDraws&) = delete;
  ~MultiplierDraws();

  // Whether column() gives the uniforms' share of each normal, to be inverted.
  bool inverts() const { return inversion_; }

  // Whether column() leaves in z only the state that the replicate's uniforms start from
  // (L'Ecuyer-CMRG under inversion, n of 6 or more): invertMultipliers then makes them, on
  // the threads, each column from its own state. The calling thread only moves the stream on
  // by 2n numbers a replicate, a jump ahead, so that the draws scale with the threads too.
  bool defers(Eigen::Index n) const { return inversion_ && lecuyer_ != nullptr && n >= 6; }

  // The multipliers of the next Monte Carlo replicate into z[0] .. z[n - 1] (their uniforms'
  // share when inverts(), their state when defers(n)), with R's state brought up to date after
  // them.
  void column(Eigen::Index n, double* z, Pace& pace);

  // The generator of deferred columns, ready to fill a replicate's 2n uniforms (see defers()).
  Lecuyer deferredGenerator(Eigen::Index n) const;

 private:
  SEXP token_;
  bool inversion_ = false;
  std::unique_ptr<Twister> twister_;  // null: R's unif_rand(), or lecuyer_
  std::unique_ptr<Lecuyer> lecuyer_;
  std::vector<double> uniforms_;  // a replicate's uniforms, before they are paired
};

// z[i] = the normal whose uniform share z[i] holds: the value R's own inversion gives. qnorm
// is a function of its arguments alone (it touches no R object, and warns of nothing for a
// probability inside (0, 1)), so this runs on any thread.
void invertNormals(double* z, Eigen::Index n);

// The first `count` columns of Z, as draws.column() made them, turned into the multipliers of
// `count` successive Monte Carlo replicates (the values drawNormals gives): `threads` threads
// invert them where draws.inverts().
void invertMultipliers(SEXP token, Pace& pace, int threads, const MultiplierDraws& draws,
                       Eigen::Index n, Eigen::Index count, Eigen::MatrixXd& Z);

// An n x count matrix of Monte Carlo multipliers, drawn a column at a time and inverted on
// the threads (R integers n, count, threads).
SEXP multiplierBlock(SEXP token, SEXP n, SEXP count, SEXP threads);

}  // namespace quorvin

#endif
