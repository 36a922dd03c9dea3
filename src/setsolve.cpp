#include "setsolve.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "blocking.h"
#include "setstat.h"

namespace quorvin {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

// y = L^-1 b for the Cholesky factor of M (lower triangle read), or false when M is not
// numerically positive definite.
bool choleskySolve(const MatrixXd& M, const VectorXd& b, VectorXd& y) {
  const Eigen::LLT<MatrixXd> llt(M);
  if (llt.info() != Eigen::Success) return false;
  y = llt.matrixL().solve(b);
  return true;
}

// A fixed start for inverse iteration: no random draws, so R's generator is never touched and
// every run gives the same value.
MatrixXd startBlock(Index n, Index d) {
  MatrixXd N(n, d);
  std::uint32_t state = 2463534242u;
  for (Index k = 0; k < N.size(); ++k) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    N.data()[k] = static_cast<double>(state) / 4294967296.0 - 0.5;
  }
  return N;
}

MatrixXd orthonormal(const MatrixXd& N) {
  const Eigen::HouseholderQR<MatrixXd> qr(N);
  return qr.householderQ() * MatrixXd::Identity(N.rows(), N.cols());
}

// x = M+ b through deflation, for a symmetric M (lower triangle read) with ascending eigenvalues
// `values` of which the d = n - r smallest are dropped. The dropped directions N come from
// inverse iteration on M + shift I (the eigenvalues tell how many and how fast it converges);
// then M + c N N', with c the smallest kept eigenvalue, has the kept eigen-pairs of M and c in
// place of the dropped ones, so it is as well conditioned as the kept part and a Cholesky
// factor solves it. Removing the N part of that solution leaves M+ b. False when the dropped
// directions are too many or too close to the kept ones for this to be exact to rounding.
bool deflatedSolve(const MatrixXd& M, const VectorXd& values, Index r, const VectorXd& b,
                   VectorXd& x) {
  const Index n = M.rows();
  const Index d = n - r;
  if (r == 0 || d == 0 || static_cast<double>(d) > deflateShare * static_cast<double>(n)) {
    return false;
  }
  const double largest = values[n - 1];
  const double kept = values[d];
  if (!(largest > 0.0) || !(kept > choleskyFloor * largest)) return false;
  // A shift that makes M + shift I positive definite in spite of rounding, small beside the
  // kept eigenvalues.
  const double noise = static_cast<double>(n) * eps * std::abs(largest);
  const double shift = std::max(0.0, -values[0]) + noise;
  const double dropped = std::max(std::abs(values[d - 1]), std::abs(values[0]));
  const double rate = (dropped + shift) / (kept + shift);
  if (!(rate < 1e-2)) return false;

  MatrixXd shifted = M;
  shifted.diagonal().array() += shift;
  const Eigen::LLT<MatrixXd> inner(shifted);
  if (inner.info() != Eigen::Success) return false;
  MatrixXd N = orthonormal(startBlock(n, d));
  // Each step shrinks the kept part of N by `rate`; stop well below rounding.
  constexpr double enough = 1e-18;
  double left = 1.0;
  for (int step = 0; step < 10 && left > enough; ++step) {
    N = orthonormal(inner.solve(N));
    left *= rate;
  }
  if (left > enough) return false;

  MatrixXd deflated = M;
  deflated.selfadjointView<Eigen::Lower>().rankUpdate(N, kept);
  const Eigen::LLT<MatrixXd> outer(deflated);
  if (outer.info() != Eigen::Success) return false;
  x = outer.solve(b);
  x -= N * (N.transpose() * x);
  return x.allFinite();
}

