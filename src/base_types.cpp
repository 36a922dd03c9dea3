#include "base_types.h"

#include <cstring>

namespace quorvin {

using Eigen::Index;

// Eight running parts, enough independent additions to hide their latency; where the compiler
// has vector types they are held two to a register, with the same additions in the same order.
double plainSum(const double* x, Index n) {
  Index i = 0;
#if defined(__GNUC__)
  typedef double Pair __attribute__((vector_size(16)));
  auto load = [](const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  Pair a0{}, a1{}, a2{}, a3{};
  for (; i + 8 <= n; i += 8) {
    a0 += load(x + i);
    a1 += load(x + i + 2);
    a2 += load(x + i + 4);
    a3 += load(x + i + 6);
  }
  const Pair t = (a0 + a1) + (a2 + a3);
  double total = t[0] + t[1];
#else
  double part[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) part[k] += x[i + k];
  }
  double total = ((part[0] + part[2]) + (part[4] + part[6])) +
                 ((part[1] + part[3]) + (part[5] + part[7]));
#endif
  for (; i < n; ++i) total += x[i];
  return total;
}

}  // namespace quorvin
