// Score tests at a mixed-model null fitted in R (R/mixed-model.R): y = X beta + random effects
// with the variance matrix S = dispersion W^-1 + sum_k tau_k K_k. With a whitening matrix L of S
// (S^-1 = L' L) and Q an orthonormal basis of L X, P = L' (I - Q Q') L, so the variance columns
// A = (I - Q Q') L G satisfy A' A = G' P G and the score sums are A' ytilde = G' P y for
// ytilde = (I - Q Q') L y: on the whitened rows the mixed null is a linear model with unit
// weights, and the set's V and W are formed as for every other model.
#ifndef QUORVIN_MIXED_H
#define QUORVIN_MIXED_H

#include <functional>
#include <memory>

#include <Eigen/Dense>
#include <Eigen/SparseCholesky>

#include "base_arguments.h"
#include "base_host.h"
#include "model_columntable.h"
#include "model_scoremodel.h"

namespace quorvin {

// How L is applied, as R hands over S:
// - eigen: one dense kinship, S = U diag(s) U' (U and s from the fit's eigen-decomposition),
//   L = diag(s^-1/2) U';
// - dense: R's upper Cholesky factor R of S (S = R' R), L = R'^-1, one triangular solve;
// - sparse: S itself (its upper triangle, compressed by column), factored here once by Eigen's
//   SimplicialLLT with the AMD ordering, P S P' = F F', L = F^-1 P. Nothing n x n is formed.
enum class Whitening { eigen, dense, sparse };

class MixedModel : public ColumnModel {
 public:
  // `null`: list(route, X, y, and U, s (eigen), R (dense) or i, p, x (sparse)); n the rows of
  // the markers, `columns` their columns (for the table of g' S^-1 g).
  MixedModel(SEXP null, Eigen::Index n, Eigen::Index columns);
  ~MixedModel() override;
  Eigen::Index rows() const override { return n_; }
  void variance(const Markers& markers, const Eigen::ArrayXi& idx, Eigen::Ref<Eigen::MatrixXd> A,
                Eigen::Ref<Eigen::VectorXd> sums, Eigen::Ref<Eigen::MatrixXd> less) const override;
  // The linear model's contributions on the whitened rows, diag(ytilde) A.
  void contributions(const Markers& markers, const Eigen::ArrayXi& idx,
                     Eigen::Ref<Eigen::MatrixXd> U) const override;
  // The rank rule's reference is g' S^-1 g itself (see beforeSquares): no row weight on top.
  double meanRowWeight() const override { return 1.0; }
  Eigen::VectorXd beforeSquares(const Markers& markers, const Eigen::ArrayXi& idx) const override;

 private:
  // Column j (of m) into `to`, n values.
  using ColumnReader = std::function<void(Eigen::Index, double*)>;
  // L B for the columns B that `read` gives, or (I - Q Q') L B when `projected`, into out,
  // in blocks of fixed width (the last one padded with zeros), so that every product has the
  // same shape and a column's bits do not depend on the columns beside it; with `before`,
  // ||L b||^2 of each column there too.
  void whiten(const ColumnReader& read, Eigen::Index m, Eigen::Ref<Eigen::MatrixXd> out,
              bool projected, Eigen::VectorXd* before) const;
  Eigen::MatrixXd whiten(const Eigen::MatrixXd& B, bool projected) const;
  void whitenMarkers(const Markers& markers, const Eigen::ArrayXi& idx,
                     Eigen::Ref<Eigen::MatrixXd> out, bool projected,
                     Eigen::VectorXd* before) const;
  // L B in place for a padded block whose first `width` columns are the data.
  void whitenBlock(Eigen::Ref<Eigen::MatrixXd> B, Eigen::Index width) const;
  // (I - Q Q') B in place.
  void project(Eigen::Ref<Eigen::MatrixXd> B) const;

  Eigen::Index n_ = 0;
  Whitening route_ = Whitening::dense;
  MatView U_;      // eigen
  VecView s_;      // eigen
  MatView R_;      // dense
  struct Sparse;   // sparse: the factor
  std::unique_ptr<Sparse> sparse_;
  Eigen::VectorXd inverseRoot_;  // eigen: s^-1/2
  Eigen::MatrixXd Q_;            // n x q
  Eigen::VectorXd ytilde_;       // (I - Q Q') L y
  ColumnTable beforeTable_;      // ||L g||^2 of each column, once a set has made it
};

}  // namespace quorvin

#endif
