#include "solve_setsolve.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base_blocking.h"
#include "solve_crossprod.h"
#include "solve_setstat.h"

namespace quorvin {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

// The L1 norm (largest column sum of |m|, lower triangle read) that Eigen's factors keep for
// their condition estimates.
double l1Norm(const MatrixXd& m) {
  const Index size = m.rows();
  double norm = 0.0;
  for (Index col = 0; col < size; ++col) {
    const double sum =
        m.col(col).tail(size - col).lpNorm<1>() + m.row(col).head(col).lpNorm<1>();
    if (sum > norm) norm = sum;
  }
  return norm;
}

// Whether the heeded route applies to an n x n matrix.
bool heeded(const Heed* heed, Index n) { return heed != nullptr && n >= heededSide; }

// M + c N N' in M's lower triangle: a panel of N's columns at a time when heeded.
void addRankUpdate(MatrixXd& M, const MatrixXd& N, double c, const Heed* heed) {
  if (!heeded(heed, M.rows())) {
    M.selfadjointView<Eigen::Lower>().rankUpdate(N, c);
    return;
  }
  for (Index j = 0; j < N.cols(); j += heededPanel) {
    const Index w = std::min(heededPanel, N.cols() - j);
    M.selfadjointView<Eigen::Lower>().rankUpdate(N.middleCols(j, w), c);
    (*heed)();
  }
}

// llt.solve(B): a panel of B's columns at a time when heeded.
MatrixXd solveColumns(const Eigen::LLT<MatrixXd>& llt, const MatrixXd& B, const Heed* heed) {
  if (!heeded(heed, B.rows())) return llt.solve(B);
  MatrixXd X(B.rows(), B.cols());
  for (Index j = 0; j < B.cols(); j += heededPanel) {
    const Index w = std::min(heededPanel, B.cols() - j);
    X.middleCols(j, w) = llt.solve(B.middleCols(j, w));
    (*heed)();
  }
  return X;
}

// y = L^-1 b for the Cholesky factor of M (lower triangle read), or false when M is not
// numerically positive definite.
bool choleskySolve(const MatrixXd& M, const VectorXd& b, VectorXd& y, const Heed* heed) {
  const HeededLLT llt(M, heed);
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
                   VectorXd& x, const Heed* heed) {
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
  const HeededLLT inner(shifted, heed);
  if (inner.info() != Eigen::Success) return false;
  MatrixXd N = orthonormal(startBlock(n, d));
  // Each step shrinks the kept part of N by `rate`; stop well below rounding.
  constexpr double enough = 1e-18;
  double left = 1.0;
  for (int step = 0; step < 10 && left > enough; ++step) {
    N = orthonormal(solveColumns(inner, N, heed));
    left *= rate;
  }
  if (left > enough) return false;

  MatrixXd deflated = M;
  addRankUpdate(deflated, N, kept, heed);
  const HeededLLT outer(deflated, heed);
  if (outer.info() != Eigen::Success) return false;
  x = outer.solve(b);
  x -= N * (N.transpose() * x);
  return x.allFinite();
}

// 1 / trace(M^-1) = 1 / |L^-1|_F^2 for the Cholesky factor L of M: a lower bound on every
// eigenvalue of M. L^-1 is lower triangular, so a block of its columns solves only the trailing
// part of L (a third of the work of solving L X = I whole). Each pivot L_ii^2 is at least the
// smallest eigenvalue, so a pivot at or below `needed` ends the work early, with 0.
double eigenvalueFloor(const Eigen::LLT<MatrixXd>& llt, double needed, const Heed* heed) {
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
    heedIf(heed);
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
                        double tolerance, double margin, VectorXd& x, int& rank,
                        const Heed* heed) {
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
    addRankUpdate(deflated, directions, c, heed);
    return HeededLLT(deflated, heed);
  };
  HeededLLT llt = deflate(N);
  if (llt.info() != Eigen::Success) return false;
  const double F = eigenvalueFloor(llt, 2.0 * floor * trace + margin, heed);
  if (!(F > 2.0 * floor * trace + margin)) return false;

