# The mixed-model null and its score test, against plain-R computations written apart from the
# fit: REML by a one-dimensional search on the profiled REML log-likelihood (and optim() for two
# components), PQL by alternating that search on the working response with the mixed-model
# equations, and W from P formed densely from the fitted components.

fit_mixed_null <- Quorvin:::fit_mixed_null
read_kinship <- Quorvin:::read_kinship
mixed_set_statistics <- Quorvin:::mixed_set_statistics

# Nuclear families of four (two parents, two children), twice the kinship coefficients; the
# household matrix joins the children of a family.
mixed_fixture <- function(families = 50, h2 = 0.6, seed = 1) {
  set.seed(seed)
  block <- matrix(c(1, 0, .5, .5, 0, 1, .5, .5, .5, .5, 1, .5, .5, .5, .5, 1), 4)
  K <- kronecker(diag(families), block)
  H <- kronecker(diag(families), matrix(c(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1), 4))
  n <- nrow(K)
  ids <- sprintf("s%03d", seq_len(n))
  dimnames(K) <- dimnames(H) <- list(ids, ids)
  X <- cbind(1, age = rnorm(n), sex = rbinom(n, 1, 0.5))
  polygenic <- drop(t(chol(K)) %*% rnorm(n))
  household <- rep(rnorm(families), each = 4) * c(0, 0, 1, 1)
  y <- drop(X %*% c(1, 0.5, -0.3)) + sqrt(h2) * polygenic + 0.5 * household +
    rnorm(n, sd = sqrt(1 - h2))
  case <- rbinom(n, 1, stats::plogis(-0.5 + 0.3 * X[, "age"] + 1.2 * polygenic))
  G <- matrix(rbinom(n * 12, 2, 0.3), n, dimnames = list(ids, paste0("m", 1:12)))
  list(K = K, H = H, X = X, y = y, case = case, G = G, ids = ids, n = n)
}

# REML for one component, the dispersion profiled out: S = dispersion (I + lambda K).
ref_reml_one <- function(y, X, K, upper = 50) {
  n <- length(y)
  p <- ncol(X)
  profile <- function(lambda) {
    Si <- solve(diag(n) + lambda * K)
    XSX <- crossprod(X, Si %*% X)
    P <- Si - Si %*% X %*% solve(XSX, crossprod(X, Si))
    sigma2 <- drop(crossprod(y, P %*% y)) / (n - p)
    list(sigma2 = sigma2, value = -0.5 * ((n - p) * log(sigma2) +
                                            determinant(diag(n) + lambda * K)$modulus +
                                            determinant(XSX)$modulus))
  }
  best <- stats::optimize(function(l) profile(l)$value, c(0, upper), maximum = TRUE,
                          tol = 1e-12)$maximum
  if (profile(0)$value >= profile(best)$value) best <- 0
  sigma2 <- profile(best)$sigma2
  c(dispersion = sigma2, tau = best * sigma2)
}

# REML for two components by optim() on the log ratios, the dispersion profiled out.
ref_reml_two <- function(y, X, K1, K2) {
  n <- length(y)
  p <- ncol(X)
  profile <- function(ratios) {
    S <- diag(n) + ratios[1] * K1 + ratios[2] * K2
    Si <- solve(S)
    XSX <- crossprod(X, Si %*% X)
    P <- Si - Si %*% X %*% solve(XSX, crossprod(X, Si))
    sigma2 <- drop(crossprod(y, P %*% y)) / (n - p)
    list(sigma2 = sigma2, value = -0.5 * ((n - p) * log(sigma2) + determinant(S)$modulus +
                                            determinant(XSX)$modulus))
  }
  objective <- function(logs) -profile(exp(logs))$value
  start <- stats::optim(c(0, 0), objective)$par
  best <- stats::optim(start, objective, method = "BFGS",
                       control = list(reltol = 1e-15, maxit = 500))$par
  ratios <- exp(best)
  sigma2 <- profile(ratios)$sigma2
  c(dispersion = sigma2, tau = ratios * sigma2)
}

