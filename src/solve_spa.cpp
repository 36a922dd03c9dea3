#include "solve_spa.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvin {

namespace {

double probabilityAt(const Eigen::Ref<const Eigen::VectorXd>& mu, Eigen::Index i) {
  return mu.size() == 1 ? mu[0] : mu[i];
}

double upperNormal(double z) { return 0.5 * std::erfc(z / std::sqrt(2.0)); }

}  // namespace

Cumulants bernoulliCumulants(const Eigen::Ref<const Eigen::VectorXd>& values,
                             const Eigen::Ref<const Eigen::VectorXd>& counts,
                             const Eigen::Ref<const Eigen::VectorXd>& mu, double s) {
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
    out.value += counts[i] * (std::max(x, 0.0) + std::log(total) - x * p);
    out.first += counts[i] * v * (tilted - p);
    out.second += counts[i] * v * v * tilted * (1 - tilted);
  }
  return out;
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
    const Cumulants k = bernoulliCumulants(values, counts, mu, s);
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
