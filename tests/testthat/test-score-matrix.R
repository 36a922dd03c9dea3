# The score matrix is seen through W and rank. A one-column set gives W = s^2 / v with
# s = sum(u) and v = sum(u^2), so single-column sets of many random columns pin down the columns
# of U row by row; multi-column sets add their cross products.

single_and_joint <- function(p) c(as.list(seq_len(p)), list(seq_len(p), c(1L, as.integer(p))))

test_that("the worked examples give the hand-computed scores", {
  G <- matrix(c(1, 2, 3, 4), 4, 1)
  y <- c(1, 2, 3, 5)
  cases <- list(
    list(model = "cox", y = c(3, 1, 2, 2), d = c(1, 0, 1, 1), X = no_covariates(),
         U = c(0, 0, 1 / 3, 4 / 3)),
    list(model = "binomial", y = c(1, 0, 1, 0), d = rep(1, 4), X = no_covariates(),
         U = c(-0.75, 0.25, 0.25, -0.75)),
    list(model = "gaussian", y = y, d = rep(1, 4), X = matrix(0, 0, 3),
         U = c(2.625, 0.375, 0.125, 3.375)),
    list(model = "gaussian", y = y, d = rep(1, 4), X = matrix(1, 4, 1),
         U = c(2.625, 0.375, 0.125, 3.375)),
    list(model = "gaussian", y = y, d = rep(1, 4), X = matrix(0, 4, 0),
         U = c(1, 4, 9, 20))
  )
  for (case in cases) {
    label <- paste(case$model, "with", nrow(case$X), "x", ncol(case$X), "covariates")
    # The reference the other tests rely on agrees with the hand values.
    expect_equal(drop(ref_score(case$y, case$d, G, case$X, case$model)), case$U, label = label)
    out <- call_native(case$y, case$d, G, case$X, sets = list(1L), model = case$model,
                       tolerance = 0)
    expect_equal(out$W, sum(case$U)^2 / sum(case$U^2), label = label)
    expect_identical(out$rank, 1L, label = label)
  }
  # 25/17 for the Cox example: s = 5/3, v = 17/9.
  expect_equal(call_native(c(3, 1, 2, 2), c(1, 0, 1, 1), G, sets = list(1L), model = "cox")$W,
               25 / 17)
})

test_that("the Cox scores follow the risk sets with ties, infinite times and any status value", {
  set.seed(11)
  n <- 30
  p <- 6
  time <- sample(c(1:8, Inf, -Inf), n, replace = TRUE)
  status <- sample(c(0, 1, 1, 1, 2, -1, 0.5), n, replace = TRUE)
  G <- matrix(rnorm(n * p), n, p)
  G[, 6] <- sample(0:2, n, replace = TRUE)
  sets <- single_and_joint(p)
  for (tolerance in c(0, 1e-8)) {
    expect_equal(call_native(time, status, G, sets = sets, model = "cox", tolerance = tolerance),
                 ref_stat(time, status, G, sets = sets, model = "cox", tolerance = tolerance))
  }
  # Doubling one observation's status doubles its row and moves W accordingly.
  status2 <- replace(status, which(status == 1)[1], 2)
  expect_equal(call_native(time, status2, G, sets = sets, model = "cox"),
               ref_stat(time, status2, G, sets = sets, model = "cox"))
})

test_that("a NaN time makes its row NaN, so every set's W is NaN", {
  time <- c(2, NaN, 1, 3, 2)
  G <- matrix(c(1, 4, 2, 5, 3, 0, 1, 1, 2, 2), 5, 2)
  for (status in list(c(1, 1, 0, 1, 1), c(1, 0, 0, 1, 1))) {
    out <- call_native(time, status, G, sets = list(1L, 2L), model = "cox")
    expect_true(all(is.nan(out$W)))
    expect_identical(out$rank, c(0L, 0L))
  }
})

