# The saddlepoint p-value of rank-1 sets, against the exact null distribution (binomial), the
# permutation distribution of the same score (Cox), and survival's null Cox model.

spa_quorvin <- function(...) {
  withCallingHandlers(quorvin(..., progress = FALSE),
                      quorvin_calibration = function(m) invokeRestart("muffleMessage"))
}

test_that("binomial p_spa follows the exact Bernoulli tail where the chi-square fails", {
  # One marker, 20 carriers, 10% cases at n = 2000: T = sum_i c_i y_i with the cases among
  # carriers and non-carriers independent binomials, so its two-sided tail is exact.
  n <- 2000
  carriers <- 20
  cases <- 200
  g <- c(rep(1, carriers), rep(0, n - carriers))
  for (carrier_cases in c(7, 9, 11)) {
    y <- c(rep(1, carrier_cases), rep(0, carriers - carrier_cases),
           rep(1, cases - carrier_cases), rep(0, n - carriers - cases + carrier_cases))
    fit <- spa_quorvin(y, cbind(g, g2 = 2 * g), list(one = 1L, twice = 1:2),
                       model = "binomial", variance = "asymptotic", spa = TRUE)
    mu <- mean(y)
    c <- g - mean(g)
    t <- sum(c * y)
    grid <- outer((1 - mean(g)) * 0:carriers, -mean(g) * 0:(n - carriers), "+")
    mass <- outer(stats::dbinom(0:carriers, carriers, mu),
                  stats::dbinom(0:(n - carriers), n - carriers, mu))
    exact <- sum(mass[abs(grid) >= abs(t) - 1e-9])
    label <- paste(carrier_cases, "carrier cases")
    expect_lt(abs(log(fit$p_spa[1] / exact)), log(1.3), label = label)
    # A set of two proportional columns has rank 1 and the same direction.
    expect_identical(fit$rank[2], 1L)
    expect_equal(fit$p_spa[2], fit$p_spa[1], tolerance = 1e-8, label = label)
    # The chi-square of the Rao score test is off by far more.
    expect_gt(abs(log(fit$p_value[1] / exact)), 5 * abs(log(fit$p_spa[1] / exact)),
              label = label)
  }
})

test_that("p_spa is the normal p-value near the centre and NA beyond rank 1", {
  set.seed(4)
  n <- 300
  G <- matrix(stats::rbinom(n * 3, 2, 0.3), n, 3)
  y <- as.numeric(stats::runif(n) < 0.4)
  fit <- spa_quorvin(y, G, list(1L, 2L, 1:3), model = "binomial", variance = "asymptotic",
                     spa = TRUE)
  central <- fit$W[1:2] < 4
  expect_true(any(central))
  expect_equal(fit$p_spa[1:2][central], fit$p_value[1:2][central], tolerance = 1e-10)
  expect_true(is.na(fit$p_spa[3]))
  expect_identical(names(fit)[1:7],
                   c("set", "size", "W", "rank", "p_value", "p_spa", "p_spa_set"))
  expect_error(quorvin(y, G, list(1L), model = "binomial", spa = 1),
               "`spa` must be TRUE or FALSE")
})

test_that("Cox p_spa uses the martingale residuals and tracks the permutation tail", {
  skip_if_not_installed("survival")
  set.seed(11)
  n <- 400
  time <- stats::rexp(n)
  status <- as.numeric(stats::runif(n) < 0.15)
  # Eight carriers, four of them the earliest events: a skewed score, p near 0.01.
  g <- numeric(n)
  events <- which(status == 1)
  g[events[order(time[events])][1:4]] <- 1
  g[sample(which(status == 0), 4)] <- 1
  null <- list(residuals = Quorvin:::martingale_residuals(time, status, integer(n), rep(1, n)))
  reference <- survival::coxph(survival::Surv(time, status) ~ 1, ties = "breslow")
  expect_equal(null$residuals, unname(stats::residuals(reference, type = "martingale")))
  # Its score is the Cox score of the marker at zero effect (Breslow ties).
  at_zero <- survival::coxph(survival::Surv(time, status) ~ g, ties = "breslow", init = 0,
                             control = survival::coxph.control(iter.max = 0))
  t <- sum((g - mean(g)) * null$residuals)
  expect_equal(t, sum(stats::residuals(at_zero, type = "score")))

  fit <- spa_quorvin(survival::Surv(time, status), cbind(g), list(1L), spa = TRUE)
  # Permuting the outcome permutes the residuals against the marker.
  set.seed(12)
  B <- 100000
  permuted <- vapply(seq_len(B), function(b) sum(g * sample(null$residuals)), numeric(1))
  permutation <- (1 + sum(abs(permuted) >= abs(t) - 1e-9)) / (B + 1)
  normal <- 2 * stats::pnorm(-abs(t) / sqrt(sum((g - mean(g))^2) * mean(null$residuals^2)))
  expect_lt(abs(log(fit$p_spa / permutation)), log(1.3))
  expect_gt(abs(log(normal / permutation)), abs(log(fit$p_spa / permutation)))
})

