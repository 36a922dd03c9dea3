#include "solve_spa.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include <Rmath.h>

namespace quorvin {

namespace {

double probabilityAt(const Eigen::Ref<const Eigen::VectorXd>& mu, Eigen::Index i) {
  return mu.size() == 1 ? mu[0] : mu[i];
}

double upperNormal(double z) { return 0.5 * std::erfc(z / std::sqrt(2.0)); }

// K(s), K'(s) and K''(s); K(s) only `withValue` (the root's Newton steps need no logarithm).
Cumulants cumulantsAt(const Eigen::Ref<const Eigen::VectorXd>& values,
                      const Eigen::Ref<const Eigen::VectorXd>& counts,
                      const Eigen::Ref<const Eigen::VectorXd>& mu, double s, bool withValue) {
  Cumulants out{0.0, 0.0, 0.0};
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    const double v = values[i];
    const double p = probabilityAt(mu, i);
    const double x = s * v;
    // 1 - p + p e^x divided by e^max(x, 0), so that neither term overflows.
    const double e = std::exp(-std::abs(x));
    const double one = x > 0 ? p : p * e;
    const double zero = x > 0 ? (1 - p) * e : 1 - p;
    const double total = one + zero;
    const double tilted = one / total;
    if (withValue) out.value += counts[i] * (std::max(x, 0.0) + std::log(total) - x * p);
    out.first += counts[i] * v * (tilted - p);
    out.second += counts[i] * v * v * tilted * (1 - tilted);
  }
  return out;
}

}  // namespace

Cumulants bernoulliCumulants(const Eigen::Ref<const Eigen::VectorXd>& values,
                             const Eigen::Ref<const Eigen::VectorXd>& counts,
                             const Eigen::Ref<const Eigen::VectorXd>& mu, double s) {
  return cumulantsAt(values, counts, mu, s, true);
}

double bernoulliUpperTail(const Eigen::Ref<const Eigen::VectorXd>& values,
                          const Eigen::Ref<const Eigen::VectorXd>& counts,
                          const Eigen::Ref<const Eigen::VectorXd>& mu, double t) {
  // The largest value of T, every y_i at the end its coefficient favours, and its log chance.
  double largest = 0.0;
  double chance = 0.0;
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    const double p = probabilityAt(mu, i);
    largest += counts[i] * (values[i] > 0 ? values[i] * (1 - p) : -values[i] * p);
    chance += counts[i] * std::log(values[i] > 0 ? p : 1 - p);
  }
  if (t >= largest * (1 - 1e-10)) {
    return std::exp(chance);
  }
  const double variance = bernoulliCumulants(values, counts, mu, 0.0).second;
  // Newton steps from the normal guess, inside a bracket [low, high] that every step narrows
  // (a step that leaves it bisects, or doubles while there is no upper end); K' increases, so
  // the root is unique.
  const double infinity = std::numeric_limits<double>::infinity();
  double low = 0.0;
  double high = infinity;
  double s = t / variance;
  for (int step = 0; step < 200; ++step) {
    const Cumulants k = cumulantsAt(values, counts, mu, s, false);
    const double gap = k.first - t;
    if (gap > 0) {
      high = s;
    } else {
      low = s;
    }
    if (std::abs(gap) <= 1e-10 * t || (std::isfinite(high) && high - low <= 1e-12 * high)) {
      break;
    }
    const double proposal = s - gap / k.second;
    if (std::isfinite(proposal) && proposal > low && proposal < high) {
      s = proposal;
    } else if (std::isfinite(high)) {
      s = (low + high) / 2;
    } else {
      s = 2 * s;
    }
  }
  const Cumulants k = bernoulliCumulants(values, counts, mu, s);
  const double w = std::sqrt(std::max(2 * (s * t - k.value), 0.0));
  const double v = s * std::sqrt(k.second);
  if (w <= 0 || v <= 0) {
    return upperNormal(t / std::sqrt(variance));
  }
  const double density = std::exp(-w * w / 2) / std::sqrt(2 * M_PI);
  const double p = upperNormal(w) + density * (1 / v - 1 / w);
  return std::min(std::max(p, 0.0), 1.0);
}