# PQL: REML for tau on the working response at the current weights, then the mixed-model
# equations for beta and the random effects, until nothing moves.
ref_pql <- function(y, X, K) {
  n <- length(y)
  eta <- drop(X %*% stats::glm.fit(X, y, family = stats::binomial())$coefficients)
  tau <- 0.5
  for (iteration in 1:200) {
    mu <- stats::plogis(eta)
    w <- mu * (1 - mu)
    z <- eta + (y - mu) / w
    pieces <- function(t) {
      S <- diag(1 / w) + t * K
      Si <- solve(S)
      XSX <- crossprod(X, Si %*% X)
      P <- Si - Si %*% X %*% solve(XSX, crossprod(X, Si))
      list(value = -0.5 * (determinant(S)$modulus + determinant(XSX)$modulus +
                             drop(crossprod(z, P %*% z))),
           beta = drop(solve(XSX, crossprod(X, Si %*% z))), Pz = drop(P %*% z))
    }
    tau_new <- stats::optimize(function(t) pieces(t)$value, c(0, 20), maximum = TRUE,
                               tol = 1e-13)$maximum
    at <- pieces(tau_new)
    eta_new <- drop(X %*% at$beta) + tau_new * drop(K %*% at$Pz)
    moved <- max(abs(tau_new - tau), abs(eta_new - eta))
    tau <- tau_new
    eta <- eta_new
    if (moved < 1e-11) break
  }
  list(tau = tau, beta = at$beta)
}

# W and rank of each set from P formed densely: S = dispersion W^-1 + sum_k tau_k K_k, the
# score from P on the working response, the pseudo-inverse of V with every direction kept.
ref_mixed_statistics <- function(fit, G, sets, kinship, working) {
  S <- diag(fit$dispersion / fit$weights)
  for (k in seq_along(kinship)) S <- S + fit$tau[k] * as.matrix(kinship[[k]])
  Si <- solve(S)
  X <- fit$X
  P <- Si - Si %*% X %*% solve(crossprod(X, Si %*% X), crossprod(X, Si))
  U <- crossprod(G, P %*% working)
  t(vapply(sets, function(idx) {
    V <- crossprod(G[, idx, drop = FALSE], P %*% G[, idx, drop = FALSE])
    pinv <- ref_pinv(V, 1e-8)
    c(W = drop(crossprod(U[idx], pinv$inverse %*% U[idx])), rank = pinv$rank)
  }, numeric(2)))
}

test_that("the gaussian REML fit matches a plain-R REML on every route", {
  skip_if_not_installed("Matrix")
  d <- mixed_fixture()
  expected <- ref_reml_one(d$y, d$X, unname(d$K))
  dense <- read_kinship(d$K, d$ids, d$n)
  sparse <- read_kinship(Matrix::Matrix(d$K, sparse = TRUE), d$ids, d$n)
  fits <- list(eigen = fit_mixed_null(d$y, d$X, dense, tol = 1e-9),
               dense = fit_mixed_null(d$y, d$X, dense, tol = 1e-9, route = "dense"),
               sparse = fit_mixed_null(d$y, d$X, sparse, tol = 1e-9))
  expect_equal(vapply(fits, `[[`, "", "route"), c(eigen = "eigen", dense = "dense",
                                                   sparse = "sparse"))
  for (fit in fits) {
    expect_true(fit$converged)
    expect_equal(c(fit$dispersion, unname(fit$tau)), unname(expected), tolerance = 1e-5)
    # beta is the GLS estimate at the fitted components, mu adds the random effects' BLUP.
    S <- fit$dispersion * diag(d$n) + fit$tau * unname(d$K)
    beta <- solve(crossprod(d$X, solve(S, d$X)), crossprod(d$X, solve(S, d$y)))
    expect_equal(unname(fit$beta), drop(beta), tolerance = 1e-7, ignore_attr = TRUE)
    blup <- fit$tau * unname(d$K) %*% solve(S, d$y - d$X %*% beta)
    expect_equal(fit$mu, drop(d$X %*% beta + blup), tolerance = 1e-7)
    expect_equal(fit$heritability, unname(fit$tau / (fit$tau + fit$dispersion)))
  }
  # Two components (a genetic and a household matrix), dense and sparse.
  expected <- ref_reml_two(d$y, d$X, unname(d$K), unname(d$H))
  both <- list(K = d$K, H = d$H)
  sparse_both <- lapply(both, Matrix::Matrix, sparse = TRUE)
  fits <- list(dense = fit_mixed_null(d$y, d$X, read_kinship(both, d$ids, d$n), tol = 1e-9),
               sparse = fit_mixed_null(d$y, d$X, read_kinship(sparse_both, d$ids, d$n),
                                       tol = 1e-9))
  for (fit in fits) {
    expect_true(fit$converged)
    expect_equal(c(fit$dispersion, unname(fit$tau)), unname(expected), tolerance = 1e-5)
    expect_true(all(fit$tau > 0.05))
  }
  expect_equal(fits$sparse$tau, fits$dense$tau, tolerance = 1e-7)
})