test_that("a score at its largest possible value gets that value's exact probability", {
  # The only three cases are the three carriers: no table is more extreme, and the only one
  # as extreme at the other end has every non-carrier a case.
  n <- 100
  g <- c(1, 1, 1, rep(0, n - 3))
  fit <- spa_quorvin(g, cbind(g), list(1L), model = "binomial", variance = "asymptotic",
                     spa = TRUE)
  mu <- 3 / n
  expect_equal(fit$p_spa, mu^3 * (1 - mu)^(n - 3) + (1 - mu)^3 * mu^(n - 3))
})

# An independent saddlepoint tail of T = sum_i c_i (y_i - mu_i) for independent Bernoulli(mu_i)
# outcomes: the CGF summed over the observations, its root by uniroot(); each tail as the upper
# tail of T or of -T, the largest value T can take by its exact probability.
bernoulli_spa <- function(c, mu, t) {
  sd <- sqrt(sum(c^2 * mu * (1 - mu)))
  if (abs(t) < 2 * sd) {
    return(2 * stats::pnorm(-abs(t) / sd))
  }
  upper <- function(c, t) {
    if (t >= sum(ifelse(c > 0, c * (1 - mu), -c * mu)) * (1 - 1e-10)) {
      return(prod(ifelse(c > 0, mu, 1 - mu)))
    }
    K <- function(s) sum(log(1 - mu + mu * exp(c * s))) - s * sum(mu * c)
    tilt <- function(s) mu * exp(c * s) / (1 - mu + mu * exp(c * s))
    K1 <- function(s) sum(c * tilt(s)) - sum(mu * c)
    K2 <- function(s) sum(c^2 * tilt(s) * (1 - tilt(s)))
    z <- stats::uniroot(function(s) K1(s) - t, c(0, 1), extendInt = "upX", tol = 1e-13)$root
    w <- sqrt(2 * (z * t - K(z)))
    v <- z * sqrt(K2(z))
    stats::pnorm(w, lower.tail = FALSE) + stats::dnorm(w) * (1 / v - 1 / w)
  }
  upper(c, abs(t)) + upper(-c, abs(t))
}

test_that("binomial p_spa is taken at the fitted null model with covariates", {
  set.seed(21)
  n <- 1500
  x <- stats::rnorm(n)
  # The covariate shifts the markers' frequencies and the outcome, not the markers' effect.
  G <- sapply(c(-4, -3.5, -1), function(a) stats::rbinom(n, 2, stats::plogis(a + 1.2 * x)))
  y <- stats::rbinom(n, 1, stats::plogis(-2.2 + 0.9 * x))
  fit <- spa_quorvin(y, G, list(1L, 2L, 3L), covariates = cbind(x = x), model = "binomial",
                     spa = TRUE)
  null <- stats::glm(y ~ x, family = stats::binomial())
  mu <- stats::fitted(null)
  X <- stats::model.matrix(null)
  for (j in 1:3) {
    g <- G[, j]
    c <- drop(g - X %*% solve(crossprod(X, mu * (1 - mu) * X), crossprod(X, mu * (1 - mu) * g)))
    t <- sum(g * (y - mu))
    expect_equal(fit$p_spa[j], bernoulli_spa(c, mu, t), tolerance = 1e-7, label = paste("marker", j))
    # One marker: the set version is the same p-value.
    expect_equal(fit$p_spa_set[j], fit$p_spa[j], tolerance = 1e-8)
  }
  # Far from the tail, p_spa is the Rao score test's chi-square at the null fit.
  central <- fit$W < 2
  expect_equal(fit$p_spa[central], fit$p_value[central], tolerance = 1e-8)
})

