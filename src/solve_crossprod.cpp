#include "solve_crossprod.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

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
using Eigen::MatrixXd;
using Eigen::VectorXd;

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

// The projection kernels of the fitted models: cross products of columns with the covariates'
// side and the fit subtracted from columns, each entry summed in one fixed order.

namespace {

// Rows per block of the projection's loops: a block of the design stays in the first-level
// cache while every column of a panel passes over it.
constexpr Index projectRows = 256;
// Bytes of the design's side that a block of the cross products' rows reads.
constexpr double crossBlockBytes = 24576;

#ifdef QUORVIN_X86

// C' g of W columns (g[w] the first of each) over V lanes of four covariates from k0: each lane
// of each column a fused sum over the rows in their order, whatever columns it runs beside.
template <int V, int W>
__attribute__((target("avx2,fma"))) void crossLanes(const double* Ct, Index padded, Index k0,
                                                    const double* const* g, Index i0, Index i1,
                                                    double* const* out) {
  __m256d acc[W][V];
QUORVIN_UNROLL
  for (int w = 0; w < W; ++w) {
QUORVIN_UNROLL
    for (int v = 0; v < V; ++v) acc[w][v] = _mm256_loadu_pd(out[w] + k0 + 4 * v);
  }
  const double* x = Ct + i0 * padded + k0;
  for (Index i = i0; i < i1; ++i, x += padded) {
    __m256d row[V];
QUORVIN_UNROLL
    for (int v = 0; v < V; ++v) row[v] = _mm256_loadu_pd(x + 4 * v);
QUORVIN_UNROLL
    for (int w = 0; w < W; ++w) {
      const __m256d b = _mm256_set1_pd(g[w][i]);
QUORVIN_UNROLL
      for (int v = 0; v < V; ++v) acc[w][v] = _mm256_fmadd_pd(row[v], b, acc[w][v]);
    }
  }
QUORVIN_UNROLL
  for (int w = 0; w < W; ++w) {
QUORVIN_UNROLL
    for (int v = 0; v < V; ++v) _mm256_storeu_pd(out[w] + k0 + 4 * v, acc[w][v]);
  }
}

// Up to three vectors of four lanes per pass: the twelve covariates of a usual design take one
// pass, and the two sides of the empirical form (24 padded lanes) two equal ones, which measured
// faster than passes of four vectors and two.
template <int W>
__attribute__((target("avx2,fma"))) void crossColumns(const MatrixXd& Ct, const double* const* g,
                                                      Index i0, Index i1, double* const* out) {
  const Index padded = Ct.rows();
  for (Index k0 = 0; k0 < padded; k0 += 12) {
    const Index v = std::min<Index>(3, (padded - k0) / 4);
    if (v == 3) crossLanes<3, W>(Ct.data(), padded, k0, g, i0, i1, out);
    if (v == 2) crossLanes<2, W>(Ct.data(), padded, k0, g, i0, i1, out);
    if (v == 1) crossLanes<1, W>(Ct.data(), padded, k0, g, i0, i1, out);
  }
}

// A block of rows at a time, every column over it, so that the block of C (about crossBlockBytes)
// stays in the first-level cache; a column's sums carry from one block to the next unchanged.
__attribute__((target("avx2,fma"))) void crossVector(const MatrixXd& Ct, const double* const* cols,
                                                     Index count, Index rows, MatrixXd& out) {
  const Index step = std::max<Index>(
      16, static_cast<Index>(crossBlockBytes / (8.0 * static_cast<double>(Ct.rows()))));
  for (Index i0 = 0; i0 < rows; i0 += step) {
    const Index i1 = std::min(rows, i0 + step);
    Index c = 0;
    for (; c + 4 <= count; c += 4) {
      const double* g[4] = {cols[c], cols[c + 1], cols[c + 2], cols[c + 3]};
      double* o[4] = {out.col(c).data(), out.col(c + 1).data(), out.col(c + 2).data(),
                      out.col(c + 3).data()};
      crossColumns<4>(Ct, g, i0, i1, o);
    }
    for (; c + 2 <= count; c += 2) {
      const double* g[2] = {cols[c], cols[c + 1]};
      double* o[2] = {out.col(c).data(), out.col(c + 1).data()};
      crossColumns<2>(Ct, g, i0, i1, o);
    }
    for (; c < count; ++c) {
      const double* g[1] = {cols[c]};
      double* o[1] = {out.col(c).data()};
      crossColumns<1>(Ct, g, i0, i1, o);
    }
  }
}

// M -= X A, four rows per vector and up to four columns per pass over X, each entry less its
// terms in covariate order (the rows past the last four by the same fused steps).
template <int W>
__attribute__((target("avx2,fma"))) void subtractColumns(const ConstMat& X, const double* const* a,
                                                         double* const* r, Index i0, Index i1) {
  const Index q = X.cols();
  const Index end4 = i0 + (i1 - i0) / 4 * 4;
  for (Index i = i0; i < end4; i += 4) {
    __m256d v[W];
QUORVIN_UNROLL
    for (int w = 0; w < W; ++w) v[w] = _mm256_loadu_pd(r[w] + i);
    for (Index k = 0; k < q; ++k) {
      const __m256d x = _mm256_loadu_pd(X.col(k).data() + i);
QUORVIN_UNROLL
      for (int w = 0; w < W; ++w) v[w] = _mm256_fnmadd_pd(x, _mm256_broadcast_sd(a[w] + k), v[w]);
    }
QUORVIN_UNROLL
    for (int w = 0; w < W; ++w) _mm256_storeu_pd(r[w] + i, v[w]);
  }
  for (int w = 0; w < W; ++w) {
    for (Index i = end4; i < i1; ++i) {
      double v = r[w][i];
      for (Index k = 0; k < q; ++k) v = std::fma(-X(i, k), a[w][k], v);
      r[w][i] = v;
    }
  }
}

// A block of rows at a time (a multiple of four, so that only the last block has rows past
// the vectors), every column over it, so that the block of X stays in cache.
__attribute__((target("avx2,fma"))) void subtractVector(const ConstMat& X, const MatrixXd& A,
                                                        Eigen::Ref<MatrixXd> M) {
  const Index rows = M.rows();
  for (Index i0 = 0; i0 < rows; i0 += projectRows) {
    const Index i1 = std::min(rows, i0 + projectRows);
    Index c = 0;
    for (; c + 4 <= M.cols(); c += 4) {
      const double* a[4] = {A.col(c).data(), A.col(c + 1).data(), A.col(c + 2).data(),
                            A.col(c + 3).data()};
      double* r[4] = {M.col(c).data(), M.col(c + 1).data(), M.col(c + 2).data(),
                      M.col(c + 3).data()};
      subtractColumns<4>(X, a, r, i0, i1);
    }
    for (; c < M.cols(); ++c) {
      const double* a[1] = {A.col(c).data()};
      double* r[1] = {M.col(c).data()};
      subtractColumns<1>(X, a, r, i0, i1);
    }
  }
}
#endif

// Over the n values g of a column: a = g s (written into a, which may be g itself), the sum of
// a^2 and the sum of g e, each in eight running parts in the rows' order, so that a column's
// sums are the same bits wherever it lies and whatever columns share its set.
void scaledSumsPlain(const double* g, const double* s, const double* e, double* a, Index n,
                     double* sq, double* sc, Index& done) {
  Index i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) {
      const double v = g[i + k];
      const double w = v * s[i + k];
      sc[k] = std::fma(v, e[i + k], sc[k]);
      sq[k] = std::fma(w, w, sq[k]);
      a[i + k] = w;
    }
  }
  done = i;
}

