/*
 * Computes the quadratic score statistic W = s' V+ s of a set of columns, its rank and, when
 * asked, the errors of the pseudo-inverse. A VarianceSource says how V is built; setStatistic
 * first tries the n x n dual where that pays, and otherwise forms V with setVariance and hands it
 * to solveSet. A source with `before` set takes a second path, in which standardise drops aliased
 * columns and the rest are solved as a correlation matrix. The helpers mix two kinds of index,
 * source column numbers (idx[j]) and positions within the set (j), and each array must be read
 * with its own kind.
 */
#include "solve_setstat.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base_blocking.h"
#include "input_markers.h"
#include "solve_gram.h"
#include "solve_setsolve.h"

namespace quorvin {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

VectorXd subvector(const ConstVec& v, const Eigen::ArrayXi& idx) {
  VectorXd out(idx.size());
  for (Index j = 0; j < idx.size(); ++j) out[j] = v[idx[j]];
  return out;
}

VarianceSource asymptoticSource(const ConstMat& centred, const ConstVec& y) {
  VarianceSource source(centred);
  const double phat = y.sum() / static_cast<double>(y.size());
  // The variance of a single 0/1 outcome: 3 ones among 12 give phat = 0.25 and scale = 0.75 * 0.25
  // = 0.1875. `scaled` must be set along with it, since the readers ignore `scale` otherwise.
  source.scale = (1.0 - phat) * phat;
  source.scaled = true;
  return source;
}

VarianceSource varianceSource(const ConstMat& U, const ConstMat& G, const ConstVec& y,
                              bool asymptotic) {
  if (!asymptotic) return VarianceSource(U);
  VarianceSource source = asymptoticSource(G, y);
  // Each mean summed exactly as a set's residual block sums it.
  const double n = static_cast<double>(y.size());
  // asymptoticSource leaves `centre` empty, which means no shift; the markers here are not centred
  // yet, so their means go in, indexed by column of G and not by position in a set.
  source.centre.resize(G.cols());
  for (Index j = 0; j < G.cols(); ++j) source.centre[j] = plainSum(G.col(j).data(), G.rows()) / n;
  return source;
}

namespace {

// Declared ahead because setVariance calls it before its definition.
MatrixXd unscaledVariance(const VarianceSource& source, const Eigen::ArrayXi& idx);

}  // namespace

MatrixXd setVariance(const VarianceSource& source, const Eigen::ArrayXi& idx) {
  if (source.columnScale == nullptr) return unscaledVariance(source, idx);
  // The factors go by position in idx, not by column number, so a source with columnScale fits
  // only the idx it was made for.
  const Eigen::Map<const VectorXd> scale(source.columnScale, idx.size());
  return scale.asDiagonal() * unscaledVariance(source, idx) * scale.asDiagonal();
}

namespace {

MatrixXd unscaledVariance(const VarianceSource& source, const Eigen::ArrayXi& idx) {
  // The ready-made Gram already carries centring and scale, so its entries are copied out before
  // any other field of the source is looked at.
  if (source.gram != nullptr) {
    const Index m = idx.size();
    MatrixXd V(m, m);
    for (Index l = 0; l < m; ++l) {
      for (Index j = 0; j < m; ++j) V(j, l) = (*source.gram)(idx[j], idx[l]);
    }
    return V;
  }
  if (source.less != nullptr) {
    // rowScale takes precedence: when it is given, `centre` is not applied.
    MatrixXd V = source.rowScale != nullptr
                     ? weightedGramCols(source.columns, idx, source.rowScale, source.heed)
                     : gramCols(source.columns, idx, source.centre, source.heed);
    V -= gramCols(*source.less, idx, VectorXd(), source.heed);
    // Scaling comes after the subtraction, so `scale` multiplies the whole difference and not the
    // first Gram alone.
    if (source.scaled) V *= source.scale;
    return V;
  }
  if (source.rowScale != nullptr) {
    return weightedGramCols(source.columns, idx, source.rowScale, source.heed);
  }
  if (source.scaled) return source.scale * gramCols(source.columns, idx, source.centre, source.heed);
  return gramCols(source.columns, idx, source.centre, source.heed);
}

}  // namespace

VectorXd columnSquares(const Markers& markers, const Eigen::ArrayXi& idx,
                       const double* rowWeights) {
  VectorXd out(idx.size());
  // One buffer, refilled for each column, so the set's markers are never held together as an n x m
  // block.
  VectorXd g(markers.rows());
  for (Index j = 0; j < idx.size(); ++j) {
    markers.column(idx[j], g.data());
    if (rowWeights == nullptr) {
      out[j] = g.squaredNorm();
    } else {
      const Eigen::Map<const VectorXd> w(rowWeights, g.size());
      // The weight multiplies the square and is not squared itself, unlike rowScale in
      // varianceDiagonal: g = (1, 2) with w = (3, 0.5) gives 3 + 2 = 5.
      out[j] = g.cwiseAbs2().dot(w);
    }
  }
  return out;
}

VectorXd varianceDiagonal(const VarianceSource& source, const Eigen::ArrayXi& idx) {
  const Index m = idx.size();
  VectorXd d(m);
  const ConstMat& A = source.columns;
  const Index n = A.rows();
  for (Index j = 0; j < m; ++j) {
    const Index c = idx[j];
    if (source.gram != nullptr) {
      d[j] = (*source.gram)(c, c);
    } else {
      double sum = 0.0;
      if (source.rowScale != nullptr) {
        for (Index i = 0; i < n; ++i) {
          const double a = source.rowScale[i] * A(i, c);
          sum += a * a;
        }
      } else {
        // `centre` is looked up by column number c, whereas columnScale below goes by position j.
        const double centre = source.centre.size() > 0 ? source.centre[c] : 0.0;
        for (Index i = 0; i < n; ++i) {
          const double a = A(i, c) - centre;
          sum += a * a;
        }
      }
      if (source.less != nullptr) sum -= source.less->col(c).squaredNorm();
      d[j] = source.scaled ? source.scale * sum : sum;
    }
    // The factor stands on both sides of V, so a diagonal entry takes its square.
    if (source.columnScale != nullptr) d[j] *= source.columnScale[j] * source.columnScale[j];
  }
  return d;
}

VectorXd beforeOf(const VarianceSource& source, const Eigen::ArrayXi& idx) {
  // The empty vector is the signal for the relative rule, which setInverse tests by its size.
  if (source.before == nullptr) return VectorXd();
  VectorXd out(idx.size());
  for (Index j = 0; j < idx.size(); ++j) out[j] = source.beforeScale * source.before[idx[j]];
  return out;
}

Standardised standardise(const VectorXd& diagonal, const VectorXd& before, double tolerance) {
  Standardised out;
  const Index m = diagonal.size();
  // Tested before any comparison: a NaN entry would fail the `>` test below and pass for an
  // aliased column, hiding the bad input. On this return `kept` and `scale` are empty.
  if (!diagonal.allFinite() || !before.allFinite()) {
    out.finite = false;
    return out;
  }
  std::vector<double> scale;
  // With tolerance 0.01 and before = 4 the bar is 0.04: d = 0.04 is dropped, while d = 0.25 is
  // kept with scale 1 / 0.5 = 2. `kept` ascends, and scale[a] belongs to column kept[a].
  for (Index j = 0; j < m; ++j) {
    const double d = diagonal[j];
    // At most, and positive: a column of zeros (nothing before, nothing left) is aliased too.
    if (d > tolerance * before[j] && d > 0.0) {
      out.kept.push_back(j);
      scale.push_back(1.0 / std::sqrt(d));
    }
  }
  // Assigning the map copies the values, so the result does not depend on the local vector.
  out.scale = Eigen::Map<const VectorXd>(scale.data(), static_cast<Index>(scale.size()));
  return out;
}

namespace {

// C = D^-1/2 V D^-1/2 of the kept columns, both triangles, from V's lower one (the kept
// columns ascend, so row kept[a] is at or below column kept[b] for a >= b).
MatrixXd correlationOf(const MatrixXd& V, const Standardised& z) {
  const Index r = static_cast<Index>(z.kept.size());
  MatrixXd C(r, r);
  for (Index b = 0; b < r; ++b) {
    for (Index a = b; a < r; ++a) {
      // Variances 4 and 9 with covariance 3 have scales 1/2 and 1/3, giving 3 / 6 = 0.5.
      C(a, b) = z.scale[a] * V(z.kept[a], z.kept[b]) * z.scale[b];
      // The upper triangle is needed too, because the diagnostics multiply by the whole of C.
      C(b, a) = C(a, b);
    }
    // Set outright, as d times the square of a rounded 1 / sqrt(d) can miss one in the last bits.
    C(b, b) = 1.0;
  }
  return C;
}

// t = D^-1/2 s of the kept columns.
VectorXd standardisedScore(const VectorXd& s, const Standardised& z) {
  VectorXd t(z.kept.size());
  // A score of 6 on a column of variance 4 gives 3; with the column ten times larger, 60 on
  // variance 400 gives 3 again.
  for (Index a = 0; a < t.size(); ++a) t[a] = z.scale[a] * s[z.kept[a]];
  return t;
}

}  // namespace

Solved unitFreeSolve(const MatrixXd& V, const VectorXd& s, const VectorXd& before,
                     double tolerance, const Heed* heed, Left& left) {
  Solved out;
  // Each way out sets `left`: non-finite input gives a NaN W, no kept column gives W = 0, and both
  // have rank 0.
  const Standardised z = standardise(V.diagonal(), before, tolerance);
  if (!z.finite) {
    left = Left::nonFinite;
    out.W = NAN;
    return out;
  }
  if (z.kept.empty()) {
    left = Left::none;
    return out;
  }
  left = Left::some;
  return solveSet(correlationOf(V, z), standardisedScore(s, z), tolerance, heed);
}

MatrixXd setInverse(const MatrixXd& V, const VectorXd& before, double tolerance,
                    const Heed* heed) {
  if (before.size() == 0) return pseudoInverse(V, tolerance, heed).inverse;
  const Index m = V.rows();
  MatrixXd out = MatrixXd::Zero(m, m);
  const Standardised z = standardise(V.diagonal(), before, tolerance);
  if (!z.finite) {
    out.fill(NAN);
    return out;
  }
  if (z.kept.empty()) return out;
  const MatrixXd inverse = pseudoInverse(correlationOf(V, z), tolerance, heed).inverse;
  const Index r = inverse.rows();
  for (Index b = 0; b < r; ++b) {
    for (Index a = 0; a < r; ++a) {
      // Scatters back to the set's positions: with columns 0 and 2 of three kept, inverse(1, 0)
      // lands in out(2, 0). Row and column 1 stay zero, so that score entry adds nothing to W.
      out(z.kept[a], z.kept[b]) = z.scale[a] * inverse(a, b) * z.scale[b];
    }
  }
  return out;
}

Eigen::ArrayXi allColumns(Index m) {
  Eigen::ArrayXi all(m);
  for (Index j = 0; j < m; ++j) all[j] = static_cast<int>(j);
  return all;
}

VectorXd columnSums(const ConstMat& M) {
  VectorXd s(M.cols());
  const Index n = M.rows();
  for (Index j = 0; j < M.cols(); ++j) s[j] = plainSum(M.col(j).data(), n);
  return s;
}

VectorXd weightedSumCols(const ConstMat& M, const Eigen::ArrayXi& idx, const ConstVec& weights) {
  VectorXd s(idx.size());
  for (Index j = 0; j < idx.size(); ++j) s[j] = M.col(idx[j]).dot(weights);
  return s;
}

PseudoInverse pseudoInverse(const MatrixXd& V, double tolerance, const Heed* heed) {
  const Index m = V.rows();
  const HeededEigenSolver eigen(V, Eigen::ComputeEigenvectors, heed);
  const VectorXd& values = eigen.eigenvalues();
  const Index r = keptCount(values, tolerance);

  PseudoInverse out;
  out.rank = static_cast<int>(r);
  out.vectors = eigen.eigenvectors().rightCols(r);
  out.lambda = MatrixXd::Zero(r, r);
  MatrixXd lambdaInverse = MatrixXd::Zero(r, r);
  for (Index k = 0; k < r; ++k) {
    // Eigenvalues ascend, so the kept ones sit at the end: m = 4 and r = 2 take values[2] and
    // values[3], matching rightCols(2). With a tolerance in [0, 1) a kept eigenvalue is positive,
    // so the reciprocal below never divides by zero.
    out.lambda(k, k) = values[m - r + k];
    lambdaInverse(k, k) = 1.0 / values[m - r + k];
  }
  if (r == 0) {
    out.inverse = MatrixXd::Zero(m, m);
  } else {
    const MatrixXd scaled = heededProduct(out.vectors, lambdaInverse, heed);
    out.inverse = heededProduct(scaled, out.vectors.transpose(), heed);
  }
  return out;
}

double quadraticForm(const VectorXd& s, const MatrixXd& inverse) {
  const Eigen::RowVectorXd left = s.transpose() * inverse;
  return left.dot(s.transpose());
}

void quadraticForms(const ConstMat& S, const MatrixXd& inverse, double* out) {
  // Column b of (S' V+)' is V+' s_b, so W_b is its dot product with s_b.
  const MatrixXd left = inverse.transpose() * S;
  for (Index b = 0; b < S.cols(); ++b) out[b] = left.col(b).dot(S.col(b));
}

std::array<double, 5> pseudoInverseDiagnostics(const MatrixXd& V, const PseudoInverse& pinv,
                                               const Heed* heed) {
  // The products below read both triangles of V, whereas the eigen-solver reads only the lower
  // one, so V must be filled in full.
  const Index m = V.rows();
  const MatrixXd& Vp = pinv.inverse;
  // Entry-wise maximum norm; a NaN entry makes it NaN rather than being skipped over.
  auto maxAbs = [](const MatrixXd& D) {
    double out = 0.0;
    for (Index k = 0; k < D.size(); ++k) {
      const double a = std::abs(D.data()[k]);
      if (std::isnan(a)) return a;
      if (a > out) out = a;
    }
    return out;
  };

  // At rank 0 this stays zero, and the first diagnostic is then the largest absolute entry of V
  // itself.
  MatrixXd rebuilt = MatrixXd::Zero(m, m);
  if (pinv.rank > 0) {
    const MatrixXd scaled = heededProduct(pinv.vectors, pinv.lambda, heed);
    rebuilt = heededProduct(scaled, pinv.vectors.transpose(), heed);
  }
  const MatrixXd VVp = heededProduct(V, Vp, heed);
  const MatrixXd VpV = heededProduct(Vp, V, heed);
  const MatrixXd first = heededProduct(VVp, V, heed);
  const MatrixXd second = heededProduct(VpV, Vp, heed);
  return {maxAbs(V - rebuilt), maxAbs(first - V), maxAbs(second - Vp),
          maxAbs(VVp - VVp.transpose()), maxAbs(VpV - VpV.transpose())};
}

namespace {

// setStatistic under quorvin()'s rule (source.before given).
SetResult unitFreeStatistic(const VarianceSource& source, const Eigen::ArrayXi& idx,
                            const VectorXd& s, double tolerance, bool diagnostics,
                            MatrixXd* variance) {
  SetResult out;
  const VectorXd before = beforeOf(source, idx);
  Solved solved;
  bool dual = false;
  // The dual on the kept columns scaled to the correlation scale; their diagonal is read from
  // the columns, without the m x m V.
  if (source.less == nullptr && dualPays(source.columns.rows(), idx.size())) {
    const Standardised z = standardise(varianceDiagonal(source, idx), before, tolerance);
    // Nothing is left to solve, so W is settled here, but a caller that asked for V still gets it.
    if (!z.finite || z.kept.empty()) {
      out.left = z.finite ? Left::none : Left::nonFinite;
      out.W = z.finite ? 0.0 : NAN;
      if (diagnostics) out.diagnostics.fill(z.finite ? 0.0 : NAN);
      if (variance != nullptr) *variance = setVariance(source, idx);
      return out;
    }
    Eigen::ArrayXi kept(z.kept.size());
    VectorXd t(z.kept.size());
    for (Index a = 0; a < kept.size(); ++a) {
      // z.kept holds positions, and idx turns them into source columns: idx = (7, 2, 9) with
      // positions 0 and 2 kept gives 7 and 9.
      kept[a] = idx[z.kept[a]];
      t[a] = z.scale[a] * s[z.kept[a]];
    }
    // A copy, so the caller's source keeps its own columnScale. The copy points into z.scale,
    // which must outlive the dual call.
    VarianceSource scaled = source;
    scaled.columnScale = z.scale.data();
    // Dropping columns may leave too few for the dual to pay, so the question is asked again
    // unless all were kept.
    if (kept.size() == idx.size() || dualPays(source.columns.rows(), kept.size())) {
      dual = dualStatistic(scaled, kept, t, tolerance, solved);
    }
    out.dual = dual;
    if (dual && !diagnostics && variance == nullptr) {
      out.W = solved.W;
      out.rank = solved.rank;
      return out;
    }
  }
  MatrixXd V = setVariance(source, idx);
  // V comes from the unscaled source, and unitFreeSolve standardises it itself. After a successful
  // dual, V serves only the diagnostics and the caller, and W stays the dual's.
  if (!dual) solved = unitFreeSolve(V, s, before, tolerance, source.heed, out.left);
  out.W = solved.W;
  out.rank = solved.rank;
  if (diagnostics) {
    const Standardised z = standardise(V.diagonal(), before, tolerance);
    if (!z.finite) {
      out.diagnostics.fill(NAN);
    } else if (z.kept.empty()) {
      out.diagnostics.fill(0.0);  // C has no rows: nothing to rebuild
    } else {
      const MatrixXd C = correlationOf(V, z);
      out.diagnostics =
          pseudoInverseDiagnostics(C, pseudoInverse(C, tolerance, source.heed), source.heed);
    }
  }
  // Moved out last, since the diagnostics above still read V.
  if (variance != nullptr) *variance = std::move(V);
  return out;
}

}  // namespace

SetResult setStatistic(const VarianceSource& source, const Eigen::ArrayXi& idx, const VectorXd& s,
                       double tolerance, bool diagnostics, MatrixXd* variance) {
  if (source.before != nullptr) {
    return unitFreeStatistic(source, idx, s, tolerance, diagnostics, variance);
  }
  SetResult out;
  // W and rank take the same route with or without diagnostics, so asking for them never moves
  // W; the diagnostics always come from the m x m pseudo-inverse.
  Solved solved;
  // The dual does not cover a subtracted Gram (the Breslow information).
  const bool dual = source.less == nullptr && dualPays(source.columns.rows(), idx.size()) &&
                    dualStatistic(source, idx, s, tolerance, solved);
  out.dual = dual;
  // The dual never forms V, so this shortcut holds only when neither the diagnostics nor the
  // caller need it.
  if (dual && !diagnostics && variance == nullptr) {
    out.W = solved.W;
    out.rank = solved.rank;
    return out;
  }
  MatrixXd V = setVariance(source, idx);
  if (!dual) solved = solveSet(V, s, tolerance, source.heed);
  out.W = solved.W;
  out.rank = solved.rank;
  if (diagnostics) {
    out.diagnostics =
        pseudoInverseDiagnostics(V, pseudoInverse(V, tolerance, source.heed), source.heed);
  }
  if (variance != nullptr) *variance = std::move(V);
  return out;
}

}  // namespace quorvin
