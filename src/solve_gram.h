// The gathered Gram kernels behind every set variance: a set's columns are copied a block of
// rows at a time into a small buffer and added to V by a symmetric rank update, so no n x m copy
// of the set is made. A header, so that bench/kernels.cpp times the very same code.
#ifndef QUORVIN_GRAM_H
#define QUORVIN_GRAM_H

#include <algorithm>
#include <cstring>
#include <vector>

#include <Eigen/Dense>

#include "base_blocking.h"
#include "base_types.h"
#include "solve_crossprod.h"

namespace quorvin {

// The Gram matrix of n x m columns, taken gramRows(m) rows at a time: rows(block, start, h)
// gives the rows start .. start + h - 1 (written into block, or lying elsewhere already).
// heed(), when given, is called between blocks, so that a user interrupt is heard inside a
// large product.
template <typename Rows, typename Heed = void (*)()>
inline Eigen::MatrixXd blockedGram(Eigen::Index n, Eigen::Index m, const Rows& rows,
                                   bool gathered, const Heed* heed) {
  Eigen::MatrixXd V = Eigen::MatrixXd::Zero(m, m);
  if (n == 0 || m == 0) return V;
  const Eigen::Index step = std::min(n, gramRows(m));
  Eigen::MatrixXd block(gathered ? step : 0, m);
  for (Eigen::Index start = 0; start < n; start += step) {
    const Eigen::Index h = std::min(step, n - start);
    addGram(V, rows(block, start, h));
    if (heed != nullptr) (*heed)();
  }
  V.triangularView<Eigen::StrictlyUpper>() = V.transpose();
  return V;
}

// The same, from the columns that fill(block, start, h) writes into the first h rows of block.
template <typename Fill, typename Heed = void (*)()>
inline Eigen::MatrixXd gatheredGram(Eigen::Index n, Eigen::Index m, const Fill& fill,
                                    const Heed* heed = nullptr) {
  return blockedGram(n, m, [&](Eigen::MatrixXd& block, Eigen::Index start, Eigen::Index h) {
    fill(block, start, h);
    return block.topRows(h);
  }, true, heed);
}

// Whether idx lists consecutive columns, in order.
inline bool consecutive(const Eigen::ArrayXi& idx) {
  for (Eigen::Index j = 1; j < idx.size(); ++j) {
    if (idx[j] != idx[0] + j) return false;
  }
  return idx.size() > 0;
}

// M_S' M_S for the columns idx of M, each column first shifted by -centre[idx_j] when centre
// is non-empty. Consecutive columns (a set's own block, a window in a shared one) are read
// where they lie; the blocks of rows are the same as when gathered, so the result has the same
// bits.
template <typename Heed = void (*)()>
inline Eigen::MatrixXd gramCols(const ConstMat& M, const Eigen::ArrayXi& idx,
                                const Eigen::VectorXd& centre, const Heed* heed = nullptr) {
  if (centre.size() == 0 && consecutive(idx)) {
    const auto S = M.middleCols(idx[0], idx.size());
    return blockedGram(M.rows(), idx.size(),
                       [&](Eigen::MatrixXd&, Eigen::Index start, Eigen::Index h) {
      return S.middleRows(start, h);
    }, false, heed);
  }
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

// A weight vector that takes two values only, as the squared residuals of a binary outcome do:
// `low` everywhere except at `rows` (ascending), where it is `high`.
struct TwoLevels {
  double low = 0.0;
  double high = 0.0;
  std::vector<int> rows;
};

// Whether w holds at most two distinct values; if so, `levels` describes it.
inline bool twoLevels(const ConstVec& w, TwoLevels& levels) {
  const Eigen::Index n = w.size();
  if (n == 0) return false;
  double a = w[0];
  double b = a;
  for (Eigen::Index i = 1; i < n; ++i) {
    const double v = w[i];
    if (v == a || v == b) continue;
    if (a != b || !(v == v)) return false;
    b = v;
  }
  if (!(a == a)) return false;
  levels.low = std::min(a, b);
  levels.high = std::max(a, b);
  levels.rows.clear();
  if (a != b) {
    for (Eigen::Index i = 0; i < n; ++i) {
      if (w[i] == levels.high) levels.rows.push_back(static_cast<int>(i));
    }
  }
  return true;
}

// Position of the pair (j, l), l <= j < m, in the lower triangle of an m x m matrix read column
// by column.
inline Eigen::Index pairIndex(Eigen::Index m, Eigen::Index j, Eigen::Index l) {
  return l * m - l * (l - 1) / 2 + (j - l);
}

// sum[t] += the sum of P(t, rows[r] - start) over r < count, for every t. A slice of sum is
// held in independent accumulators (registers, where the compiler has vector types) while the
// rows are read, so the work is one load and one add per entry, with no partial sums stored in
// between.
inline void addRows(const Eigen::MatrixXd& P, const int* rows, std::size_t count,
                    Eigen::Index start, double* sum) {
  const Eigen::Index T = P.rows();
  // Offsets from the block's first row, so that no pointer points before the block.
  const double* base = P.data();
  Eigen::Index t0 = 0;
#if defined(__GNUC__)
  typedef double Pair __attribute__((vector_size(16)));
  auto load = [](const double* p) {
    Pair x;
    std::memcpy(&x, p, sizeof x);
    return x;
  };
  auto put = [](double* out, const Pair& x) {
    out[0] += x[0];
    out[1] += x[1];
  };
  // Eight pairs per slice: enough independent adds to hide their latency, few enough to stay in
  // registers.
  for (; t0 + 16 <= T; t0 += 16) {
    Pair a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
    for (std::size_t r = 0; r < count; ++r) {
      const double* p = base + (static_cast<Eigen::Index>(rows[r]) - start) * T + t0;
      a0 += load(p);
      a1 += load(p + 2);
      a2 += load(p + 4);
      a3 += load(p + 6);
      a4 += load(p + 8);
      a5 += load(p + 10);
      a6 += load(p + 12);
      a7 += load(p + 14);
    }
    put(sum + t0, a0);
    put(sum + t0 + 2, a1);
    put(sum + t0 + 4, a2);
    put(sum + t0 + 6, a3);
    put(sum + t0 + 8, a4);
    put(sum + t0 + 10, a5);
    put(sum + t0 + 12, a6);
    put(sum + t0 + 14, a7);
  }
#endif
  for (; t0 < T; ++t0) {
    double acc = 0.0;
    for (std::size_t r = 0; r < count; ++r) {
      acc += base[(static_cast<Eigen::Index>(rows[r]) - start) * T + t0];
    }
    sum[t0] += acc;
  }
}

// Rows per block of the pairwise products of an m-column set over n observations (below).
inline Eigen::Index pairRows(Eigen::Index n, Eigen::Index m) {
  const Eigen::Index T = std::max<Eigen::Index>(m * (m + 1) / 2, 1);
  return std::max<Eigen::Index>(pairRowsMin, std::min(n, pairBudget / T));
}

// The Gram matrices R' diag(w_b) R of one set's columns R (n x m) for many weight vectors w_b
// at once: column b of the result holds the lower triangle of the b-th (see pairIndex). The
// products R_ij R_il of a block of rows are formed once and shared by all weight vectors, so
// the work per weight vector is one pass over them: a matrix product with the block of
// weights (the columns of `weights`, n x count, where each weight is weight(i, b)), or, where
// `levels` describes every w_b, low_b R'R plus (high_b - low_b) times the products summed over
// the rows of high_b alone. heed(), when given, is called between blocks.
template <typename Weight, typename Heed = void (*)()>
inline Eigen::MatrixXd weightedGrams(const Eigen::MatrixXd& R, Eigen::Index count,
                                     const Weight& weight, const TwoLevels* levels,
                                     const Heed* heed = nullptr) {
  const Eigen::Index n = R.rows();
  const Eigen::Index m = R.cols();
  const Eigen::Index T = m * (m + 1) / 2;
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(T, count);
  if (n == 0 || T == 0 || count == 0) return H;
  const Eigen::Index rows = pairRows(n, m);
  Eigen::MatrixXd P(T, std::min(rows, n));
  Eigen::MatrixXd Rt(m, std::min(rows, n));
  Eigen::MatrixXd W;
  Eigen::VectorXd all;
  std::vector<std::size_t> next;
  if (levels != nullptr) {
    all = Eigen::VectorXd::Zero(T);
    next.assign(static_cast<std::size_t>(count), 0);
  }
  for (Eigen::Index start = 0; start < n; start += rows) {
    const Eigen::Index h = std::min(rows, n - start);
    Rt.leftCols(h) = R.middleRows(start, h).transpose();
    for (Eigen::Index i = 0; i < h; ++i) {
      const double* r = Rt.col(i).data();
      double* out = P.col(i).data();
      for (Eigen::Index l = 0; l < m; ++l) {
        const double a = r[l];
        for (Eigen::Index j = l; j < m; ++j) *out++ = r[j] * a;
      }
    }
    if (levels == nullptr) {
      W.resize(h, count);
      for (Eigen::Index b = 0; b < count; ++b) {
        for (Eigen::Index i = 0; i < h; ++i) W(i, b) = weight(start + i, b);
      }
      H.noalias() += P.leftCols(h) * W;
    } else {
      all += P.leftCols(h).rowwise().sum();
      const Eigen::Index end = start + h;
      for (Eigen::Index b = 0; b < count; ++b) {
        const std::vector<int>& at = levels[b].rows;
        std::size_t& k = next[static_cast<std::size_t>(b)];
        const std::size_t first = k;
        while (k < at.size() && at[k] < end) ++k;
        addRows(P, at.data() + first, k - first, start, H.col(b).data());
      }
    }
    if (heed != nullptr) (*heed)();
  }
  if (levels != nullptr) {
    for (Eigen::Index b = 0; b < count; ++b) {
      H.col(b) = levels[b].low * all + (levels[b].high - levels[b].low) * H.col(b);
    }
  }
  return H;
}

// The m x m symmetric matrix whose lower triangle is `lower` (see pairIndex).
inline Eigen::MatrixXd fromLower(const Eigen::Ref<const Eigen::VectorXd>& lower, Eigen::Index m) {
  Eigen::MatrixXd V(m, m);
  Eigen::Index t = 0;
  for (Eigen::Index l = 0; l < m; ++l) {
    for (Eigen::Index j = l; j < m; ++j) {
      V(j, l) = lower[t];
      V(l, j) = lower[t];
      ++t;
    }
  }
  return V;
}

}  // namespace quorvin

#endif
