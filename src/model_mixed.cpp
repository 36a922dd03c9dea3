#include "model_mixed.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/SparseCore>

#include "input_markers.h"

namespace quorvin {

using Eigen::ArrayXi;
using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Columns per whitening product: wide enough for the matrix kernels, narrow enough that a
// set's last block wastes little on padding.
constexpr Index whitenWidth = 32;
constexpr Index sparseWidth = 8;

Whitening whiteningOf(SEXP null) {
  const std::string route = asString(element(null, "route", "null"));
  if (route == "eigen") return Whitening::eigen;
  if (route == "dense") return Whitening::dense;
  if (route == "sparse") return Whitening::sparse;
  throw std::invalid_argument("null$route must be \"eigen\", \"dense\" or \"sparse\"");
}

// The piece `name` of the null, or an empty view where the route has none.
MatView optionalMatrix(SEXP null, const char* name) {
  const SEXP x = optionalElement(null, name, "null");
  return x == R_NilValue ? MatView(nullptr, 0, 0) : matrixView(x, name);
}

VecView optionalVector(SEXP null, const char* name) {
  const SEXP x = optionalElement(null, name, "null");
  return x == R_NilValue ? VecView(nullptr, 0) : vectorView(x);
}

}  // namespace

// A simplicial LL' rather than LDL': the whitening needs a square-root factor, F^-1 P, which
// LDL' would give only with D^-1/2 applied on top. AMD keeps the factor of a relatives-only
// matrix (near block diagonal, families) as sparse as the blocks themselves, where the samples'
// own order can fill whole bands. Eigen's factor rather than CHOLMOD's: it is read-only once
// made, so the worker threads solve with it without R's API, and no factor is copied out of R.
struct MixedModel::Sparse {
  Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Upper, Eigen::AMDOrdering<int>> llt;
};

MixedModel::MixedModel(SEXP null, Index n, Index columns)
    : n_(n),
      route_(whiteningOf(null)),
      U_(optionalMatrix(null, "U")),
      s_(optionalVector(null, "s")),
      R_(optionalMatrix(null, "R")),
      beforeTable_(columns, 1) {
  const MatView X = matrixView(element(null, "X", "null"), "null$X");
  const VecView y = vectorView(element(null, "y", "null"));
  if (X.rows() != n || y.size() != n) {
    throw std::invalid_argument("the mixed-model null does not have one row per marker row");
  }
  if (route_ == Whitening::eigen) {
    if (U_.rows() != n || U_.cols() != n || s_.size() != n) {
      throw std::invalid_argument("null$U must be n x n and null$s of length n");
    }
    inverseRoot_ = s_.array().rsqrt().matrix();
  } else if (route_ == Whitening::dense) {
    if (R_.rows() != n || R_.cols() != n) throw std::invalid_argument("null$R must be n x n");
  } else {
    const IntView i = integerView(element(null, "i", "null"));
    const IntView p = integerView(element(null, "p", "null"));
    const VecView x = vectorView(element(null, "x", "null"));
    if (p.size() != n + 1 || i.size() != x.size() || p[n] != i.size()) {
      throw std::invalid_argument("null$i, null$p and null$x do not describe an n x n matrix");
    }
    const Eigen::Map<const Eigen::SparseMatrix<double>> S(n, n, x.size(), p.data(), i.data(),
                                                          x.data());
    sparse_ = std::make_unique<Sparse>();
    sparse_->llt.compute(S);
    if (sparse_->llt.info() != Eigen::Success) {
      throw std::invalid_argument("the variance matrix of the mixed-model null is not positive "
                                  "definite");
    }
  }
  MatrixXd LX = whiten(MatrixXd(X), false);
  const Eigen::HouseholderQR<MatrixXd> qr(LX);
  Q_ = qr.householderQ() * MatrixXd::Identity(n, X.cols());
  ytilde_ = whiten(MatrixXd(y), true).col(0);
}

MixedModel::~MixedModel() = default;

void MixedModel::whitenBlock(Eigen::Ref<MatrixXd> B, Index width) const {
  switch (route_) {
    case Whitening::eigen:
      B = inverseRoot_.asDiagonal() * (U_.transpose() * B);
      break;
    case Whitening::dense:
      R_.transpose().triangularView<Eigen::Lower>().solveInPlace(B);
      break;
    case Whitening::sparse:
      // B holds P b already (see whiten); the solve takes one column at a time, so the
      // padding is left alone.
    {
      auto data = B.leftCols(width);
      sparse_->llt.matrixL().solveInPlace(data);
    }
      break;
  }
}