// 1 / trace(M^-1) = 1 / |L^-1|_F^2 for the Cholesky factor L of M: a lower bound on every
// eigenvalue of M. L^-1 is lower triangular, so a block of its columns solves only the trailing
// part of L (a third of the work of solving L X = I whole). Each pivot L_ii^2 is at least the
// smallest eigenvalue, so a pivot at or below `needed` ends the work early, with 0.
double eigenvalueFloor(const Eigen::LLT<MatrixXd>& llt, double needed) {
  const MatrixXd& L = llt.matrixLLT();
  const Index n = L.rows();
  if (!(L.diagonal().cwiseAbs2().minCoeff() > needed)) return 0.0;
  constexpr Index width = 64;
  double sum = 0.0;
  MatrixXd block;
  for (Index j0 = 0; j0 < n; j0 += width) {
    const Index w = std::min(width, n - j0);
    block = MatrixXd::Zero(n - j0, w);
    block.topRows(w).setIdentity();
    L.bottomRightCorner(n - j0, n - j0).triangularView<Eigen::Lower>().solveInPlace(block);
    sum += block.squaredNorm();
  }
  return 1.0 / sum;
}

// A lower bound on the largest eigenvalue of M (lower triangle read): the larger of its largest
// diagonal entry and the Rayleigh quotient after a few power steps, both values of v' M v for
// a unit v.
double largestBelow(const MatrixXd& M) {
  VectorXd v = M.diagonal().cwiseAbs().cwiseSqrt();
  double quotient = 0.0;
  for (int step = 0; step < 4; ++step) {
    const double norm = v.norm();
    if (!(norm > 0.0 && std::isfinite(norm))) break;
    v /= norm;
    const VectorXd Mv = M.selfadjointView<Eigen::Lower>() * v;
    quotient = std::max(quotient, v.dot(Mv));
    v = Mv;
  }
  return std::max(M.diagonal().maxCoeff(), quotient);
}

// The rank and x = M+ b of a rank-deficient M (lower triangle read) without its eigenvalues,
// when they can be proven. A pivoted LDL' factor names the nearly null directions: its tiny
// trailing pivots, whose vectors N = P' L^-T e_k leave residuals M N of the pivots' size. As
// M + c N N' differs from M by rank d = cols(N), M has n - d eigenvalues of at least
// F = 1 / trace((M + c N N')^-1), which must clear the cut-off by `margin`; and, N being
// orthonormal, d eigenvalues within 2 |M N|_F of zero, which must stay below it by `margin`.
// N is then refined by inverse iteration until its angle to the null space (at most
// |M N - N H|_F / (F - |H|_F), H = N' M N) is down to the rounding of the eigen route, and
// M + c N N', with c the smallest kept pivot, is solved as in deflatedSolve.
// The trailing pivots of a pivoted LDL' factor at or below tolerance * (the largest): the
// directions that look dropped.
Index tinyPivots(const Eigen::LDLT<MatrixXd>& ldlt, double tolerance) {
  const VectorXd& pivots = ldlt.vectorD();
  const Index n = pivots.size();
  const double top = pivots.cwiseAbs().maxCoeff();
  if (!(top > 0.0 && std::isfinite(top))) return -1;
  Index d = 0;
  while (d < n && std::abs(pivots[n - 1 - d]) <= tolerance * top) ++d;
  return d;
}