#ifdef QUORVIN_X86
// The same in two vectors of four rows, which are the eight parts.
__attribute__((target("avx2,fma"))) void scaledSumsVector(const double* g, const double* s,
                                                          const double* e, double* a, Index n,
                                                          double* sq, double* sc, Index& done) {
  __m256d q0 = _mm256_setzero_pd();
  __m256d q1 = _mm256_setzero_pd();
  __m256d c0 = _mm256_setzero_pd();
  __m256d c1 = _mm256_setzero_pd();
  Index i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256d v0 = _mm256_loadu_pd(g + i);
    const __m256d v1 = _mm256_loadu_pd(g + i + 4);
    const __m256d w0 = _mm256_mul_pd(v0, _mm256_loadu_pd(s + i));
    const __m256d w1 = _mm256_mul_pd(v1, _mm256_loadu_pd(s + i + 4));
    c0 = _mm256_fmadd_pd(v0, _mm256_loadu_pd(e + i), c0);
    c1 = _mm256_fmadd_pd(v1, _mm256_loadu_pd(e + i + 4), c1);
    q0 = _mm256_fmadd_pd(w0, w0, q0);
    q1 = _mm256_fmadd_pd(w1, w1, q1);
    _mm256_storeu_pd(a + i, w0);
    _mm256_storeu_pd(a + i + 4, w1);
  }
  _mm256_storeu_pd(sq, q0);
  _mm256_storeu_pd(sq + 4, q1);
  _mm256_storeu_pd(sc, c0);
  _mm256_storeu_pd(sc + 4, c1);
  done = i;
}
#endif

}  // namespace

// The design's cross-product side held for the projection's loops: C' (q x rows) with its
// q rows padded by zeros to a multiple of four, so that a row of C is whole vector lanes.
MatrixXd paddedRows(const MatrixXd& Ct) {
  const Index padded = (Ct.rows() + 3) / 4 * 4;
  MatrixXd out = MatrixXd::Zero(padded, Ct.cols());
  out.topRows(Ct.rows()) = Ct;
  return out;
}

