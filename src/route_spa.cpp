#include "route_spa.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "base_arguments.h"
#include "base_host.h"
#include "base_parallel.h"
#include "solve_spa.h"

namespace quorvin {

namespace {

// What a set reads of each column: its score, its variance after the adjustment and before it
// (whose ratio tells a column the design spans), and the rows that carry it.
struct ColumnFacts {
  Eigen::VectorXd score;
  Eigen::VectorXd adjusted;
  Eigen::VectorXd reference;
  std::vector<std::vector<Eigen::Index>> carriers;
};

// The null variance of the scores of columns `at`: C' W C with W = diag(mu (1 - mu)). The
// adjusted columns are W-orthogonal to the null design, so C_a' W C_b = M_a' W C_b, a sum over
// the rows that carry marker a only (the cost of sparse markers is their carriers, not n).
Eigen::MatrixXd setVariance(const Eigen::Ref<const Eigen::MatrixXd>& M,
                            const Eigen::Ref<const Eigen::MatrixXd>& C,
                            const Eigen::VectorXd& weights, const ColumnFacts& facts,
                            const std::vector<int>& at) {
  const Eigen::Index m = static_cast<Eigen::Index>(at.size());
  Eigen::MatrixXd V(m, m);
  for (Eigen::Index a = 0; a < m; ++a) {
    for (Eigen::Index b = a; b < m; ++b) {
      double total = 0.0;
      for (const Eigen::Index i : facts.carriers[at[a]]) {
        total += M(i, at[a]) * weights[i] * C(i, at[b]);
      }
      V(a, b) = total;
      V(b, a) = total;
    }
  }
  return V;
}

}  // namespace

SEXP spaSets(SEXP token, SEXP markersS, SEXP projectionS, SEXP residualsS, SEXP muS,
             SEXP commonS, SEXP setsS, SEXP rankOneS, SEXP toleranceS, SEXP threadsS) {
  const MatView M = matrixView(markersS, "markers");
  const Eigen::Index n = M.rows();
  const Eigen::Index u = M.cols();
  if (TYPEOF(residualsS) != REALSXP || TYPEOF(muS) != REALSXP || Rf_xlength(residualsS) != n ||
      Rf_xlength(muS) != n) {
    throw std::invalid_argument("the saddlepoint's columns, residuals and probabilities do not match");
  }
  if (TYPEOF(setsS) != VECSXP || TYPEOF(rankOneS) != LGLSXP ||
      Rf_xlength(rankOneS) != Rf_xlength(setsS) || TYPEOF(commonS) != LGLSXP ||
      Rf_xlength(commonS) != 1 || TYPEOF(toleranceS) != REALSXP || Rf_xlength(toleranceS) != 1) {
    throw std::invalid_argument("the saddlepoint's sets, ranks or options are malformed");
  }
  const int threads = usableThreads(asCount(threadsS, "threads", 1));
  const double tolerance = REAL(toleranceS)[0];
  // The projection's pieces (R/spa.R, spa_projection_pieces): none for an empty design.
  const bool projected = projectionS != R_NilValue;
  const MatView Q = matrixView(projected ? element(projectionS, "Q", "projection") : markersS, "Q");
  const MatView R = matrixView(projected ? element(projectionS, "R", "projection") : markersS, "R");
  const MatView kept =
      matrixView(projected ? element(projectionS, "kept", "projection") : markersS, "kept");
  const VecView root =
      vectorView(projected ? element(projectionS, "root", "projection") : residualsS);
  if (projected && (Q.rows() != n || kept.rows() != n || root.size() != n ||
                    R.rows() != Q.cols() || R.cols() != Q.cols() || kept.cols() != Q.cols())) {
    throw std::invalid_argument("the saddlepoint's projection does not match its columns");
  }
  const Eigen::Map<const Eigen::VectorXd> residuals(REAL(residualsS), n);
  const Eigen::Map<const Eigen::VectorXd> mu(REAL(muS), n);
  const BernoulliNull null{residuals, mu, LOGICAL(commonS)[0] == TRUE};
  const Eigen::Index K = Rf_xlength(setsS);
  std::vector<std::vector<int>> sets(static_cast<std::size_t>(K));
  for (Eigen::Index k = 0; k < K; ++k) {
    SEXP set = VECTOR_ELT(setsS, k);
    if (TYPEOF(set) != INTSXP) throw std::invalid_argument("the saddlepoint's sets must be integer positions");
    for (R_xlen_t j = 0; j < Rf_xlength(set); ++j) {
      const int at = INTEGER(set)[j];
      if (at < 1 || at > u) throw std::invalid_argument("a saddlepoint set's position is outside its columns");
      sets[k].push_back(at - 1);
    }
  }
  std::vector<bool> rankOne(static_cast<std::size_t>(K));
  for (Eigen::Index k = 0; k < K; ++k) rankOne[k] = LOGICAL(rankOneS)[k] == TRUE;

  const Eigen::VectorXd weights = mu.array() * (1 - mu.array());
  ColumnFacts facts{Eigen::VectorXd(u), Eigen::VectorXd(u), Eigen::VectorXd(u),
                    std::vector<std::vector<Eigen::Index>>(static_cast<std::size_t>(u))};
  // The adjusted columns: each marker column without its weighted fit on the null design.
  Eigen::MatrixXd C(n, u);
  Pace pace;
  forEach(token, u, threads, pace, [&](Eigen::Index a) {
    C.col(a) = M.col(a);
    if (projected) {
      const Eigen::VectorXd coefficients = R.triangularView<Eigen::Upper>().solve(
          Q.transpose() * root.cwiseProduct(M.col(a)));
      C.col(a).noalias() -= kept * coefficients;
    }
    facts.score[a] = C.col(a).dot(residuals);
    double adjustedSum = 0.0;
    double referenceSum = 0.0;
    std::vector<Eigen::Index>& rows = facts.carriers[a];
    for (Eigen::Index i = 0; i < n; ++i) {
      adjustedSum += weights[i] * C(i, a) * C(i, a);
      referenceSum += weights[i] * M(i, a) * M(i, a);
      if (M(i, a) != 0) rows.push_back(i);
    }
    facts.adjusted[a] = adjustedSum;
    facts.reference[a] = referenceSum;
  });

  Eigen::VectorXd pSpa = Eigen::VectorXd::Constant(K, NA_REAL);
  Eigen::VectorXd pSet = Eigen::VectorXd::Constant(K, NA_REAL);
  forEach(token, K, threads, pace, [&](Eigen::Index k) {
    const std::vector<int>& at = sets[k];
    if (rankOne[k] && !at.empty()) {
      // A rank-1 set tests one direction: its one column, or the leading eigenvector of its
      // columns' null variance applied to them.
      if (at.size() == 1) {
        pSpa[k] = bernoulliTwoSided(C.col(at[0]), null);
      } else {
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(
            setVariance(M, C, weights, facts, at));
        const Eigen::VectorXd q = eig.eigenvectors().col(eig.eigenvalues().size() - 1);
        pSpa[k] = bernoulliTwoSided(combineColumns(C, at, q), null);
      }
      if (std::isnan(pSpa[k])) pSpa[k] = NA_REAL;
    }
    std::vector<int> kept;
    for (const int a : at) {
      if (std::isfinite(facts.adjusted[a]) && facts.adjusted[a] > tolerance * facts.reference[a]) {
        kept.push_back(a);
      }
    }
    if (kept.empty()) return;
    Eigen::VectorXd s(static_cast<Eigen::Index>(kept.size()));
    for (std::size_t j = 0; j < kept.size(); ++j) s[static_cast<Eigen::Index>(j)] = facts.score[kept[j]];
    const double p = bernoulliSetPvalue(C, kept, s,
                                        setVariance(M, C, weights, facts, kept), null, tolerance);
    pSet[k] = std::isnan(p) ? NA_REAL : p;
  });

  const Shield out(hostAlloc(token, VECSXP, 2));
  const Shield names(hostAlloc(token, STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("p_spa"));
  SET_STRING_ELT(names, 1, Rf_mkChar("p_spa_set"));
  for (int j = 0; j < 2; ++j) {
    SEXP column = hostAlloc(token, REALSXP, K);
    SET_VECTOR_ELT(out, j, column);
    const Eigen::VectorXd& values = j == 0 ? pSpa : pSet;
    std::copy(values.data(), values.data() + K, REAL(column));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  return out;
}

}  // namespace quorvin
