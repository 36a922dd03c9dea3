# Plain-R reference of the parametric bootstrap of a logistic null model on the design X
# (intercept included): B outcomes drawn from the fitted probabilities mu, one uniform per
# observation in row order, and each replicate's W from the refit's first Newton step. With
# W = diag(mu (1 - mu)) and R = G - X (X'WX)^-1 X'W G, the set score is R_S' (y* - mu); the
# model variance is the observed R_S' W R_S, the empirical one R_S' diag(e1^2) R_S with the
# one-step residuals e1 = y* - mu - W X (X'WX)^-1 X'(y* - mu). Independent of the package:
# glm(), solve() and ref_pinv() only.
ref_bootstrap <- function(y, X, G, sets, variance, B, tolerance = 1e-8) {
  G <- as.matrix(G)
  n <- length(y)
  mu <- stats::glm(y ~ X - 1, family = stats::binomial())$fitted.values
  w <- mu * (1 - mu)
  information <- crossprod(X, w * X)
  R <- G - X %*% solve(information, crossprod(X, w * G))
  out <- matrix(NA_real_, length(sets), B)
  for (b in seq_len(B)) {
    e <- as.double(stats::runif(n) < mu) - mu
    e1 <- e - w * drop(X %*% solve(information, crossprod(X, e)))
    out[, b] <- vapply(sets, function(idx) {
      R_S <- R[, idx, drop = FALSE]
      V <- if (variance == "model") crossprod(R_S, w * R_S) else crossprod(R_S, e1^2 * R_S)
      s <- crossprod(R_S, e)
      drop(t(s) %*% ref_pinv(V, tolerance)$inverse %*% s)
    }, numeric(1))
  }
  out
}

# Whether an empirical replicate variance of an m-column set over n rows comes from the pairwise
# products of its rows, as the native route log reports it for a probe.
takes_pair_products <- function(n, m) {
  probe <- list(outcome = stats::rnorm(n), markers = matrix(stats::rnorm(n * m), n, m),
                sets = list(seq_len(m)), model = "gaussian", variance = "empirical")
  replicate_routes(probe, "permutation", 1L)$routes$route == "pairs"
}
