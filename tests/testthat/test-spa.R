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
  expect_identical(names(fit)[1:6], c("set", "size", "W", "rank", "p_value", "p_spa"))
  expect_error(quorvin(stats::rnorm(n), G, list(1L), spa = TRUE),
               "`spa` = TRUE is available for model = \"binomial\" and \"cox\" only")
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
  null <- Quorvin:::spa_residuals(time, status, "cox")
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