double bernoulliTwoSided(const Eigen::Ref<const Eigen::VectorXd>& c, const BernoulliNull& null) {
  const double t = std::abs(c.dot(null.residuals));
  // The score's coefficients as the CGF reads them: each observation on its own where the
  // probabilities differ; the distinct values with their counts (in order of appearance) where
  // they are common.
  std::vector<double> values;
  std::vector<double> counts;
  std::vector<double> mu;
  if (null.common) {
    std::unordered_map<double, std::size_t> seen;
    for (Eigen::Index i = 0; i < c.size(); ++i) {
      if (c[i] == 0) continue;
      const auto found = seen.emplace(c[i], values.size());
      if (found.second) {
        values.push_back(c[i]);
        counts.push_back(1.0);
      } else {
        counts[found.first->second] += 1.0;
      }
    }
    mu.push_back(null.mu[0]);
  } else {
    for (Eigen::Index i = 0; i < c.size(); ++i) {
      if (c[i] == 0) continue;
      values.push_back(c[i]);
      mu.push_back(null.mu[i]);
    }
    counts.assign(values.size(), 1.0);
  }
  if (values.empty()) return NAN;
  const Eigen::Index m = static_cast<Eigen::Index>(values.size());
  Eigen::Map<Eigen::VectorXd> v(values.data(), m);
  const Eigen::Map<const Eigen::VectorXd> k(counts.data(), m);
  const Eigen::Map<const Eigen::VectorXd> p(mu.data(), static_cast<Eigen::Index>(mu.size()));
  const double sd = std::sqrt(bernoulliCumulants(v, k, p, 0.0).second);
  if (!std::isfinite(sd) || sd <= 0) return NAN;
  if (t < spaCutoff * sd) return 2 * Rf_pnorm5(t / sd, 0.0, 1.0, 0, 0);
  const double upper = bernoulliUpperTail(v, k, p, t);
  v = -v;
  const double lower = bernoulliUpperTail(v, k, p, t);
  return std::min(1.0, upper + lower);
}

double cauchyCombination(const Eigen::Ref<const Eigen::VectorXd>& p,
                         const Eigen::Ref<const Eigen::VectorXd>& weights) {
  double total = 0.0;
  for (Eigen::Index j = 0; j < p.size(); ++j) {
    if (std::isnan(p[j])) return NAN;
  }
  for (Eigen::Index j = 0; j < p.size(); ++j) {
    // Above 0.999 as 0.999, so that a score at its null mean (whose term is minus infinity)
    // does not cancel the others; below 1e-15 by the term's limit 1 / (p pi).
    const double q = std::min(p[j], 0.999);
    total += weights[j] * (q < 1e-15 ? 1 / (q * M_PI) : std::tan((0.5 - q) * M_PI));
  }
  if (total > 1e15) return 1 / (total * M_PI);
  return Rf_pcauchy(total, 0.0, 1.0, 0, 0);
}

namespace {

// The two-sided p-values of the directions C A[, j] with scores t and null variances
// `variance`: normal within spaCutoff standard deviations, where the saddlepoint is not needed
// (and the direction's column is not made), the saddlepoint beyond.
Eigen::VectorXd directionPvalues(const Eigen::Ref<const Eigen::MatrixXd>& C,
                                 const std::vector<int>& at, const Eigen::MatrixXd& A, const Eigen::VectorXd& t,
                                 const Eigen::VectorXd& variance, const BernoulliNull& null) {
  Eigen::VectorXd p(t.size());
  for (Eigen::Index j = 0; j < t.size(); ++j) {
    const double z = t[j] / std::sqrt(variance[j]);
    p[j] = std::abs(z) >= spaCutoff ? bernoulliTwoSided(combineColumns(C, at, A.col(j)), null)
                                    : 2 * Rf_pnorm5(-std::abs(z), 0.0, 1.0, 1, 0);
  }
  return p;
}

}  // namespace

Eigen::VectorXd combineColumns(const Eigen::Ref<const Eigen::MatrixXd>& C,
                               const std::vector<int>& at,
                               const Eigen::Ref<const Eigen::VectorXd>& a) {
  Eigen::VectorXd out = Eigen::VectorXd::Zero(C.rows());
  for (std::size_t j = 0; j < at.size(); ++j) out += a[static_cast<Eigen::Index>(j)] * C.col(at[j]);
  return out;
}