test_that("a variance component the data do not want is held at 0 with a note", {
  d <- mixed_fixture(families = 40, seed = 4)
  # Within each family the outcome is centred: relatives are negatively correlated.
  family <- rep(seq_len(40), each = 4)
  y <- d$y - ave(d$y, family) + 0.2 * rnorm(d$n)
  fit <- fit_mixed_null(y, d$X, read_kinship(d$K, d$ids, d$n), tol = 1e-9)
  expected <- ref_reml_one(y, d$X, unname(d$K))
  expect_equal(expected[["tau"]], 0)
  expect_identical(unname(fit$tau), 0)
  expect_true(fit$converged)
  expect_equal(fit$dispersion, expected[["dispersion"]], tolerance = 1e-8)
  expect_equal(unname(fit$at_bound), c(FALSE, TRUE))
  expect_match(fit$notes, "kinship\" is fixed at 0: the REML estimate is at its bound")
})

test_that("a fit that does not converge says so", {
  d <- mixed_fixture(families = 20)
  kinship <- read_kinship(d$K, d$ids, d$n)
  expect_warning(fit <- fit_mixed_null(d$y, d$X, kinship, max_iter = 1),
                 "did not converge in 1 iterations")
  expect_false(fit$converged)
  expect_match(fit$notes, "not the REML estimates")
})

test_that("the binomial PQL fit matches a plain-R PQL iteration, dense and sparse", {
  skip_if_not_installed("Matrix")
  d <- mixed_fixture()
  expected <- ref_pql(d$case, d$X, unname(d$K))
  fits <- list(
    dense = fit_mixed_null(d$case, d$X, read_kinship(d$K, d$ids, d$n), family = "binomial",
                           tol = 1e-9),
    sparse = fit_mixed_null(d$case, d$X, read_kinship(Matrix::Matrix(d$K, sparse = TRUE),
                                                      d$ids, d$n),
                            family = "binomial", tol = 1e-9))
  expect_equal(vapply(fits, `[[`, "", "route"), c(dense = "dense", sparse = "sparse"))
  for (fit in fits) {
    expect_true(fit$converged)
    expect_equal(fit$dispersion, 1)
    expect_equal(unname(fit$tau), expected$tau, tolerance = 1e-5)
    expect_equal(unname(fit$beta), expected$beta, tolerance = 1e-5, ignore_attr = TRUE)
    # At convergence the working weights are those of the fitted mu.
    expect_equal(fit$weights, fit$mu * (1 - fit$mu), tolerance = 1e-6)
  }
  expect_equal(fits$sparse$tau, fits$dense$tau, tolerance = 1e-7)
  expect_error(fit_mixed_null(d$y, d$X, read_kinship(d$K, d$ids, d$n), family = "binomial"),
               "must be 0/1")
})

test_that("W of the mixed score test matches W from P formed densely", {
  skip_if_not_installed("Matrix")
  d <- mixed_fixture()
  G <- d$G
  G[, 11] <- d$X[, "age"] * 2 + 1
  G[, 12] <- G[, 1]
  sets <- list(a = 1:5, b = 6:10, aliased = 11, duplicated = c(1, 12), wide = c(2:4, 11))
  kept <- list(a = 1:5, b = 6:10, duplicated = 1, wide = 2:4)
  dense <- read_kinship(d$K, d$ids, d$n)
  sparse <- read_kinship(Matrix::Matrix(d$K, sparse = TRUE), d$ids, d$n)
  cases <- list(
    list(fit = fit_mixed_null(d$y, d$X, dense, tol = 1e-9), working = d$y),
    list(fit = fit_mixed_null(d$y, d$X, sparse, tol = 1e-9), working = d$y),
    list(fit = fit_mixed_null(d$case, d$X, dense, family = "binomial", tol = 1e-9)),
    list(fit = fit_mixed_null(d$case, d$X, sparse, family = "binomial", tol = 1e-9)))
  for (case in cases) {
    fit <- case$fit
    fit$X <- d$X
    working <- if (is.null(case$working)) fit$working_y else case$working
    table <- mixed_set_statistics(fit, G, sets)
    expect_equal(table$set, names(sets))
    # Sets by column name give the same table.
    expect_identical(mixed_set_statistics(fit, G, lapply(sets, function(i) colnames(G)[i])),
                     table)
    expect_equal(table$rank, c(5L, 5L, 0L, 1L, 3L))
    expect_true(is.na(table$p_value[3]))
    expect_identical(table$W[3], 0)
    expected <- ref_mixed_statistics(fit, G, kept, list(d$K), working)
    expect_equal(table$W[-3], unname(expected[, "W"]), tolerance = 1e-8)
    expect_equal(table$p_value[-3], stats::pchisq(expected[, "W"], expected[, "rank"],
                                                  lower.tail = FALSE), ignore_attr = TRUE,
                 tolerance = 1e-8)
    # The score is G'(y - mu) / dispersion at the fitted null.
    expect_equal(drop(crossprod(G, fit$Py)), drop(crossprod(G, fit$residuals)) /
                   fit$dispersion, tolerance = 1e-5)
  }
})