void MixedModel::whiten(const ColumnReader& read, Index m, Eigen::Ref<MatrixXd> out,
                        bool projected, VectorXd* before) const {
  // A square factor is read once per block, so its blocks are wide; the sparse solve goes a
  // column at a time, so its blocks stay small enough for the allocator to reuse.
  const Index blockWidth = route_ == Whitening::sparse ? sparseWidth : whitenWidth;
  MatrixXd block(n_, blockWidth);
  MatrixXd given(route_ == Whitening::sparse ? n_ : 0, blockWidth);
  for (Index j0 = 0; j0 < m; j0 += blockWidth) {
    const Index width = std::min(blockWidth, m - j0);
    if (route_ == Whitening::sparse) {
      for (Index j = 0; j < width; ++j) read(j0 + j, given.col(j).data());
      block.leftCols(width).noalias() = sparse_->llt.permutationP() * given.leftCols(width);
    } else {
      for (Index j = 0; j < width; ++j) read(j0 + j, block.col(j).data());
    }
    block.rightCols(blockWidth - width).setZero();
    whitenBlock(block, width);
    if (before) {
      for (Index j = 0; j < width; ++j) (*before)[j0 + j] = block.col(j).squaredNorm();
    }
    if (projected) project(block);
    out.middleCols(j0, width) = block.leftCols(width);
  }
}

MatrixXd MixedModel::whiten(const MatrixXd& B, bool projected) const {
  MatrixXd out(n_, B.cols());
  whiten([&B](Index j, double* to) { Eigen::Map<VectorXd>(to, B.rows()) = B.col(j); },
         B.cols(), out, projected, nullptr);
  return out;
}

void MixedModel::whitenMarkers(const Markers& markers, const ArrayXi& idx,
                               Eigen::Ref<MatrixXd> out, bool projected,
                               VectorXd* before) const {
  whiten([&](Index j, double* to) { markers.column(idx[j], to); }, idx.size(), out, projected,
         before);
}

void MixedModel::project(Eigen::Ref<MatrixXd> B) const {
  if (Q_.cols() == 0) return;
  // On whole padded blocks (or the one column of y), so that every product has one shape.
  const MatrixXd coef = Q_.transpose() * B;
  B.noalias() -= Q_ * coef;
}

void MixedModel::variance(const Markers& markers, const ArrayXi& idx, Eigen::Ref<MatrixXd> A,
                          Eigen::Ref<VectorXd> sums, Eigen::Ref<MatrixXd>) const {
  VectorXd before(idx.size());
  whitenMarkers(markers, idx, A, true, &before);
  for (Index j = 0; j < idx.size(); ++j) beforeTable_.keep(idx[j], &before[j]);
  for (Index j = 0; j < idx.size(); ++j) sums[j] = A.col(j).dot(ytilde_);
}

void MixedModel::contributions(const Markers& markers, const ArrayXi& idx,
                               Eigen::Ref<MatrixXd> U) const {
  whitenMarkers(markers, idx, U, true, nullptr);
  U = ytilde_.asDiagonal() * U;
}

VectorXd MixedModel::beforeSquares(const Markers& markers, const ArrayXi& idx) const {
  VectorXd out(idx.size());
  std::vector<Index> missing;
  for (Index j = 0; j < idx.size(); ++j) {
    const double* kept = beforeTable_.find(idx[j]);
    if (kept) {
      out[j] = *kept;
    } else {
      missing.push_back(j);
    }
  }
  if (missing.empty()) return out;
  ArrayXi rest(static_cast<Index>(missing.size()));
  for (std::size_t k = 0; k < missing.size(); ++k) rest[static_cast<Index>(k)] = idx[missing[k]];
  VectorXd squares(rest.size());
  MatrixXd whitened(n_, rest.size());
  whitenMarkers(markers, rest, whitened, false, &squares);
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const Index at = static_cast<Index>(k);
    beforeTable_.keep(rest[at], &squares[at]);
    out[missing[k]] = squares[at];
  }
  return out;
}

}  // namespace quorvin