double bernoulliSetPvalue(const Eigen::Ref<const Eigen::MatrixXd>& C, const std::vector<int>& at,
                          const Eigen::Ref<const Eigen::VectorXd>& s,
                          const Eigen::Ref<const Eigen::MatrixXd>& V,
                          const BernoulliNull& null, double tolerance) {
  const Eigen::Index m = V.rows();
  const Eigen::VectorXd root = V.diagonal().array().sqrt();
  const Eigen::MatrixXd correlation =
      V.array() / (root * root.transpose()).array();
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(correlation);
  const Eigen::VectorXd& lambda = eig.eigenvalues();
  const double top = lambda.maxCoeff();
  std::vector<Eigen::Index> keep;
  for (Eigen::Index j = 0; j < m; ++j) {
    if (lambda[j] > tolerance * top) keep.push_back(j);
  }
  if (keep.empty()) return NAN;
  const Eigen::Index r = static_cast<Eigen::Index>(keep.size());
  Eigen::MatrixXd Q(m, r);
  Eigen::VectorXd scale(r);
  for (Eigen::Index j = 0; j < r; ++j) {
    Q.col(j) = eig.eigenvectors().col(keep[j]);
    scale[j] = 1 / std::sqrt(lambda[keep[j]]);
  }
  // R^(+1/2) on the columns' own scale: direction j is C A[, j].
  Eigen::MatrixXd A = Q * scale.asDiagonal() * Q.transpose();
  A = root.cwiseInverse().asDiagonal() * A;
  // The decorrelated markers' variances: the diagonal of the projection on R's range; a marker
  // that the others span entirely has none of its own.
  const Eigen::VectorXd own = Q.rowwise().squaredNorm();
  std::vector<Eigen::Index> owned;
  for (Eigen::Index j = 0; j < m; ++j) {
    if (own[j] > tolerance) owned.push_back(j);
  }
  if (r == 1) {
    // One direction: every part is it.
    const Eigen::Index j = owned.front();
    const Eigen::MatrixXd one = A.col(j);
    return directionPvalues(C, at, one, Eigen::VectorXd::Constant(1, A.col(j).dot(s)),
                            Eigen::VectorXd::Constant(1, own[j]), null)[0];
  }
  // The burden, unless the columns cancel in their sum.
  const bool burden = V.sum() > tolerance * V.diagonal().sum();
  const Eigen::Index parts = static_cast<Eigen::Index>(owned.size()) + (burden ? 1 : 0);
  Eigen::MatrixXd D(m, parts);
  Eigen::VectorXd variance(parts);
  for (std::size_t j = 0; j < owned.size(); ++j) {
    D.col(j) = A.col(owned[j]);
    variance[j] = own[owned[j]];
  }
  if (burden) {
    D.col(parts - 1).setOnes();
    variance[parts - 1] = V.sum();
  }
  const Eigen::VectorXd t = D.transpose() * s;
  const Eigen::VectorXd p = directionPvalues(C, at, D, t, variance, null);
  const double count = static_cast<double>(owned.size());
  Eigen::VectorXd weights = Eigen::VectorXd::Constant(parts, burden ? 1 / (2 * count) : 1 / count);
  if (burden) weights[parts - 1] = 0.5;
  return cauchyCombination(p, weights);
}

SEXP spaBernoulliTail(SEXP values, SEXP counts, SEXP mu, SEXP t) {
  for (SEXP x : {values, counts, mu, t}) {
    if (TYPEOF(x) != REALSXP) {
      Rf_error("the saddlepoint tail takes doubles");
    }
  }
  const Eigen::Index n = Rf_xlength(values);
  if (Rf_xlength(counts) != n || (Rf_xlength(mu) != 1 && Rf_xlength(mu) != n) ||
      Rf_xlength(t) != 1) {
    Rf_error("the saddlepoint tail's values, counts and probabilities do not match");
  }
  const Eigen::Map<const Eigen::VectorXd> v(REAL(values), n);
  const Eigen::Map<const Eigen::VectorXd> k(REAL(counts), n);
  const Eigen::Map<const Eigen::VectorXd> p(REAL(mu), Rf_xlength(mu));
  return Rf_ScalarReal(bernoulliUpperTail(v, k, p, REAL(t)[0]));
}

}  // namespace quorvin