bool certifiedDeflation(const MatrixXd& M, const Eigen::LDLT<MatrixXd>& ldlt, const VectorXd& b,
                        double tolerance, double margin, VectorXd& x, int& rank) {
  const Index n = M.rows();
  if (!(tolerance > 0.0 && tolerance < 1.0) || n < 2) return false;
  const VectorXd& pivots = ldlt.vectorD();
  const Index d = tinyPivots(ldlt, tolerance);
  if (d <= 0 || static_cast<double>(d) > deflateShare * static_cast<double>(n)) return false;
  const double c = pivots[n - 1 - d];
  if (!(c > 0.0)) return false;

  MatrixXd E = MatrixXd::Zero(n, d);
  E.bottomRows(d).setIdentity();
  MatrixXd N = ldlt.matrixU().solve(E);
  N = ldlt.transpositionsP().transpose() * N;
  N = orthonormal(N);

  const double largestLow = largestBelow(M);
  const double trace = M.diagonal().sum();
  const double floor = std::max(tolerance, choleskyFloor);
  auto deflate = [&](const MatrixXd& directions) {
    MatrixXd deflated = M;
    deflated.selfadjointView<Eigen::Lower>().rankUpdate(directions, c);
    return Eigen::LLT<MatrixXd>(deflated);
  };
  Eigen::LLT<MatrixXd> llt = deflate(N);
  if (llt.info() != Eigen::Success) return false;
  const double F = eigenvalueFloor(llt, 2.0 * floor * trace + margin);
  if (!(F > 2.0 * floor * trace + margin)) return false;

  const double enough = 64.0 * eps * trace / F;
  bool refined = false;
  Eigen::LLT<MatrixXd> shifted;
  for (int step = 0;; ++step) {
    const MatrixXd MN = M.selfadjointView<Eigen::Lower>() * N;
    const MatrixXd H = N.transpose() * MN;
    const double near = 2.0 * MN.norm();
    if (!(near + margin < 0.5 * tolerance * largestLow) || !(near < 0.5 * F)) return false;
    const double angle = (MN - N * H).norm() / (F - H.norm());
    if (angle <= enough) break;
    if (step == 3) return false;
    if (!refined) {
      MatrixXd S = M;
      S.diagonal().array() += margin;
      shifted.compute(S);
      if (shifted.info() != Eigen::Success) return false;
      refined = true;
    }
    N = orthonormal(shifted.solve(N));
  }
  if (refined) {
    llt = deflate(N);
    if (llt.info() != Eigen::Success) return false;
  }
  x = llt.solve(b);
  x -= N * (N.transpose() * x);
  rank = static_cast<int>(n - d);
  return x.allFinite();
}

// Columns j0 .. j0 + w - 1 of the n x m block A whose Gram matrix setVariance forms (before
// `scale`), written into the first w columns of `panel`, mirroring setVariance: rows scaled by
// rowScale, or columns shifted by -centre.
void gatherPanel(const VarianceSource& source, const Eigen::ArrayXi& idx, Index j0, Index w,
                 MatrixXd& panel) {
  const ConstMat& M = source.columns;
  const Index n = M.rows();
  for (Index j = 0; j < w; ++j) {
    const Index c = idx[j0 + j];
    if (source.rowScale != nullptr) {
      panel.col(j) = M.col(c).cwiseProduct(Eigen::Map<const VectorXd>(source.rowScale, n));
    } else if (source.centre.size() > 0) {
      panel.col(j) = M.col(c).array() - source.centre[c];
    } else {
      panel.col(j) = M.col(c);
    }
  }
}

// A A' (exactly symmetric) and b = A s, a panel of columns of A at a time, so neither the n x m
// block nor the m x m variance is ever formed.
void dualGram(const VarianceSource& source, const Eigen::ArrayXi& idx, const VectorXd& s,
              MatrixXd& M, VectorXd& b) {
  const Index n = source.columns.rows();
  const Index m = idx.size();
  const Index width = std::min(m, dualPanel);
  M = MatrixXd::Zero(n, n);
  b = VectorXd::Zero(n);
  MatrixXd panel(n, width);
  for (Index j0 = 0; j0 < m; j0 += width) {
    const Index w = std::min(width, m - j0);
    gatherPanel(source, idx, j0, w, panel);
    M.selfadjointView<Eigen::Lower>().rankUpdate(panel.leftCols(w));
    b.noalias() += panel.leftCols(w) * s.segment(j0, w);
    if (source.heed != nullptr) (*source.heed)();
  }
  M.triangularView<Eigen::StrictlyUpper>() = M.transpose();
}

// M and b without the observations whose row of A is zero (a zero diagonal entry of M): such
// a row adds nothing to A'A but an exact zero eigenvalue to A A' (a censored observation's Cox
// score is one). A NaN row stays.
void dropZeroRows(MatrixXd& M, VectorXd& b) {
  std::vector<Index> rows;
  rows.reserve(static_cast<std::size_t>(M.rows()));
  for (Index i = 0; i < M.rows(); ++i) {
    if (!(M(i, i) == 0.0)) rows.push_back(i);
  }
  const Index kept = static_cast<Index>(rows.size());
  if (kept == M.rows()) return;
  MatrixXd Mk(kept, kept);
  VectorXd bk(kept);
  for (Index c = 0; c < kept; ++c) {
    bk[c] = b[rows[c]];
    for (Index r = 0; r < kept; ++r) Mk(r, c) = M(rows[r], rows[c]);
  }
  M.swap(Mk);
  b.swap(bk);
}

}  // namespace

