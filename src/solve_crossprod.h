// The products of column blocks behind every Gram matrix: C += A' B, where each entry is the
// dot product of a column of A with a column of B. Where the processor has 256-bit vectors with
// fused multiply-add (checked once, at run time, so that the portable build uses them too), a
// kernel of our own forms them; elsewhere Eigen's products do.
#ifndef QUORVIN_CROSSPROD_H
#define QUORVIN_CROSSPROD_H

#include <Eigen/Dense>

#include "base_types.h"

// Loops of fixed trip counts over vector sums (a kernel's tile): unrolled, their sums stay in
// registers; left rolled, the compiler keeps them in memory and every step stores and reloads
// them.
#if defined(__clang__)
#define QUORVIN_UNROLL _Pragma("unroll")
#else
#define QUORVIN_UNROLL _Pragma("GCC unroll 4")
#endif

namespace quorvin {

// Whether addCross() runs the vector kernel on this machine, and whether it sends products of
// at least blasColumns columns (on both sides) to R's BLAS, which it does where that BLAS is a
// tuned one (OpenBLAS, MKL, BLIS, Accelerate, ATLAS), as R reports it: the package tells it
// through setTunedBlas() when it is loaded, before any product. QUORVIN_KERNEL in the
// environment, read when the package is loaded, overrides both: "eigen" keeps Eigen's
// products, "own" the package's kernels (never the BLAS), "blas" sends large products to R's
// BLAS whatever it is.
bool vectorKernel();
bool blasKernel();
void setTunedBlas(bool tuned);

// Whether addCross() forms a product of ma x mb columns (at any row count) with the vector
// kernel, where every entry of C is a sum of its own two columns in one fixed order, so that it
// does not depend on the shape of the product or on the other columns in it.
bool entrywise(Eigen::Index ma, Eigen::Index mb);

// C(j, l) += sum_i A(i, j) B(i, l) over the h rows of A (h x ma) and B (h x mb), each column
// contiguous with the given leading dimensions; C is ma x mb with leading dimension ldc. When
// `lower` is set, A and B are the same block and only the entries with j >= l are touched.
void addCross(double* C, Eigen::Index ldc, const double* A, Eigen::Index lda, Eigen::Index ma,
              const double* B, Eigen::Index ldb, Eigen::Index mb, Eigen::Index h, bool lower);

// The lower triangle of V += A' A.
inline void addGram(Eigen::Ref<Eigen::MatrixXd> V, const Eigen::Ref<const Eigen::MatrixXd>& A) {
  addCross(V.data(), V.outerStride(), A.data(), A.outerStride(), A.cols(), A.data(),
           A.outerStride(), A.cols(), A.rows(), true);
}

// C += A' B.
inline void addCrossOf(Eigen::Ref<Eigen::MatrixXd> C, const Eigen::Ref<const Eigen::MatrixXd>& A,
                       const Eigen::Ref<const Eigen::MatrixXd>& B) {
  addCross(C.data(), C.outerStride(), A.data(), A.outerStride(), A.cols(), B.data(),
           B.outerStride(), B.cols(), A.rows(), false);
}

// The projection kernels of the fitted models (model_adjusted.h), whose entries are each
// summed in one fixed order (over the rows in their order, a lane per covariate), so that a
// column's values are the same bits whatever columns share its call; with the vector kernel
// (vectorKernel()) in 256-bit lanes with fused multiply-adds.

// The design's cross-product side held for the projection's loops: C' (q x rows) with its q
// rows padded by zeros to a multiple of four, so that a row of C is whole vector lanes.
Eigen::MatrixXd paddedRows(const Eigen::MatrixXd& Ct);

// C' g (q values each) of the `count` columns cols[c], `rows` values each, with Ct =
// paddedRows(C').
Eigen::MatrixXd crossOfColumns(const Eigen::MatrixXd& Ct, Eigen::Index q, const double* const* cols,
                               Eigen::Index count, Eigen::Index rows);

// C' M (q x w) for the columns of M (rows x w), as crossOfColumns.
Eigen::MatrixXd crossOf(const Eigen::MatrixXd& Ct, Eigen::Index q, const ConstMat& M);

// M -= X A for X (rows x q) and A (q x w), each entry less its q terms in covariate order.
void subtractFit(const ConstMat& X, const Eigen::MatrixXd& A, Eigen::Ref<Eigen::MatrixXd> M);

// For every column of M (n x w): M -= X solve(C' M - D' N), with Ct and Dt the paddedRows()
// of C' and D' (N null: no second term); the same coefficients update `also1` (also1 -= Y1 A)
// and `also2` when given. Each column is solved on its own.
void projectOut(Eigen::Ref<Eigen::MatrixXd> M, const Eigen::MatrixXd& Ct,
                const Eigen::LDLT<Eigen::MatrixXd>& solver, const ConstMat& X,
                const Eigen::MatrixXd* Dt, Eigen::Ref<Eigen::MatrixXd>* N,
                const Eigen::MatrixXd* Y1, Eigen::Ref<Eigen::MatrixXd>* also1,
                const Eigen::MatrixXd* Y2, Eigen::Ref<Eigen::MatrixXd>* also2);

// Over the n values g of a column: a = g s (written into a, which may be g itself),
// `squares` the sum of a^2 and `score` the sum of g e, each in eight running parts in the
// rows' order, so that a column's sums are the same bits wherever it lies and whatever columns
// share its set.
void scaledSums(const double* g, const double* s, const double* e, double* a, Eigen::Index n,
                double& squares, double& score);

}  // namespace quorvin

#endif