// C' g (q values each) of the `count` columns g[c], `rows` values each, with Ct =
// paddedRows(C'). Each entry is summed over the rows in their order, a lane per covariate, so
// that a column's cross products are the same bits whatever columns share its call.
MatrixXd crossOfColumns(const MatrixXd& Ct, Index q, const double* const* cols, Index count,
                        Index rows) {
  MatrixXd out = MatrixXd::Zero(Ct.rows(), count);
#ifdef QUORVIN_X86
  if (vectorKernel()) {
    crossVector(Ct, cols, count, rows, out);
    return out.topRows(q);
  }
#endif
  for (Index i0 = 0; i0 < rows; i0 += projectRows) {
    const Index i1 = std::min(rows, i0 + projectRows);
    for (Index c = 0; c < count; ++c) {
      double* acc = out.col(c).data();
      const double* g = cols[c];
      for (Index i = i0; i < i1; ++i) {
        const double* x = Ct.col(i).data();
        const double v = g[i];
        for (Index k = 0; k < q; ++k) acc[k] += x[k] * v;
      }
    }
  }
  return out.topRows(q);
}

// out = C' M (q x w) for the columns of M (rows x w), as crossOfColumns.
MatrixXd crossOf(const MatrixXd& Ct, Index q, const ConstMat& M) {
  std::vector<const double*> cols(static_cast<std::size_t>(M.cols()));
  for (Index c = 0; c < M.cols(); ++c) cols[static_cast<std::size_t>(c)] = M.col(c).data();
  return crossOfColumns(Ct, q, cols.data(), M.cols(), M.rows());
}

// M -= X A for X (rows x q) and A (q x w), each entry less its q terms in covariate order.
void subtractFit(const ConstMat& X, const MatrixXd& A, Eigen::Ref<MatrixXd> M) {
#ifdef QUORVIN_X86
  if (vectorKernel()) {
    subtractVector(X, A, M);
    return;
  }
#endif
  const Index q = X.cols();
  const Index rows = M.rows();
  for (Index i0 = 0; i0 < rows; i0 += projectRows) {
    const Index h = std::min(rows, i0 + projectRows) - i0;
    for (Index c = 0; c < M.cols(); ++c) {
      double* r = M.col(c).data() + i0;
      for (Index k = 0; k < q; ++k) {
        const double a = A(k, c);
        const double* x = X.col(k).data() + i0;
        for (Index i = 0; i < h; ++i) r[i] -= x[i] * a;
      }
    }
  }
}

// For every column of M (n x w): M -= X solve(C' M - D' N), with Ct and Dt the paddedRows()
// of C' and D' (N null:
// no second term); the same coefficients update `also1` (also1 -= Y1 A) and `also2` when
// given. Each column is solved on its own.
void projectOut(Eigen::Ref<MatrixXd> M, const MatrixXd& Ct, const Eigen::LDLT<MatrixXd>& solver,
                const ConstMat& X, const MatrixXd* Dt, Eigen::Ref<MatrixXd>* N,
                const MatrixXd* Y1, Eigen::Ref<MatrixXd>* also1, const MatrixXd* Y2,
                Eigen::Ref<MatrixXd>* also2) {
  const Index q = X.cols();
  MatrixXd cross = crossOf(Ct, q, M);
  if (N != nullptr) cross -= crossOf(*Dt, q, *N);
  MatrixXd A(cross.rows(), cross.cols());
  VectorXd column(cross.rows());
  for (Index c = 0; c < cross.cols(); ++c) {
    column = cross.col(c);
    A.col(c) = solver.solve(column);
  }
  subtractFit(X, A, M);
  if (also1 != nullptr) subtractFit(*Y1, A, *also1);
  if (also2 != nullptr) subtractFit(*Y2, A, *also2);
}

void scaledSums(const double* g, const double* s, const double* e, double* a, Index n,
                double& squares, double& score) {
  double sq[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  double sc[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  Index i = 0;
#ifdef QUORVIN_X86
  if (vectorKernel()) {
    scaledSumsVector(g, s, e, a, n, sq, sc, i);
  } else {
    scaledSumsPlain(g, s, e, a, n, sq, sc, i);
  }
#else
  scaledSumsPlain(g, s, e, a, n, sq, sc, i);
#endif
  double tailSquares = 0.0;
  double tailScore = 0.0;
  for (; i < n; ++i) {
    const double v = g[i];
    const double w = v * s[i];
    tailScore = std::fma(v, e[i], tailScore);
    tailSquares = std::fma(w, w, tailSquares);
    a[i] = w;
  }
  squares = (((sq[0] + sq[4]) + (sq[2] + sq[6])) + ((sq[1] + sq[5]) + (sq[3] + sq[7]))) +
            tailSquares;
  score = (((sc[0] + sc[4]) + (sc[2] + sc[6])) + ((sc[1] + sc[5]) + (sc[3] + sc[7]))) +
          tailScore;
}

}  // namespace quorvin