int keptCount(const VectorXd& values, double tolerance) {
  const Index m = values.size();
  if (m == 0) return 0;
  double largest = values[0];
  for (Index k = 1; k < m; ++k) {
    if (values[k] > largest) largest = values[k];
  }
  const double cutoff = largest * tolerance;
  int r = 0;
  for (Index k = 0; k < m; ++k) {
    if (values[k] > cutoff) ++r;
  }
  return r;
}

bool certifiedSolve(const MatrixXd& V, const VectorXd& s, double tolerance, Solved& out) {
  const Index m = V.rows();
  if (!(tolerance < 1.0)) return false;
  const Eigen::LLT<MatrixXd> llt(V);
  if (llt.info() != Eigen::Success) return false;
  // Every eigenvalue lies between 1 / trace(V^-1) = 1 / |L^-1|_F^2 and trace(V). When the first
  // bound clears the cut-off (and the Cholesky floor) with room for the eigen-solver's rounding
  // to spare, the eigenvalues would keep all m directions and take the Cholesky solve below.
  const double trace = V.diagonal().sum();
  const double noise = certifyNoise * static_cast<double>(m) * eps * trace;
  const double needed = 2.0 * std::max(tolerance, choleskyFloor) * trace + noise;
  if (!(trace > 0.0 && std::isfinite(trace) && eigenvalueFloor(llt, needed) > needed)) {
    return false;
  }
  const VectorXd y = llt.matrixL().solve(s);
  out.W = y.squaredNorm();
  out.rank = static_cast<int>(m);
  return std::isfinite(out.W);
}

bool certifiedDeflatedSolve(const MatrixXd& V, const VectorXd& s, double tolerance, Solved& out) {
  const double noise =
      certifyNoise * static_cast<double>(V.rows()) * eps * V.diagonal().sum();
  VectorXd x;
  int rank = 0;
  if (!(tolerance > 0.0 && tolerance < 1.0)) return false;
  const Eigen::LDLT<MatrixXd> ldlt(V);
  if (!certifiedDeflation(V, ldlt, s, tolerance, noise, x, rank)) return false;
  out.W = s.dot(x);
  out.rank = rank;
  return std::isfinite(out.W);
}

Solved solveVariance(const MatrixXd& V, const VectorXd& values, const VectorXd& s,
                     double tolerance) {
  const Index m = V.rows();
  Solved out;
  out.rank = keptCount(values, tolerance);
  // A kept eigenvalue is above the cut-off and no NaN, so the extremes are values[0] and [m-1].
  if (out.rank == m && values[0] > choleskyFloor * values[m - 1]) {
    VectorXd y;
    if (choleskySolve(V, s, y)) {
      out.W = y.squaredNorm();
      if (std::isfinite(out.W)) return out;
    }
  } else if (out.rank > 0 && out.rank < m) {
    VectorXd x;
    if (deflatedSolve(V, values, out.rank, s, x)) {
      out.W = s.dot(x);
      if (std::isfinite(out.W)) return out;
    }
  }
  out.W = quadraticForm(s, pseudoInverse(V, tolerance).inverse);
  return out;
}

Solved solveSet(const MatrixXd& V, const VectorXd& s, double tolerance) {
  Solved out;
  if (certifiedSolve(V, s, tolerance, out) || certifiedDeflatedSolve(V, s, tolerance, out)) {
    return out;
  }
  // The eigenvalues-only solver's values are those the full one gives, so the rank is too.
  const Eigen::SelfAdjointEigenSolver<MatrixXd> eigen(V, Eigen::EigenvaluesOnly);
  return solveVariance(V, eigen.eigenvalues(), s, tolerance);
}

