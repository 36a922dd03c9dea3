# The native road's p_spa and p_spa_set (src/route_spa.cpp) against the R implementation of the
# same method in R/spa.R, on a table of sets and models, and across thread counts.

spa_both <- function(...) {
  run <- function(native) {
    old <- options(quorvin.spa_native = native)
    on.exit(options(old))
    withCallingHandlers(suppressMessages(quorvin(..., spa = TRUE, progress = FALSE)),
                        quorvin_calibration = function(m) invokeRestart("muffleMessage"))
  }
  list(native = run(TRUE), reference = run(FALSE))
}

expect_same_spa <- function(both, tolerance = 1e-10) {
  for (column in c("p_spa", "p_spa_set")) {
    a <- both$native[[column]]
    b <- both$reference[[column]]
    expect_identical(is.na(a), is.na(b), label = column)
    expect_equal(a, b, tolerance = tolerance, label = column)
  }
}

test_that("the native saddlepoints match the R implementation on a table of sets", {
  set.seed(41)
  n <- 1500
  x <- cbind(a = stats::rnorm(n), b = stats::rbinom(n, 1, 0.4))
  shared <- stats::rbinom(n, 1, 0.02)
  G <- sapply(1:6, function(j) stats::rbinom(n, 1, 0.003 + 0.002 * j))
  # LD with marker 1 (7, 8), a copy of marker 1 (9: rank below size), a marker nobody carries
  # (10: rank 0 alone), a common marker (11) and one the design spans (12, equal to x[, "b"]).
  G <- cbind(G, pmax(G[, 1], shared), pmin(1, G[, 1] + shared), G[, 1], 0,
             stats::rbinom(n, 2, 0.3), x[, "b"])
  sets <- list(1:6, c(1, 7, 8), c(1, 9), 10, 2, c(2, 10), c(3, 4, 11), c(5, 12), 1:12,
               c(6, 7), 7:9)
  eta <- -3 + 0.6 * x[, "a"]
  y <- stats::rbinom(n, 1, stats::plogis(eta))
  y[which(G[, 1] == 1)[1:4]] <- 1
  cases <- list(
    list(covariates = x), list(covariates = NULL),
    list(covariates = x, threads = 2L)
  )
  for (case in cases) {
    both <- do.call(spa_both, c(list(y, G, sets, model = "binomial"), case))
    expect_same_spa(both)
    # The sets with something to test got a value, a set with nothing left none.
    expect_true(is.na(both$native$p_spa_set[4]))
    expect_true(all(!is.na(both$native$p_spa_set[-4])))
  }
  one <- spa_both(y, G, sets, model = "binomial", covariates = x, threads = 1L)$native
  two <- spa_both(y, G, sets, model = "binomial", covariates = x, threads = 2L)$native
  expect_identical(one$p_spa_set, two$p_spa_set)
  expect_identical(one$p_spa, two$p_spa)
})

test_that("the models that stay in R give the same values either way", {
  set.seed(42)
  n <- 600
  x <- stats::rnorm(n)
  G <- sapply(1:4, function(j) stats::rbinom(n, 1, 0.01 * j))
  sets <- list(1:4, 2, c(1, 3))
  time <- stats::rexp(n)
  status <- stats::rbinom(n, 1, 0.7)
  expect_same_spa(spa_both(survival::Surv(time, status), G, sets, model = "cox",
                           covariates = cbind(x)), tolerance = 0)
  expect_same_spa(spa_both(stats::rexp(n) + x, G, sets, model = "gaussian",
                           covariates = cbind(x)), tolerance = 0)
})
