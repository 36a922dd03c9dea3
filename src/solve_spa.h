// The saddlepoint tail of a score that is a weighted sum of independent centred Bernoulli
// terms, T = sum_i c_i (y_i - mu_i) with y_i ~ Bernoulli(mu_i): the per-column kernel behind
// p_spa and p_spa_set under the logistic model (R/spa.R holds the method and its other
// models). Its cumulant generating function is exact,
//   K(s) = sum_i k_i (log(1 - mu_i + mu_i exp(c_i s)) - s mu_i c_i),
// with k_i the count of observations that share value c_i and probability mu_i.
#ifndef QUORVIN_SOLVE_SPA_H
#define QUORVIN_SOLVE_SPA_H

#include <vector>

#include <Eigen/Dense>
#include <Rinternals.h>

namespace quorvin {

// K(s), K'(s) and K''(s).
struct Cumulants {
  double value;
  double first;
  double second;
};

// The cumulants of T at s; `mu` has one probability per value, or a single one for all.
Cumulants bernoulliCumulants(const Eigen::Ref<const Eigen::VectorXd>& values,
                             const Eigen::Ref<const Eigen::VectorXd>& counts,
                             const Eigen::Ref<const Eigen::VectorXd>& mu, double s);

// P(T >= t) for t > 0 by the Lugannani-Rice formula at the root of K'(s) = t, or the exact
// probability of T's largest value where t reaches it.
double bernoulliUpperTail(const Eigen::Ref<const Eigen::VectorXd>& values,
                          const Eigen::Ref<const Eigen::VectorXd>& counts,
                          const Eigen::Ref<const Eigen::VectorXd>& mu, double t);

// The fitted logistic null model as the set saddlepoints read it: each observation's residual
// y_i - mu_i and fitted probability mu_i; `common` where every mu_i is the same (no
// covariates), so that a direction's equal coefficients can be pooled.
struct BernoulliNull {
  Eigen::Ref<const Eigen::VectorXd> residuals;
  Eigen::Ref<const Eigen::VectorXd> mu;
  bool common;
};

// The two-sided saddlepoint p-value of the score of direction c (adjusted, one value per
// observation), by the normal tail within spaCutoff standard deviations; NaN where the direction
// has no coefficient or no variance left.
constexpr double spaCutoff = 2.0;
double bernoulliTwoSided(const Eigen::Ref<const Eigen::VectorXd>& c, const BernoulliNull& null);

// The Cauchy combination of p-values `p` with weights summing to 1 (NaN where one is NaN);
// p-values above 0.999 enter as 0.999.
double cauchyCombination(const Eigen::Ref<const Eigen::VectorXd>& p,
                         const Eigen::Ref<const Eigen::VectorXd>& weights);

// The direction sum_j a_j C[, at_j]: a linear combination of some of the columns of C.
Eigen::VectorXd combineColumns(const Eigen::Ref<const Eigen::MatrixXd>& C,
                               const std::vector<int>& at,
                               const Eigen::Ref<const Eigen::VectorXd>& a);

// p_spa_set of a set with adjusted columns C[, at], their scores s and the null variance V of the
// scores: the Cauchy combination of the saddlepoint p-values of the burden (weight 1/2) and of
// the symmetric decorrelation R^(+1/2) z of the standardised scores (weight 1/(2m) each).
// NaN where nothing is left or a direction's saddlepoint fails.
double bernoulliSetPvalue(const Eigen::Ref<const Eigen::MatrixXd>& C, const std::vector<int>& at,
                          const Eigen::Ref<const Eigen::VectorXd>& s,
                          const Eigen::Ref<const Eigen::MatrixXd>& V,
                          const BernoulliNull& null, double tolerance);

// The R face of bernoulliUpperTail(): doubles `values`, `counts`, `mu` (length 1 or that of
// `values`) and `t`; one double back.
SEXP spaBernoulliTail(SEXP values, SEXP counts, SEXP mu, SEXP t);

}  // namespace quorvin

#endif