bool dualStatistic(const VarianceSource& source, const Eigen::ArrayXi& idx, const VectorXd& s,
                   double tolerance, Solved& out) {
  const bool scaled = source.rowScale == nullptr && source.scaled;
  if (scaled && !(source.scale > 0.0 && std::isfinite(source.scale))) return false;
  if (!(tolerance >= 0.0 && tolerance < 1.0)) return false;
  const Index m = idx.size();
  // V = c A'A and M = A A' share their non-zero eigenvalues (times c). With b = A s, s' V+ s is
  // the sum over the kept pairs (u, lambda) of M of (u' b / lambda)^2 / c, that is |M+ b|^2 / c.
  MatrixXd M;
  VectorXd b;
  dualGram(source, idx, s, M, b);
  dropZeroRows(M, b);
  const Index n = M.rows();
  if (n == 0) return false;
  const double trace = M.diagonal().sum();
  if (!(trace > 0.0 && std::isfinite(trace))) return false;
  const double band =
      dualGuard * static_cast<double>(source.columns.rows() + m) * eps * trace;
  const double noise = certifyNoise * static_cast<double>(n) * eps * trace;
  // The m x m variance has m - n more eigenvalues, zero but for rounding of about `band`:
  // they must stay below the cut-off.
  if (!(2.0 * band < tolerance * largestBelow(M))) return false;

  // Proofs of the rank from Cholesky factors first, as in the primal route, with the dual's
  // band added to their margins; the eigenvalues when neither holds.
  {
    // The pivots tell which proof to try: a sum over many centred observations, say, has an
    // exact null direction, and its M no full-rank proof.
    VectorXd x;
    int rank = 0;
    bool proven = false;
    const Eigen::LDLT<MatrixXd> ldlt(M);
    if (tinyPivots(ldlt, tolerance) == 0) {
      const Eigen::LLT<MatrixXd> llt(M);
      const double needed = 2.0 * std::max(tolerance, choleskyFloor) * trace + noise + band;
      if (llt.info() == Eigen::Success && eigenvalueFloor(llt, needed) > needed) {
        x = llt.solve(b);
        rank = static_cast<int>(n);
        proven = true;
      }
    } else {
      proven = certifiedDeflation(M, ldlt, b, tolerance, noise + band, x, rank);
    }
    if (proven) {
      double W = x.squaredNorm();
      if (scaled) W /= source.scale;
      if (std::isfinite(W)) {
        out.W = W;
        out.rank = rank;
        return true;
      }
    }
  }

  const Eigen::SelfAdjointEigenSolver<MatrixXd> eigen(M, Eigen::EigenvaluesOnly);
  const VectorXd& values = eigen.eigenvalues();
  const double largest = values[n - 1];
  if (!(largest > 0.0 && std::isfinite(largest))) return false;
  const double cutoff = largest * tolerance;
  if (!(cutoff > 2.0 * band)) return false;
  for (Index k = 0; k < n; ++k) {
    if (std::abs(values[k] - cutoff) <= band) return false;
  }
  const int r = keptCount(values, tolerance);
  if (r == 0) return false;

  VectorXd x;
  bool solved = false;
  if (r == n && values[0] > choleskyFloor * largest) {
    const Eigen::LLT<MatrixXd> llt(M);
    if (llt.info() == Eigen::Success) {
      x = llt.solve(b);
      solved = true;
    }
  } else if (r < n) {
    solved = deflatedSolve(M, values, r, b, x);
  }
  double W;
  if (solved) {
    W = x.squaredNorm();
  } else {
    const Eigen::SelfAdjointEigenSolver<MatrixXd> full(M);
    const VectorXd projected = full.eigenvectors().rightCols(r).transpose() * b;
    W = (projected.array() / full.eigenvalues().tail(r).array()).square().sum();
  }
  if (scaled) W /= source.scale;
  if (!std::isfinite(W)) return false;
  out.W = W;
  out.rank = r;
  return true;
}

}  // namespace quorvin
