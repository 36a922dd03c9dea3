// R's default uniform generator, Mersenne-Twister, run on a copy of R's own state
// (.Random.seed). A serial run of millions of uniforms (the multipliers of a Monte Carlo run)
// then costs a few nanoseconds a number instead of a call into R for each; the numbers are
// unif_rand()'s, bit for bit, and the state goes back to .Random.seed so that R carries on
// from where the copy stopped.
#ifndef QUORVIN_TWISTER_H
#define QUORVIN_TWISTER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base_host.h"

namespace quorvin {

// The kinds of R's generators now, as RNGkind() names them: uniform, normal, sample.
std::vector<std::string> rngKinds(SEXP token);

class Twister {
 public:
  // R's state as it stands (loaded, and created when there is none yet, as R does before its
  // first draw), when Mersenne-Twister is R's generator.
  explicit Twister(SEXP token);

  // The next number that unif_rand() would give, in (0, 1).
  double uniform() {
    if (next_ >= size) twist();
    std::uint32_t y = state_[static_cast<std::size_t>(next_++)];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    // Scaled to [0, 1) as R scales it, and moved off 0 as R moves it (1 cannot occur).
    const double x = static_cast<double>(y) * 2.3283064365386963e-10;
    return x <= 0.0 ? 0.5 * 2.328306437080797e-10 : x;
  }

  // The next `count` numbers into u[0] .. u[count - 1], and `count` numbers passed over: the
  // calls Lecuyer's runs of numbers take.
  void fill(double* u, std::ptrdiff_t count) {
    for (std::ptrdiff_t i = 0; i < count; ++i) u[i] = uniform();
  }
  void skip(std::ptrdiff_t count) {
    for (std::ptrdiff_t i = 0; i < count; ++i) (void)uniform();
  }

  // Writes the state back to .Random.seed.
  void save(SEXP token) const;

 private:
  static constexpr int size = 624;
  void twist();

  int code_ = 0;  // .Random.seed[1]: the kinds of generator, normals and sampling
  int next_ = size;
  std::array<std::uint32_t, size> state_{};
};

}  // namespace quorvin

#endif
