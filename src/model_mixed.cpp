#include "model_mixed.h"

#include <algorithm>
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
  MatrixXd LX = whiten(MatrixXd(X));
  const Eigen::HouseholderQR<MatrixXd> qr(LX);
  Q_ = qr.householderQ() * MatrixXd::Identity(n, X.cols());
  MatrixXd Ly = whiten(MatrixXd(y));
  project(Ly);
  ytilde_ = Ly.col(0);
}

MixedModel::~MixedModel() = default;

void MixedModel::whitenBlock(Eigen::Ref<MatrixXd> B) const {
  switch (route_) {
    case Whitening::eigen:
      B = inverseRoot_.asDiagonal() * (U_.transpose() * B);
      break;
    case Whitening::dense:
      R_.transpose().triangularView<Eigen::Lower>().solveInPlace(B);
      break;
    case Whitening::sparse: {
      const auto& llt = sparse_->llt;
      MatrixXd permuted = llt.permutationP() * B;
      llt.matrixL().solveInPlace(permuted);
      B = permuted;
      break;
    }
  }
}

MatrixXd MixedModel::whiten(const MatrixXd& B) const {
  MatrixXd out(B.rows(), B.cols());
  MatrixXd block(B.rows(), whitenWidth);
  for (Index j0 = 0; j0 < B.cols(); j0 += whitenWidth) {
    const Index width = std::min(whitenWidth, B.cols() - j0);
    block.leftCols(width) = B.middleCols(j0, width);
    block.rightCols(whitenWidth - width).setZero();
    whitenBlock(block);
    out.middleCols(j0, width) = block.leftCols(width);
  }
  return out;
}

void MixedModel::project(Eigen::Ref<MatrixXd> B) const {
  if (Q_.cols() == 0) return;
  // Column by column, so that a column's bits do not depend on its neighbours.
  for (Index j = 0; j < B.cols(); ++j) {
    const VectorXd coef = Q_.transpose() * B.col(j);
    B.col(j).noalias() -= Q_ * coef;
  }
}

void MixedModel::variance(const Markers& markers, const ArrayXi& idx, Eigen::Ref<MatrixXd> A,
                          Eigen::Ref<VectorXd> sums, Eigen::Ref<MatrixXd>) const {
  A = whiten(markers.gather(idx));
  for (Index j = 0; j < idx.size(); ++j) {
    const double square = A.col(j).squaredNorm();
    beforeTable_.keep(idx[j], &square);
  }
  project(A);
  for (Index j = 0; j < idx.size(); ++j) sums[j] = A.col(j).dot(ytilde_);
}

void MixedModel::contributions(const Markers& markers, const ArrayXi& idx,
                               Eigen::Ref<MatrixXd> U) const {
  U = whiten(markers.gather(idx));
  project(U);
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
  const MatrixXd B = whiten(markers.gather(rest));
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const double square = B.col(static_cast<Index>(k)).squaredNorm();
    beforeTable_.keep(rest[static_cast<Index>(k)], &square);
    out[missing[k]] = square;
  }
  return out;
}

}  // namespace quorvin