test_that("the centred and adjusted branches match their least-squares definitions", {
  set.seed(12)
  n <- 25
  p <- 5
  G <- matrix(rnorm(n * p), n, p)
  y <- rnorm(n)
  yb <- rbinom(n, 1, 0.4) + 0
  X <- cbind(1, rnorm(n), runif(n))
  sets <- single_and_joint(p)
  cases <- list(
    list(model = "binomial", y = yb, X = no_covariates()),
    list(model = "gaussian", y = y, X = no_covariates()),
    list(model = "gaussian", y = y, X = matrix(0, 0, 2)),
    list(model = "gaussian", y = y, X = X),
    list(model = "gaussian", y = y, X = X[, 2:3]),
    list(model = "gaussian", y = y, X = matrix(0, n, 0))
  )
  for (case in cases) {
    expect_equal(call_native(case$y, markers = G, covariates = case$X, sets = sets,
                             model = case$model),
                 ref_stat(case$y, G = G, X = case$X, sets = sets, model = case$model),
                 label = paste(case$model, nrow(case$X), "x", ncol(case$X)))
  }
  # An intercept column gives the centred scores up to rounding.
  expect_equal(call_native(y, markers = G, covariates = matrix(1, n, 1), sets = sets),
               call_native(y, markers = G, sets = sets))
})

test_that("the model string selects the branch whole and case-sensitively", {
  set.seed(13)
  n <- 20
  G <- matrix(rnorm(n * 3), n, 3)
  y <- rexp(n)
  d <- rbinom(n, 1, 0.6) + 0
  X <- cbind(1, rnorm(n))
  sets <- single_and_joint(3)
  adjusted <- call_native(y, d, G, X, sets = sets, model = "gaussian")
  for (model in c("Gaussian", "", "poisson", "Cox", "binomial ")) {
    expect_identical(call_native(y, d, G, X, sets = sets, model = model), adjusted,
                     label = sprintf("model \"%s\"", model))
  }
  # Cox and binomial ignore covariates, whatever their number of rows.
  for (model in c("cox", "binomial")) {
    plain <- call_native(y, d, G, sets = sets, model = model)
    expect_identical(call_native(y, d, G, X, sets = sets, model = model), plain)
    expect_identical(call_native(y, d, G, X[1:5, ], sets = sets, model = model), plain)
  }
  # The status is read by the Cox branch only.
  expect_identical(call_native(y, -3 * d, G, X, sets = sets, model = "gaussian"), adjusted)
  expect_identical(call_native(y, -3 * d, G, sets = sets, model = "binomial"),
                   call_native(y, d, G, sets = sets, model = "binomial"))
})

test_that("collinear covariates are numerical trouble, not an error", {
  set.seed(14)
  x <- rnorm(10)
  expect_error(out <- call_native(rnorm(10), markers = matrix(rnorm(20), 10, 2),
                                  covariates = cbind(x, x), sets = list(1:2)), NA)
  # X'X is singular, so its inverse, the residuals and every statistic are NaN; a NaN
  # largest eigenvalue keeps nothing.
  expect_identical(out, data.frame(W = NaN, rank = 0L))
})

