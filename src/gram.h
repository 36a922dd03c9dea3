// The gathered Gram kernels behind every set variance: a set's columns are copied a block of
// rows at a time into a small buffer and added to V by a symmetric rank update, so no n x m copy
// of the set is made. A header, so that bench/kernels.cpp times the very same code.
#ifndef QUORVIN_GRAM_H
#define QUORVIN_GRAM_H

#include <algorithm>

#include <Eigen/Dense>

#include "blocking.h"
#include "score.h"

namespace quorvin {

// The Gram matrix of n x m columns that fill(block, start, h) writes into the first h rows of
// block, for the rows start .. start + h - 1. heed(), when given, is called between blocks, so
// that a user interrupt is heard inside a large product.
template <typename Fill, typename Heed = void (*)()>
inline Eigen::MatrixXd gatheredGram(Eigen::Index n, Eigen::Index m, const Fill& fill,
                                    const Heed* heed = nullptr) {
  Eigen::MatrixXd V = Eigen::MatrixXd::Zero(m, m);
  if (n == 0 || m == 0) return V;
  const Eigen::Index rows = std::min(n, gramRows(m));
  Eigen::MatrixXd block(rows, m);
  for (Eigen::Index start = 0; start < n; start += rows) {
    const Eigen::Index h = std::min(rows, n - start);
    fill(block, start, h);
    V.selfadjointView<Eigen::Lower>().rankUpdate(block.topRows(h).transpose());
    if (heed != nullptr) (*heed)();
  }
  V.triangularView<Eigen::StrictlyUpper>() = V.transpose();
  return V;
}

// M_S' M_S for the columns idx of M, each column first shifted by -centre[idx_j] when centre
// is non-empty.
template <typename Heed = void (*)()>
inline Eigen::MatrixXd gramCols(const ConstMat& M, const Eigen::ArrayXi& idx,
                                const Eigen::VectorXd& centre, const Heed* heed = nullptr) {
  return gatheredGram(M.rows(), idx.size(),
                      [&](Eigen::MatrixXd& block, Eigen::Index start, Eigen::Index h) {
    for (Eigen::Index j = 0; j < idx.size(); ++j) {
      if (centre.size() > 0) {
        block.col(j).head(h) = M.col(idx[j]).segment(start, h).array() - centre[idx[j]];
      } else {
        block.col(j).head(h) = M.col(idx[j]).segment(start, h);
      }
    }
  }, heed);
}


// The Gram matrix of the columns idx of M with row i scaled by weights[i], without forming
// diag(weights) M.
template <typename Heed = void (*)()>
inline Eigen::MatrixXd weightedGramCols(const ConstMat& M, const Eigen::ArrayXi& idx,
                                        const double* weights, const Heed* heed = nullptr) {
  const Eigen::Map<const Eigen::VectorXd> w(weights, M.rows());
  return gatheredGram(M.rows(), idx.size(),
                      [&](Eigen::MatrixXd& block, Eigen::Index start, Eigen::Index h) {
    for (Eigen::Index j = 0; j < idx.size(); ++j) {
      block.col(j).head(h) = M.col(idx[j]).segment(start, h).cwiseProduct(w.segment(start, h));
    }
  }, heed);
}

}  // namespace quorvin

#endif