test_that("Cox p_spa works at the null fit with covariates and strata", {
  skip_if_not_installed("survival")
  set.seed(22)
  n <- 800
  x <- stats::rnorm(n)
  stratum <- sample(1:3, n, replace = TRUE)
  time <- round(stats::rexp(n, exp(0.5 * x)), 2)
  status <- as.numeric(stats::runif(n) < 0.6)
  g <- stats::rbinom(n, 2, stats::plogis(-4 + x))
  # Breslow's ties, as the null fit below (the times are tied).
  fit <- spa_quorvin(survival::Surv(time, status), cbind(g), list(1L), covariates = cbind(x),
                     strata = stratum, spa = TRUE, ties = "breslow")
  # coxph finds strata() by its name in the formula, not as survival::strata().
  strata <- survival::strata
  null <- survival::coxph(survival::Surv(time, status) ~ x + strata(stratum), ties = "breslow")
  r <- unname(stats::residuals(null, type = "martingale"))
  # The direction: the marker centred within strata, its least-squares fit on x removed.
  centre <- function(v) v - stats::ave(v, stratum)
  xc <- centre(x)
  c <- centre(g)
  c <- c - xc * sum(xc * c) / sum(xc^2)
  t <- sum(g * r)
  # Its score is coxph's score of g at zero effect, given the null fit.
  at_zero <- survival::coxph(survival::Surv(time, status) ~ x + g + strata(stratum),
                             ties = "breslow", init = c(stats::coef(null), 0),
                             control = survival::coxph.control(iter.max = 0))
  expect_equal(t, sum(stats::residuals(at_zero, type = "score")[, 2]))
  # The SPA of T = sum_i c_i r_i with each r_i drawn from the empirical distribution of the
  # residuals of its stratum (too few observations for bands of risk within one), by an
  # independent root search over the whole sums.
  moments <- function(s) {
    out <- c(0, 0, 0)
    for (h in unique(stratum)) {
      rows <- stratum == h
      e <- exp(outer(c[rows] * s, r[rows]))
      total <- rowSums(e)
      m1 <- rowSums(e * rep(r[rows], each = sum(rows))) / total
      m2 <- rowSums(e * rep(r[rows]^2, each = sum(rows))) / total
      out <- out + c(sum(log(total / sum(rows))), sum(c[rows] * m1),
                     sum(c[rows]^2 * (m2 - m1^2)))
    }
    out
  }
  K <- function(s) moments(s)[1]
  K1 <- function(s) moments(s)[2]
  K2 <- function(s) moments(s)[3]
  sd <- sqrt(K2(0))
  expected <- if (abs(t) < 2 * sd) 2 * stats::pnorm(-abs(t) / sd) else
    tail(abs(t)) + 1 - tail(-abs(t))
  expect_equal(fit$p_spa, expected, tolerance = 1e-6)

  # Without strata, a common marker near the centre: the normal tail with the variance
  # mean(r^2) sum(c^2) of the marker centred and without its fit on x.
  common <- stats::rbinom(n, 2, stats::plogis(-0.5 + x))
  plain <- spa_quorvin(survival::Surv(time, status), cbind(common), list(1L),
                       covariates = cbind(x), spa = TRUE, ties = "breslow")
  r <- unname(stats::residuals(survival::coxph(survival::Surv(time, status) ~ x,
                                               ties = "breslow"), type = "martingale"))
  c <- unname(stats::residuals(stats::lm(common ~ x)))
  # n / 200 bands of fitted risk, each with the variance of its own residuals.
  risk <- stats::predict(survival::coxph(survival::Surv(time, status) ~ x, ties = "breslow"),
                         type = "lp")
  band <- ceiling(rank(risk, ties.method = "first") * (n %/% 200) / n)
  spread <- tapply(r, band, function(v) mean(v^2) - mean(v)^2)[band]
  z <- sum(common * r) / sqrt(sum(spread * c^2))
  skip_if(abs(z) >= 2, "the draw is in the tail")
  expect_equal(plain$p_spa, 2 * stats::pnorm(-abs(z)), tolerance = 1e-8)
})

test_that("gaussian p_spa follows skewed residuals", {
  set.seed(23)
  n <- 2000
  x <- stats::rnorm(n)
  e <- 2 * (stats::rexp(n) - 1)
  y <- 1 + 0.5 * x + e
  # Ten carriers among the observations with the largest errors: a skewed score.
  g <- numeric(n)
  g[order(-e)[c(2, 12, 30)]] <- 1
  g[sample(n, 7)] <- 1
  fit <- spa_quorvin(y, cbind(g), list(1L), covariates = cbind(x), spa = TRUE,
                     variance = "model")
  null <- stats::lm(y ~ x)
  r <- unname(stats::residuals(null))
  X <- stats::model.matrix(null)
  c <- drop(g - X %*% solve(crossprod(X), crossprod(X, g)))
  t <- sum(c * r)
  # The tail of T under draws of the residuals from their empirical distribution.
  set.seed(24)
  draws <- replicate(100000, sum(c * sample(r, n, replace = TRUE)))
  simulated <- mean(abs(draws) >= abs(t))
  expect_gt(simulated, 0.001)
  expect_lt(abs(log(fit$p_spa / simulated)), log(1.25))
  # The normal tail (the model-based chi-square) is lighter than the skewed score's.
  expect_lt(fit$p_value, simulated / 1.5)
  # No intercept and no covariates: the residuals have no null mean to refer to.
  expect_warning(none <- spa_quorvin(y, cbind(g), list(1L), spa = TRUE, intercept = FALSE),
                 "no null mean to refer to; p_spa and p_spa_set are NA")
  expect_true(is.na(none$p_spa))
  expect_true(is.na(none$p_spa_set))
})

