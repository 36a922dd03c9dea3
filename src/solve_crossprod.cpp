#include "solve_crossprod.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#define USE_FC_LEN_T
#include <Rconfig.h>
#include <R_ext/BLAS.h>
#ifndef FCONE
#define FCONE
#endif

#include "base_blocking.h"

#if defined(__GNUC__) && defined(__x86_64__)
#define QUORVIN_X86 1
#include <immintrin.h>
#endif

namespace quorvin {

using Eigen::Index;

namespace {

void eigenCross(double* C, Index ldc, const double* A, Index lda, Index ma, const double* B,
                Index ldb, Index mb, Index h, bool lower) {
  using Stride = Eigen::OuterStride<>;
  const Eigen::Map<const Eigen::MatrixXd, 0, Stride> a(A, h, ma, Stride(lda));
  Eigen::Map<Eigen::MatrixXd, 0, Stride> c(C, ma, mb, Stride(ldc));
  if (lower) {
    c.selfadjointView<Eigen::Lower>().rankUpdate(a.transpose());
  } else {
    const Eigen::Map<const Eigen::MatrixXd, 0, Stride> b(B, h, mb, Stride(ldb));
    c.noalias() += a.transpose() * b;
  }
}

#ifdef QUORVIN_X86
#define QUORVIN_AVX2 __attribute__((target("avx2,fma")))

// The four sums of the lanes of a0 .. a3, as one vector.
QUORVIN_AVX2 inline __m256d laneSums(__m256d a0, __m256d a1, __m256d a2, __m256d a3) {
  const __m256d t0 = _mm256_hadd_pd(a0, a1);
  const __m256d t1 = _mm256_hadd_pd(a2, a3);
  return _mm256_add_pd(_mm256_permute2f128_pd(t0, t1, 0x21), _mm256_blend_pd(t0, t1, 0xC));
}

// A tile of JR columns of A (from j0) by LR columns of B (from l0), over h rows: JR x LR
// independent vector sums, enough to hide the latency of the fused multiply-adds, and few
// enough (with the LR columns of B loaded once per step) for the 16 vector registers. A column
// of C then takes the JR sums of one column of B at once.
template <int JR, int LR>
QUORVIN_AVX2 void tile(double* C, Index ldc, const double* A, Index lda, const double* B,
                       Index ldb, Index h, Index j0, Index l0, bool lower) {
  __m256d acc[JR][LR];
QUORVIN_UNROLL
  for (int r = 0; r < JR; ++r) {
QUORVIN_UNROLL
    for (int c = 0; c < LR; ++c) acc[r][c] = _mm256_setzero_pd();
  }
  const double* a[JR];
  const double* b[LR];
QUORVIN_UNROLL
  for (int r = 0; r < JR; ++r) a[r] = A + (j0 + r) * lda;
QUORVIN_UNROLL
  for (int c = 0; c < LR; ++c) b[c] = B + (l0 + c) * ldb;
  const Index h4 = h & ~static_cast<Index>(3);
  for (Index k = 0; k < h4; k += 4) {
    __m256d bv[LR];
QUORVIN_UNROLL
    for (int c = 0; c < LR; ++c) bv[c] = _mm256_loadu_pd(b[c] + k);
QUORVIN_UNROLL
    for (int r = 0; r < JR; ++r) {
      const __m256d av = _mm256_loadu_pd(a[r] + k);
QUORVIN_UNROLL
      for (int c = 0; c < LR; ++c) acc[r][c] = _mm256_fmadd_pd(av, bv[c], acc[r][c]);
    }
  }
  const __m256d zero = _mm256_setzero_pd();
  double s[LR][4];
QUORVIN_UNROLL
  for (int c = 0; c < LR; ++c) {
    const __m256d t = laneSums(acc[0][c], JR > 1 ? acc[JR > 1 ? 1 : 0][c] : zero,
                               JR > 2 ? acc[JR > 2 ? 2 : 0][c] : zero,
                               JR > 3 ? acc[JR > 3 ? 3 : 0][c] : zero);
    _mm256_storeu_pd(s[c], t);
    // Fused explicitly: left to the compiler, whether a tail product is fused could differ
    // between tile shapes, and an entry would then depend on its neighbours.
    for (Index k = h4; k < h; ++k) {
      for (int r = 0; r < JR; ++r) s[c][r] = std::fma(a[r][k], b[c][k], s[c][r]);
    }
  }
  const bool whole = JR == 4 && (!lower || j0 >= l0 + LR - 1);
QUORVIN_UNROLL
  for (int c = 0; c < LR; ++c) {
    double* out = C + (l0 + c) * ldc + j0;
    if (whole) {
      _mm256_storeu_pd(out, _mm256_add_pd(_mm256_loadu_pd(out), _mm256_loadu_pd(s[c])));
    } else {
      for (int r = 0; r < JR; ++r) {
        if (!lower || j0 + r >= l0 + c) out[r] += s[c][r];
      }
    }
  }
}

using Tile = void (*)(double*, Index, const double*, Index, const double*, Index, Index, Index,
                      Index, bool);

template <int JR>
Tile tileOf(int lr) {
  return lr == 3 ? &tile<JR, 3> : lr == 2 ? &tile<JR, 2> : &tile<JR, 1>;
}

Tile tileFor(int jr, int lr) {
  switch (jr) {
    case 4: return tileOf<4>(lr);
    case 3: return tileOf<3>(lr);
    case 2: return tileOf<2>(lr);
    default: return tileOf<1>(lr);
  }
}

void vectorCross(double* C, Index ldc, const double* A, Index lda, Index ma, const double* B,
                 Index ldb, Index mb, Index h, bool lower) {
  const Tile full = &tile<4, 3>;
  for (Index k0 = 0; k0 < h; k0 += crossRows) {
    const Index hk = std::min(crossRows, h - k0);
    for (Index l0 = 0; l0 < mb; l0 += 3) {
      const int lr = static_cast<int>(std::min<Index>(3, mb - l0));
      // Under `lower`, tiles wholly above the diagonal are skipped.
      for (Index j0 = lower ? l0 - l0 % 4 : 0; j0 < ma; j0 += 4) {
        const int jr = static_cast<int>(std::min<Index>(4, ma - j0));
        const Tile f = jr == 4 && lr == 3 ? full : tileFor(jr, lr);
        f(C, ldc, A + k0, lda, B + k0, ldb, hk, j0, l0, lower);
      }
    }
  }
}
#endif

}  // namespace

namespace {

struct KernelChoice {
  bool vector = false;  // the vector kernel
  bool blas = false;    // R's BLAS for large products
  bool fixed = false;   // QUORVIN_KERNEL chose the BLAS use
};

// Made once, at the first of the package's load (setTunedBlas) and its first product: the
// processor does not change within a session, and R's BLAS is reported once, at load.
KernelChoice& kernelChoice() {
  static KernelChoice choice = [] {
    const char* chosen = std::getenv("QUORVIN_KERNEL");
    const std::string want = chosen != nullptr ? chosen : "";
    KernelChoice out;
#ifdef QUORVIN_X86
    __builtin_cpu_init();
    out.vector = want != "eigen" &&
                 __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    out.fixed = !want.empty();
    out.blas = want == "blas";
    return out;
  }();
  return choice;
}

bool fitsInt(Index x) { return x <= static_cast<Index>(INT_MAX); }

bool blasPays(Index h, Index ma, Index mb) {
  return std::min(ma, mb) >= blasColumns && fitsInt(h) && fitsInt(ma) && fitsInt(mb);
}

void blasCross(double* C, Index ldc, const double* A, Index lda, Index ma, const double* B,
               Index ldb, Index mb, Index h, bool lower) {
  const int n = static_cast<int>(ma);
  const int k = static_cast<int>(h);
  const int la = static_cast<int>(lda);
  const int lc = static_cast<int>(ldc);
  const double one = 1.0;
  if (lower) {
    F77_CALL(dsyrk)("L", "T", &n, &k, &one, A, &la, &one, C, &lc FCONE FCONE);
  } else {
    const int m2 = static_cast<int>(mb);
    const int lb = static_cast<int>(ldb);
    F77_CALL(dgemm)("T", "N", &n, &m2, &k, &one, A, &la, B, &lb, &one, C, &lc FCONE FCONE);
  }
}

}  // namespace

bool vectorKernel() { return kernelChoice().vector; }

bool blasKernel() { return kernelChoice().blas; }

void setTunedBlas(bool tuned) {
  KernelChoice& choice = kernelChoice();
  if (!choice.fixed) choice.blas = tuned;
}

bool entrywise(Index ma, Index mb) {
  return vectorKernel() && !(blasKernel() && std::min(ma, mb) >= blasColumns);
}

void addCross(double* C, Index ldc, const double* A, Index lda, Index ma, const double* B,
              Index ldb, Index mb, Index h, bool lower) {
  if (h == 0 || ma == 0 || mb == 0) return;
  if (blasKernel() && blasPays(h, ma, mb) && fitsInt(lda) && fitsInt(ldb) && fitsInt(ldc)) {
    blasCross(C, ldc, A, lda, ma, B, ldb, mb, h, lower);
    return;
  }
#ifdef QUORVIN_X86
  if (vectorKernel()) {
    vectorCross(C, ldc, A, lda, ma, B, ldb, mb, h, lower);
    return;
  }
#endif
  eigenCross(C, ldc, A, lda, ma, B, ldb, mb, h, lower);
}

}  // namespace quorvin
