# The null model of an adjusted score test, fitted once in R by the well-kept fitters
# (stats::lm.fit, stats::glm.fit, survival::coxph), and handed to the native routines as the
# pieces they read: the design, the working weights, the residuals, the row weights of the
# model-based variance (linear and logistic), or the times, strata and relative risks (Cox).
#
# The adjusted analyses go through a null fit: every model with covariates, Cox with strata,
# the model-based variance of gaussian and Cox, prior weights, and Cox with tied event times
# under Efron's approximation. The unadjusted binomial and Cox analyses with their historical
# variances (Cox without tied events, where Efron's approximation is Breslow's) and the
# unadjusted gaussian one with the empirical variance keep their plain score models and values,
# as does the gaussian one with covariates under residual permutations (Freedman-Lane, which
# the fitted linear model takes under its model-based variance only). Either kind is a score
# model of the same native road (src/model_scoremodel.h): the same observed loop and replicate
# methods read both.

# Whether a call needs the null-fit route.
uses_null_fit <- function(model, variance, adjusted, stratified, weighted = FALSE,
                          efron_ties = FALSE, resampling = "none") {
  weighted || switch(model,
    gaussian = variance == "model" || (adjusted && !identical(resampling, "permutation")),
    binomial = adjusted,
    cox = adjusted || stratified || variance == "model" || efron_ties
  )
}

# Whether two events share a time (within a stratum), where Efron's approximation and
# Breslow's differ.
tied_events <- function(time, status, strata = NULL) {
  events <- status != 0
  if (is.null(strata)) {
    return(anyDuplicated(time[events]) > 0L)
  }
  anyDuplicated(cbind(time, strata)[events, , drop = FALSE]) > 0L
}

# The variance used when none is given, from the null-calibration studies: under the logistic
# model the model-based variance (the Rao score test) held its level everywhere, with and
# without covariates, while the empirical one was anti-conservative for sparse markers with
# unbalanced outcomes; under the linear model the model-based variance assumes a constant
# spread and was anti-conservative when the spread varied; under Cox the model-based
# chi-square was anti-conservative for sets whose rank is a fair share of the events.
default_variance <- function(model) {
  if (model == "binomial") "model" else "empirical"
}

# The variance name the plain routines know: the logistic model-based variance without
# covariates is the historical "asymptotic" one, value for value.
plain_variance <- function(model, variance) {
  if (model == "binomial" && variance == "model") "asymptotic" else variance
}

# The variance name the null-fit routines know.
fit_variance <- function(variance) {
  if (variance == "asymptotic") "model" else variance
}

# The null fit of a call as list(kind, pieces), or NULL when the plain routines serve it.
# `design` is the covariate design (intercept included under gaussian and binomial), `strata`
# integer codes or NULL, `weights` the prior weights (all positive) or NULL, `ties` the Cox
# method for tied event times, `resampling` the call's method of replicates.
fit_null <- function(model, variance, y, status, design, strata, adjusted, intercept,
                     weights = NULL, ties = "breslow", resampling = "none") {
  efron_ties <- model == "cox" && ties == "efron" && tied_events(y, status, strata)
  if (!uses_null_fit(model, variance, adjusted, !is.null(strata), !is.null(weights),
                     efron_ties, resampling)) {
    return(NULL)
  }
  n <- length(y)
  if (model == "binomial" && fit_variance(variance) == "model" && fractional_weights(weights)) {
    warn_arg("Non-integer `weights` under model = \"binomial\" with variance = \"", variance,
             "\" are read as counts of repeated observations (glm() warns of non-integer ",
             "successes there); for sampling weights use variance = \"empirical\".")
  }
  if (model == "cox") {
    return(list(kind = "cox", pieces = cox_null(y, status, design, strata, weights, ties)))
  }
  if (is.null(design)) {
    design <- if (intercept) matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)")) else
      matrix(0, n, 0L)
  }
  pieces <- if (model == "gaussian") gaussian_null(y, design, weights) else
    logistic_null(y, design, weights)
  list(kind = "linear", pieces = pieces)
}

# With prior weights w the score is sum_i w_i e_i g~_i and its empirical variance
# sum_i (w_i e_i)^2 g~_i g~_i', so `residuals` carries w e, the working weights w (times
# mu (1 - mu) under the logistic model) and the model weights w times the variance function.
gaussian_null <- function(y, X, weights = NULL) {
  n <- length(y)
  w <- if (is.null(weights)) rep(1, n) else weights
  if (ncol(X) > 0L) {
    fit <- if (is.null(weights)) stats::lm.fit(X, y) else stats::lm.wfit(X, y, weights)
    fitted <- y - fit$residuals
    coefficients <- fit$coefficients
  } else {
    fitted <- rep(0, n)
    coefficients <- numeric(0)
  }
  residuals <- y - fitted
  # The maximum-likelihood estimate under the null model, RSS / n, so that W is the Rao score
  # (Lagrange multiplier) statistic n * (RSS0 - RSS1) / RSS0 of the linear model (with
  # weights, of its weighted sums of squares).
  if (is.null(weights)) {
    dispersion <- sum(residuals^2) / n
  } else {
    dispersion <- sum(weights * residuals^2) / n
    residuals <- weights * residuals
  }
  list(X = X, weights = w, residuals = residuals, model_weights = w * dispersion,
       fitted = fitted, coefficients = unname(as.double(coefficients)),
       dispersion = dispersion)
}