test_that("empty and one-observation data give the statistics the definitions imply", {
  none <- matrix(0, 0, 2)
  empty <- list(
    list(model = "cox", variance = "empirical", X = no_covariates()),
    list(model = "binomial", variance = "empirical", X = no_covariates()),
    list(model = "binomial", variance = "asymptotic", X = no_covariates()),
    list(model = "gaussian", variance = "empirical", X = matrix(0, 0, 2)),
    list(model = "poisson", variance = "empirical", X = matrix(0, 0, 0)),
    list(model = "poisson", variance = "empirical", X = matrix(0, 0, 2))
  )
  for (case in empty) {
    out <- call_native(numeric(0), numeric(0), none, case$X, sets = list(1L, 1:2, c(2L, 2L)),
                       model = case$model, variance = case$variance)
    expect_identical(out, data.frame(W = c(0, 0, 0), rank = c(0L, 0L, 0L)),
                     label = paste("n = 0,", case$model, case$variance, ncol(case$X)))
  }

  # p = 0: a table of no rows, with the usual column types.
  for (model in c("cox", "binomial", "gaussian")) {
    out <- call_native(c(1, 2, 3), c(1, 0, 1), matrix(0, 3, 0), sets = list(), model = model)
    expect_identical(out, data.frame(W = numeric(0), rank = integer(0)))
  }

  # n = 1: a lone observation is its own risk set and its own mean, so U = 0; without covariate
  # columns nothing is centred and U = y * G.
  one <- list(
    list(model = "cox", variance = "empirical", X = no_covariates(), W = 0, rank = 0L),
    list(model = "binomial", variance = "empirical", X = no_covariates(), W = 0, rank = 0L),
    list(model = "binomial", variance = "asymptotic", X = no_covariates(), W = 0, rank = 0L),
    list(model = "gaussian", variance = "empirical", X = no_covariates(), W = 0, rank = 0L),
    list(model = "gaussian", variance = "empirical", X = matrix(0, 1, 0), W = 1, rank = 1L)
  )
  for (case in one) {
    out <- call_native(1, 1, matrix(2, 1, 1), case$X, sets = list(1L), model = case$model,
                       variance = case$variance)
    expect_identical(out, data.frame(W = case$W, rank = case$rank),
                     label = paste("n = 1,", case$model, case$variance))
  }
})

test_that("the sorted-time Cox reference agrees with the dense definition", {
  set.seed(15)
  n <- 40
  time <- c(sample(c(1:6, Inf, -Inf), n - 2, replace = TRUE), 3, 3)
  status <- sample(c(0, 1, 2, -1, 0.5), n, replace = TRUE)
  G <- matrix(rnorm(n * 3), n, 3)
  expect_equal(ref_cox_sorted(time, status, G), ref_score(time, status, G, NULL, "cox"))
})

test_that("the Cox scores at n = 200,000 match the sorted-time computation", {
  set.seed(16)
  n <- 200000
  p <- 5
  time <- sample(1:3000, n, replace = TRUE) + 0
  time[sample(n, 20)] <- Inf
  time[sample(n, 20)] <- -Inf
  status <- rbinom(n, 1, 0.7) + 0
  status[sample(n, 50)] <- c(2, -1, 0.5, 3, 0.25)
  G <- cbind(matrix(rnorm(n * (p - 1)), n, p - 1), sample(0:2, n, replace = TRUE))
  sets <- list(1L, 2L, 3L, 4L, 5L, 1:5, c(2L, 5L), c(3L, 1L, 4L))
  U <- ref_cox_sorted(time, status, G)
  expect_equal(call_native(time, status, G, sets = sets, model = "cox"),
               ref_stat_from_score(U, sets))
})

test_that("Cox score columns made several at a time, row by row, equal the single call's", {
  # From cox_rows_min rows on, the batched routes make a set's Cox columns cox_width at a time
  # and copy them between columns and rows in tiles of cox_tile rows: a set wider than two
  # groups over a partial last tile crosses both boundaries.
  layout <- native_layout()
  n <- layout$cox_rows_min + 2 * layout$cox_tile + 17
  m <- 2 * layout$cox_width + 3
  set.seed(61)
  time <- sample(1:4000, n, replace = TRUE) + 0 # ties
  time[3] <- Inf
  status <- rbinom(n, 1, 0.7) + 0
  G <- matrix(rnorm(n * m), n, m)
  sets <- lapply(list(seq_len(m), c(m, 1), 2, c(layout$cox_width + 1, 3, m - 1)), as.integer)
  single <- call_native(time, status, G, sets = sets, model = "cox")
  for (threads in c(1L, 2L)) {
    batched <- quorvin_observe(time, status, G, matrix(0, 0, 0), sets, "cox", "empirical",
                               1e-8, FALSE, threads)
    expect_identical(batched$W, single$W, label = paste(threads, "threads"))
    expect_identical(batched$rank, single$rank)
  }
  expect_equal(single, ref_stat_from_score(ref_cox_sorted(time, status, G), sets))
})