  const double enough = 64.0 * eps * trace / F;
  bool refined = false;
  HeededLLT shifted;
  for (int step = 0;; ++step) {
    const MatrixXd MN = heededProduct(M.selfadjointView<Eigen::Lower>(), N, heed);
    const MatrixXd H = N.transpose() * MN;
    const double near = 2.0 * MN.norm();
    if (!(near + margin < 0.5 * tolerance * largestLow) || !(near < 0.5 * F)) return false;
    const double angle = (MN - N * H).norm() / (F - H.norm());
    if (angle <= enough) break;
    if (step == 3) return false;
    if (!refined) {
      MatrixXd S = M;
      S.diagonal().array() += margin;
      shifted.compute(S, heed);
      if (shifted.info() != Eigen::Success) return false;
      refined = true;
    }
    N = orthonormal(solveColumns(shifted, N, heed));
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
// rowScale, or columns shifted by -centre; then each multiplied by its columnScale.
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
    if (source.columnScale != nullptr) panel.col(j) *= source.columnScale[j0 + j];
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
  if (n == 0) return;
  MatrixXd panel(n, width);
  // The panel's rows as columns, so that each entry of M is a dot product of two of them.
  MatrixXd rows(width, n);
  for (Index j0 = 0; j0 < m; j0 += width) {
    const Index w = std::min(width, m - j0);
    gatherPanel(source, idx, j0, w, panel);
    rows.topRows(w) = panel.leftCols(w).transpose();
    addGram(M, rows.topRows(w));
    b.noalias() += panel.leftCols(w) * s.segment(j0, w);
    heedIf(source.heed);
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

// The heeded factorizations below are adapted from Eigen 3.4 (MPL 2.0), each from the
// compute() of its class: LLT (Cholesky/LLT.h: the blocked right-looking factor), LDLT
// (Cholesky/LDLT.h: ldlt_inplace<Lower>::unblocked, the column-at-a-time factor with diagonal
// pivoting) and SelfAdjointEigenSolver (Eigenvalues/SelfAdjointEigenSolver.h with
// Tridiagonalization.h: Householder tridiagonalization, forming Q, and the implicit symmetric
// QR steps). They fill the protected members of Eigen's classes, so that every solve and
// accessor of Eigen's own works on the result, and they call Eigen's internal kernels
// (llt_inplace::unblocked, tridiagonal_qr_step) for the inner steps. What they change:
// - a Heed is called between the steps (a panel of the Cholesky factor, a column of the LDL'
//   factor, a column of the tridiagonalization, a reflector of Q, a QR sweep), so that a user
//   interrupt or a stop of the other threads is heard inside a large factorization;
// - they run only from `heededSide` rows on and only when a Heed is given (else Eigen's own
//   compute() runs), and they keep Eigen's order of operations, panel widths and scaling, so
//   that their results equal Eigen's bit for bit (checked at 500, 1,000 and 2,000 rows when
//   they were written).
// Nothing else differs: pivoting, zero pivots, scaling and the deflation of the QR steps are
// Eigen's.
// An Eigen that renames those kernels or members fails to compile here; one that changes its
// algorithms would leave these a copy of the old ones, equal to rounding.
HeededLLT& HeededLLT::compute(const MatrixXd& a, const Heed* heed) {
  const Index size = a.rows();
  if (!heeded(heed, size)) {
    Eigen::LLT<MatrixXd>::compute(a);
    return *this;
  }
  m_matrix = a;
  m_l1_norm = l1Norm(m_matrix);
  m_isInitialized = true;
  m_info = Eigen::Success;
  // Eigen's panel width for this size, so that its panels, and with them its rounding, are
  // the ones Eigen's own blocked factor would take.
  static_assert(heededSide >= 32, "Eigen factors smaller matrices unblocked");
  Index width = size / 8;
  width = (width / 16) * 16;
  width = std::min(std::max(width, Index(8)), Index(128));
  using Block = Eigen::Block<MatrixXd, Eigen::Dynamic, Eigen::Dynamic>;
  for (Index k = 0; k < size; k += width) {
    const Index bs = std::min(width, size - k);
    const Index rs = size - k - bs;
    Block A11(m_matrix, k, k, bs, bs);
    Block A21(m_matrix, k + bs, k, rs, bs);
    Block A22(m_matrix, k + bs, k + bs, rs, rs);
    if (Eigen::internal::llt_inplace<double, Eigen::Lower>::unblocked(A11) >= 0) {
      m_info = Eigen::NumericalIssue;
      break;
    }
    if (rs > 0) {
      A11.adjoint().triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(A21);
      A22.selfadjointView<Eigen::Lower>().rankUpdate(A21, -1.0);
    }
    (*heed)();
  }
  return *this;
}

HeededLDLT& HeededLDLT::compute(const MatrixXd& a, const Heed* heed) {
  const Index size = a.rows();
  if (!heeded(heed, size)) {
    Eigen::LDLT<MatrixXd>::compute(a);
    return *this;
  }
  m_matrix = a;
  m_l1_norm = l1Norm(m_matrix);
  m_transpositions.resize(size);
  m_isInitialized = false;
  m_temporary.resize(size);
  m_sign = Eigen::internal::ZeroSign;
  // Eigen's column-at-a-time factor with diagonal pivoting, in Eigen's order of operations.
  auto factor = [&]() {
    using Eigen::internal::Indefinite;
    using Eigen::internal::NegativeSemiDef;
    using Eigen::internal::PositiveSemiDef;
    using Eigen::internal::ZeroSign;
    using IndexType = TranspositionType::StorageIndex;
    MatrixXd& mat = m_matrix;
    bool foundZeroPivot = false;
    bool ret = true;
    for (Index k = 0; k < size; ++k) {
      Index biggest;
      mat.diagonal().tail(size - k).cwiseAbs().maxCoeff(&biggest);
      biggest += k;
      m_transpositions.coeffRef(k) = IndexType(biggest);
      if (k != biggest) {
        // Swap rows and columns k and `biggest`, within the lower triangle.
        const Index s = size - biggest - 1;
        mat.row(k).head(k).swap(mat.row(biggest).head(k));
        mat.col(k).tail(s).swap(mat.col(biggest).tail(s));
        std::swap(mat.coeffRef(k, k), mat.coeffRef(biggest, biggest));
        for (Index i = k + 1; i < biggest; ++i) {
          const double tmp = mat.coeffRef(i, k);
          mat.coeffRef(i, k) = mat.coeffRef(biggest, i);
          mat.coeffRef(biggest, i) = tmp;
        }
      }
      const Index rs = size - k - 1;
      Eigen::Block<MatrixXd, Eigen::Dynamic, 1> A21(mat, k + 1, k, rs, 1);
      Eigen::Block<MatrixXd, 1, Eigen::Dynamic> A10(mat, k, 0, 1, k);
      Eigen::Block<MatrixXd, Eigen::Dynamic, Eigen::Dynamic> A20(mat, k + 1, 0, rs, k);
      if (k > 0) {
        m_temporary.head(k) = mat.diagonal().real().head(k).asDiagonal() * A10.adjoint();
        mat.coeffRef(k, k) -= (A10 * m_temporary.head(k)).value();
        if (rs > 0) A21.noalias() -= A20 * m_temporary.head(k);
      }
      // A zero pivot is not scaled by, so that no Inf or NaN appears.
      const double akk = mat.coeffRef(k, k);
      const bool valid = std::abs(akk) > 0.0;
      if (k == 0 && !valid) {
        // The whole diagonal is zero: nothing is left to do but check that the matrix is.
        m_sign = ZeroSign;
        for (Index j = 0; j < size; ++j) {
          m_transpositions.coeffRef(j) = IndexType(j);
          ret = ret && (mat.col(j).tail(size - j - 1).array() == 0.0).all();
        }
        return ret;
      }
      if (rs > 0 && valid) {
        A21 /= akk;
      } else if (rs > 0) {
        ret = ret && (A21.array() == 0.0).all();
      }
      if (foundZeroPivot && valid) {
        ret = false;
      } else if (!valid) {
        foundZeroPivot = true;
      }
      if (m_sign == PositiveSemiDef) {
        if (akk < 0.0) m_sign = Indefinite;
      } else if (m_sign == NegativeSemiDef) {
        if (akk > 0.0) m_sign = Indefinite;
      } else if (m_sign == ZeroSign) {
        if (akk > 0.0) {
          m_sign = PositiveSemiDef;
        } else if (akk < 0.0) {
          m_sign = NegativeSemiDef;
        }
      }
      (*heed)();
    }
    return ret;
  };
  m_info = factor() ? Eigen::Success : Eigen::NumericalIssue;
  m_isInitialized = true;
  return *this;
}

HeededEigenSolver& HeededEigenSolver::compute(const MatrixXd& a, int options, const Heed* heed) {
  const Index n = a.cols();
  if (!heeded(heed, n)) {
    Eigen::SelfAdjointEigenSolver<MatrixXd>::compute(a, options);
    return *this;
  }
  const bool vectors = (options & Eigen::ComputeEigenvectors) == Eigen::ComputeEigenvectors;
  VectorXd& diag = m_eivalues;
  MatrixXd& mat = m_eivec;
  diag.resize(n);
  // Scaled into [-1, 1] against over- and underflow, as Eigen does.
  mat = a.triangularView<Eigen::Lower>();
  double scale = mat.cwiseAbs().maxCoeff();
  if (scale == 0.0) scale = 1.0;
  mat.triangularView<Eigen::Lower>() /= scale;
  m_subdiag.resize(n - 1);
  m_hcoeffs.resize(n - 1);

  // Householder tridiagonalization, a column at a time: A = H A H' with H = I - h v v' and v
  // the part of column i below the diagonal.
  for (Index i = 0; i < n - 1; ++i) {
    const Index rest = n - i - 1;
    double beta;
    double h;
    mat.col(i).tail(rest).makeHouseholderInPlace(h, beta);
    mat.col(i).coeffRef(i + 1) = 1;
    m_hcoeffs.tail(rest).noalias() =
        mat.bottomRightCorner(rest, rest).selfadjointView<Eigen::Lower>() *
        (h * mat.col(i).tail(rest));
    m_hcoeffs.tail(rest) +=
        (h * -0.5 * (m_hcoeffs.tail(rest).dot(mat.col(i).tail(rest)))) * mat.col(i).tail(rest);
    mat.bottomRightCorner(rest, rest)
        .selfadjointView<Eigen::Lower>()
        .rankUpdate(mat.col(i).tail(rest), m_hcoeffs.tail(rest), -1.0);
    mat.col(i).coeffRef(i + 1) = beta;
    m_hcoeffs.coeffRef(i) = h;
    (*heed)();
  }
  diag = mat.diagonal();
  m_subdiag = mat.diagonal<-1>();

  if (vectors) {
    // Q = H_0 ... H_{n-2} formed in place over the reflections, the last one first.
    VectorXd workspace(n);
    mat.diagonal().setOnes();
    mat.triangularView<Eigen::StrictlyUpper>().setZero();
    for (Index k = n - 2; k >= 0; --k) {
      const Index corner = n - k - 1;
      const Eigen::Block<const MatrixXd, Eigen::Dynamic, 1> essential(mat, k + 2, k, n - k - 2, 1);
      mat.bottomRightCorner(corner, corner)
          .applyHouseholderOnTheLeft(essential, m_hcoeffs.coeff(k), workspace.data());
      mat.col(k).tail(n - k - 1).setZero();
      (*heed)();
    }
  }

  // Implicit symmetric QR steps with Wilkinson's shift on the trailing unreduced block, one at a
  // time, rotating Q along when the vectors are wanted.
  const Index limit = m_maxIterations * n;
  const double tiny = std::numeric_limits<double>::min();
  const double inverseEps = 1.0 / eps;
  Index end = n - 1;
  Index start = 0;
  Index iter = 0;
  while (end > 0) {
    for (Index i = start; i < end; ++i) {
      if (std::abs(m_subdiag[i]) < tiny) {
        m_subdiag[i] = 0.0;
      } else {
        // |subdiag[i]| <= eps sqrt(|diag[i]| + |diag[i + 1]|), scaled against underflow.
        const double scaled = inverseEps * m_subdiag[i];
        if (scaled * scaled <= std::abs(diag[i]) + std::abs(diag[i + 1])) m_subdiag[i] = 0.0;
      }
    }
    while (end > 0 && m_subdiag[end - 1] == 0.0) end--;
    if (end <= 0) break;
    iter++;
    if (iter > limit) break;
    start = end - 1;
    while (start > 0 && m_subdiag[start - 1] != 0.0) start--;
    Eigen::internal::tridiagonal_qr_step<Eigen::ColMajor>(
        diag.data(), m_subdiag.data(), start, end, vectors ? mat.data() : static_cast<double*>(nullptr),
        n);
    (*heed)();
  }
  m_info = iter <= limit ? Eigen::Success : Eigen::NoConvergence;
  if (m_info == Eigen::Success) {
    // Ascending, by selection as Eigen sorts them.
    for (Index i = 0; i < n - 1; ++i) {
      Index k;
      diag.segment(i, n - i).minCoeff(&k);
      if (k > 0) {
        std::swap(diag[i], diag[k + i]);
        if (vectors) mat.col(i).swap(mat.col(k + i));
      }
    }
  }
  m_eivalues *= scale;
  m_isInitialized = true;
  m_eigenvectorsOk = vectors;
  return *this;
}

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

bool certifiedSolve(const MatrixXd& V, const VectorXd& s, double tolerance, Solved& out,
                    const Heed* heed) {
  const Index m = V.rows();
  if (!(tolerance < 1.0)) return false;
  const HeededLLT llt(V, heed);
  if (llt.info() != Eigen::Success) return false;
  // Every eigenvalue lies between 1 / trace(V^-1) = 1 / |L^-1|_F^2 and trace(V). When the first
  // bound clears the cut-off (and the Cholesky floor) with room for the eigen-solver's rounding
  // to spare, the eigenvalues would keep all m directions and take the Cholesky solve below.
  const double trace = V.diagonal().sum();
  const double noise = certifyNoise * static_cast<double>(m) * eps * trace;
  const double needed = 2.0 * std::max(tolerance, choleskyFloor) * trace + noise;
  if (!(trace > 0.0 && std::isfinite(trace) && eigenvalueFloor(llt, needed, heed) > needed)) {
    return false;
  }
  const VectorXd y = llt.matrixL().solve(s);
  out.W = y.squaredNorm();
  out.rank = static_cast<int>(m);
  return std::isfinite(out.W);
}

bool certifiedDeflatedSolve(const MatrixXd& V, const VectorXd& s, double tolerance, Solved& out,
                            const Heed* heed) {
  const double noise =
      certifyNoise * static_cast<double>(V.rows()) * eps * V.diagonal().sum();
  VectorXd x;
  int rank = 0;
  if (!(tolerance > 0.0 && tolerance < 1.0)) return false;
  const HeededLDLT ldlt(V, heed);
  if (!certifiedDeflation(V, ldlt, s, tolerance, noise, x, rank, heed)) return false;
  out.W = s.dot(x);
  out.rank = rank;
  return std::isfinite(out.W);
}

Solved solveVariance(const MatrixXd& V, const VectorXd& values, const VectorXd& s,
                     double tolerance, const Heed* heed) {
  const Index m = V.rows();
  Solved out;
  out.rank = keptCount(values, tolerance);
  // A kept eigenvalue is above the cut-off and no NaN, so the extremes are values[0] and [m-1].
  if (out.rank == m && values[0] > choleskyFloor * values[m - 1]) {
    VectorXd y;
    if (choleskySolve(V, s, y, heed)) {
      out.W = y.squaredNorm();
      if (std::isfinite(out.W)) return out;
    }
  } else if (out.rank > 0 && out.rank < m) {
    VectorXd x;
    if (deflatedSolve(V, values, out.rank, s, x, heed)) {
      out.W = s.dot(x);
      if (std::isfinite(out.W)) return out;
    }
  }
  out.W = quadraticForm(s, pseudoInverse(V, tolerance, heed).inverse);
  return out;
}

Solved solveSet(const MatrixXd& V, const VectorXd& s, double tolerance, const Heed* heed) {
  Solved out;
  if (certifiedSolve(V, s, tolerance, out, heed) ||
      certifiedDeflatedSolve(V, s, tolerance, out, heed)) {
    return out;
  }
  // The eigenvalues-only solver's values are those the full one gives, so the rank is too.
  const HeededEigenSolver eigen(V, Eigen::EigenvaluesOnly, heed);
  return solveVariance(V, eigen.eigenvalues(), s, tolerance, heed);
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
    const HeededLDLT ldlt(M, source.heed);
    if (tinyPivots(ldlt, tolerance) == 0) {
      const HeededLLT llt(M, source.heed);
      const double needed = 2.0 * std::max(tolerance, choleskyFloor) * trace + noise + band;
      if (llt.info() == Eigen::Success && eigenvalueFloor(llt, needed, source.heed) > needed) {
        x = llt.solve(b);
        rank = static_cast<int>(n);
        proven = true;
      }
    } else {
      proven = certifiedDeflation(M, ldlt, b, tolerance, noise + band, x, rank, source.heed);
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

  const HeededEigenSolver eigen(M, Eigen::EigenvaluesOnly, source.heed);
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
    const HeededLLT llt(M, source.heed);
    if (llt.info() == Eigen::Success) {
      x = llt.solve(b);
      solved = true;
    }
  } else if (r < n) {
    solved = deflatedSolve(M, values, r, b, x, source.heed);
  }
  double W;
  if (solved) {
    W = x.squaredNorm();
  } else {
    const HeededEigenSolver full(M, Eigen::ComputeEigenvectors, source.heed);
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