test_that("p_spa_set combines the SPA of the burden and of the decorrelated markers", {
  set.seed(25)
  n <- 2000
  x <- stats::rnorm(n)
  shared <- stats::rbinom(n, 1, 0.01)
  # Markers 1 to 4 independent and rare; 5 and 6 share most carriers with 1 (LD); 7 is 1
  # again (a set of rank below its size).
  G <- sapply(1:4, function(j) stats::rbinom(n, 1, 0.004 + 0.002 * j))
  G <- cbind(G, pmax(G[, 1], shared * (stats::runif(n) < 0.3)), pmin(1, G[, 1] + shared),
             G[, 1])
  y <- stats::rbinom(n, 1, stats::plogis(-3 + 0.5 * x))
  y[which(G[, 1] == 1)[1:5]] <- 1
  sets <- list(1:4, c(1, 5, 6), c(2, 3, 6), c(1, 7, 4), 1:7)
  fit <- spa_quorvin(y, G, sets, covariates = cbind(x), model = "binomial", spa = TRUE)
  # By hand: the null fit, the adjusted columns, and the decorrelated markers from the SVD of
  # the standardised columns (Cs = U S V', so Cs R^(-1/2) = U V').
  null <- stats::glm(y ~ x, family = stats::binomial())
  mu <- stats::fitted(null)
  w <- mu * (1 - mu)
  X <- stats::model.matrix(null)
  cauchy <- function(p, weights) {
    p <- pmin(p, 0.999)
    0.5 - atan(sum(weights * tan((0.5 - p) * pi))) / pi
  }
  reference <- function(columns) {
    M <- G[, columns, drop = FALSE]
    C <- M - X %*% solve(crossprod(X, w * X), crossprod(X, w * M))
    d <- colSums(w * C^2)
    decomposition <- svd(sqrt(w) * sweep(C, 2, sqrt(d), "/"))
    rank <- sum(decomposition$d > 1e-6 * decomposition$d[1])
    V <- decomposition$v[, seq_len(rank), drop = FALSE]
    directions <- sweep(C, 2, sqrt(d), "/") %*% V %*% (t(V) / decomposition$d[seq_len(rank)])
    directions <- cbind(directions, rowSums(C))
    p <- apply(directions, 2, function(c) bernoulli_spa(c, mu, sum(c * (y - mu))))
    m <- ncol(directions) - 1
    cauchy(p, c(rep(1 / (2 * m), m), 1 / 2))
  }
  expected <- vapply(sets, reference, numeric(1))
  expect_equal(fit$rank, c(4L, 3L, 3L, 2L, 6L))
  expect_equal(fit$p_spa_set, expected, tolerance = 1e-6)
  # The cases among marker 1's carriers reach the tail of some direction.
  expect_lt(min(fit$p_spa_set), 0.01)
  # The same units for every column leave it unchanged; the burden is the columns' sum.
  scaled <- spa_quorvin(y, 3 * G, sets, covariates = cbind(x), model = "binomial", spa = TRUE)
  expect_equal(scaled$p_spa_set, fit$p_spa_set, tolerance = 1e-8)
})

test_that("the Cauchy combination holds its tail and its limits", {
  combine <- Quorvin:::cauchy_combination
  # One p-value, or several equal ones, give it back; a p-value 0 gives 0.
  expect_equal(combine(0.03, 1), 0.03)
  expect_equal(combine(c(1e-20, 1e-20), c(0.5, 0.5)), 1e-20, tolerance = 1e-10)
  expect_identical(combine(c(0, 0.5), c(0.5, 0.5)), 0)
  # A score at its null mean (p = 1) does not cancel a strong one.
  expect_lt(combine(c(1, 1e-8), c(0.5, 0.5)), 1e-7)
  expect_true(is.na(combine(c(NA, 0.1), c(0.5, 0.5))))
})