logistic_null <- function(y, X, weights = NULL) {
  # quasibinomial() fits what binomial() does without its warning on weights that do not
  # give whole numbers of successes, which case weights need not.
  fit <- if (is.null(weights)) stats::glm.fit(X, y, family = stats::binomial()) else
    stats::glm.fit(X, y, weights = weights, family = stats::quasibinomial())
  if (!fit$converged) {
    warn_arg("The null logistic model on `covariates` did not converge; the score tests ",
             "rest on its last iteration.")
  }
  mu <- fit$fitted.values
  w <- mu * (1 - mu)
  residuals <- y - mu
  if (!is.null(weights)) {
    w <- weights * w
    residuals <- weights * residuals
  }
  list(X = X, weights = w, residuals = residuals, model_weights = w, fitted = mu,
       coefficients = unname(as.double(fit$coefficients)), dispersion = 1)
}

# The Cox null fit with `ties` (Breslow or Efron) and prior weights: the relative risks
# exp(X beta) at the fitted beta, within strata. Without covariates every relative risk is 1
# and nothing is fitted.
cox_null <- function(time, status, X, strata, weights = NULL, ties = "breslow") {
  n <- length(time)
  if (is.null(strata)) {
    strata <- integer(n)
  }
  if (is.null(X) || ncol(X) == 0L) {
    X <- matrix(0, n, 0L)
    risk <- rep(1, n)
  } else {
    need_package("survival", "covariates under model = \"cox\"")
    y <- survival::Surv(time, status)
    fit <- survival::coxph.fit(X, y, strata = strata, offset = NULL, init = NULL,
                               control = survival::coxph.control(), weights = weights,
                               method = ties, rownames = NULL, resid = FALSE)
    beta <- fit$coefficients
    if (anyNA(beta)) {
      keep <- !is.na(beta)
      X <- X[, keep, drop = FALSE]
      beta <- beta[keep]
    }
    # Centred on the covariate means, as coxph does: a constant factor of every relative risk
    # cancels in each risk-set mean, and exp() stays in range.
    eta <- drop(sweep(X, 2, colMeans(X)) %*% beta)
    risk <- exp(eta)
  }
  c(list(time = as.double(time), status = as.double(status), strata = as.integer(strata),
         risk = as.double(risk), X = X),
    if (!is.null(weights)) list(weights = as.double(weights)), list(ties = ties))
}

# The design of the Cox null model: the covariate columns without any constant one (the
# baseline hazard absorbs it), collinear columns dropped as under the linear models.
cox_design <- function(raw_covariates) {
  design <- covariate_design(raw_covariates, TRUE)
  constant <- vapply(seq_len(ncol(design)), function(j) {
    all(design[, j] == design[1, j])
  }, logical(1))
  design[, !constant, drop = FALSE]
}

# Integer codes 0, 1, ... of the strata, or NULL for a single stratum.
strata_codes <- function(strata) {
  if (is.null(strata)) {
    return(NULL)
  }
  codes <- as.integer(factor(strata)) - 1L
  if (max(codes) == 0L) NULL else codes
}

# Refuses the resampling methods that are not valid for the analysis. Once covariates matter
# the outcome is not exchangeable, so outcome permutation is replaced by residual permutation
# (gaussian), a parametric bootstrap (logistic) or multipliers (Cox).
check_resampling <- function(model, resampling, adjusted, stratified, weighted = FALSE) {
  if (weighted && resampling %in% c("permutation", "bootstrap")) {
    stop_arg("`resampling` = \"", resampling, "\" is not available with `weights`: ",
             if (resampling == "permutation") "observations of different weights are not " else
               "the bootstrap draws unweighted outcomes, and weighted observations are not ",
             "exchangeable; use \"monte carlo\".")
  }
  if (resampling == "bootstrap" && !(model == "binomial" && adjusted)) {
    stop_arg("`resampling` = \"bootstrap\" (the parametric bootstrap of the null logistic ",
             "model) is for model = \"binomial\" with covariates; use \"permutation\" or ",
             "\"monte carlo\" with model = \"", model, "\"", if (!adjusted) " without covariates",
             ".")
  }
  if (resampling == "permutation" && model == "binomial" && adjusted) {
    stop_arg("`resampling` = \"permutation\" permutes the outcome, which is not exchangeable ",
             "once `covariates` matter under model = \"binomial\"; use \"bootstrap\" (from ",
             "the fitted null model) or \"monte carlo\".")
  }
  if (resampling == "permutation" && model == "cox" && (adjusted || stratified)) {
    stop_arg("`resampling` = \"permutation\" permutes the survival times, which are not ",
             "exchangeable once `covariates` or `strata` matter under model = \"cox\"; use ",
             "\"monte carlo\".")
  }
}

# Whether the Cox analysis of `data` has more than one stratum.
stratified <- function(data) {
  !is.null(data$null) && data$null$kind == "cox" && any(data$null$pieces$strata != 0L)
}
