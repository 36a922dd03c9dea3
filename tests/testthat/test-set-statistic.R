stat_data <- function(seed, n = 40, p = 6) {
  set.seed(seed)
  list(
    time = sample(1:12, n, replace = TRUE) + 0,
    status = rbinom(n, 1, 0.7) + 0,
    yb = rbinom(n, 1, 0.4) + 0,
    y = rnorm(n),
    G = cbind(matrix(rnorm(n * (p - 1)), n, p - 1), sample(0:2, n, replace = TRUE)),
    X = cbind(1, rnorm(n), rbinom(n, 1, 0.5))
  )
}

test_that("W and rank match the dense definitions for every model and variance", {
  d <- stat_data(21)
  sets <- list(1L, 2L, c(3L, 5L), c(1L, 4L, 6L), 1:5, 1:6, c(2L, 2L), c(1L, 3L, 1L, 4L),
               c(6L, 2L, 6L))
  cases <- list(
    list(model = "cox", variance = "empirical", y = d$time, X = no_covariates()),
    list(model = "binomial", variance = "empirical", y = d$yb, X = no_covariates()),
    list(model = "binomial", variance = "asymptotic", y = d$yb, X = no_covariates()),
    list(model = "binomial", variance = "asymptotic", y = d$yb, X = d$X),
    list(model = "gaussian", variance = "empirical", y = d$y, X = no_covariates()),
    list(model = "gaussian", variance = "empirical", y = d$y, X = d$X),
    list(model = "gaussian", variance = "empirical", y = d$y, X = d$X[, -1])
  )
  for (case in cases) {
    label <- paste(case$model, case$variance, "with", ncol(case$X), "covariates")
    out <- call_native(case$y, d$status, d$G, case$X, sets = sets, model = case$model,
                       variance = case$variance)
    expect_equal(out, ref_stat(case$y, d$status, d$G, case$X, sets = sets, model = case$model,
                               variance = case$variance), label = label)
    # A repeated column adds a direction of zero variance that the cut-off drops.
    expect_identical(out$rank, c(1L, 1L, 2L, 3L, 5L, 6L, 1L, 3L, 2L), label = label)
  }
})

test_that("reordering a set's columns leaves W and rank unchanged", {
  d <- stat_data(22)
  for (variance in c("empirical", "asymptotic")) {
    out <- call_native(d$yb, markers = d$G, sets = list(1:5, c(4L, 2L, 5L, 1L, 3L),
                                                        c(5L, 4L, 3L, 2L, 1L)),
                       model = "binomial", variance = variance)
    expect_equal(out$W[2:3], rep(out$W[1], 2))
    expect_identical(out$rank, rep(5L, 3))
  }
})

test_that("the eigenvalue cut-off is strict, relative and signed", {
  # One column of U equal to 1 in each of 4 rows: V = 4, s = 4, so W = 4 whenever the
  # eigenvalue 4 is kept, that is when 4 > 4 * tolerance.
  one <- function(tolerance) {
    call_native(rep(1, 4), markers = matrix(1, 4, 1), covariates = matrix(0, 4, 0),
                sets = list(1L), tolerance = tolerance)
  }
  cases <- list(
    list(tolerance = 0, W = 4, rank = 1L),
    list(tolerance = 1e-8, W = 4, rank = 1L),
    list(tolerance = 1 - 2^-53, W = 4, rank = 1L),
    list(tolerance = 1, W = 0, rank = 0L),
    list(tolerance = 2, W = 0, rank = 0L),
    list(tolerance = -1, W = 4, rank = 1L),
    list(tolerance = NaN, W = 0, rank = 0L)
  )
  for (case in cases) {
    expect_identical(one(case$tolerance), data.frame(W = case$W, rank = case$rank),
                     label = paste("tolerance", case$tolerance))
  }

  # A tolerance of 1 or more keeps nothing of a positive definite set variance either.
  d <- stat_data(23)
  out <- call_native(d$y, markers = d$G, sets = list(1:4), tolerance = 1)
  expect_identical(out, data.frame(W = 0, rank = 0L))
})

test_that("tolerance 0 keeps every positive eigenvalue, a negative one keeps zero too", {
  set.seed(24)
  n <- 30
  g <- rnorm(n)
  # Column 2 is column 1 plus a tiny independent part: its set variance has an eigenvalue near
  # 1e-10 times the largest, kept only by a cut-off below that.
  G <- cbind(g, g + 1e-5 * rnorm(n), 2, rnorm(n))
  y <- rnorm(n)
  sets <- list(1:2, 3L, c(3L, 4L))
  # Kept, the tiny eigenvalue carries only about six correct digits into W.
  for (tolerance in c(1e-8, 0)) {
    expect_equal(call_native(y, markers = G, sets = sets, tolerance = tolerance),
                 ref_stat(y, G = G, sets = sets, tolerance = tolerance), tolerance = 1e-4)
  }
  expect_identical(call_native(y, markers = G, sets = sets[1], tolerance = 1e-8)$rank, 1L)
  expect_identical(call_native(y, markers = G, sets = sets[1], tolerance = 0)$rank, 2L)

  # A constant marker has a score column of zeros: V = 0 has no eigenvalue above any cut-off.
  for (tolerance in c(1e-8, 0, -1)) {
    out <- call_native(y, markers = G, sets = list(3L, c(3L, 3L)), tolerance = tolerance)
    expect_identical(out, data.frame(W = c(0, 0), rank = c(0L, 0L)))
  }
  # Beside a non-zero column, the exact zero eigenvalue is dropped at tolerance 0 but kept, with
  # its infinite reciprocal, below 0.
  single <- call_native(y, markers = G, sets = list(4L))
  expect_identical(call_native(y, markers = G, sets = list(c(3L, 4L)), tolerance = 0)$rank, 1L)
  expect_equal(call_native(y, markers = G, sets = list(c(3L, 4L)), tolerance = 0)$W, single$W)
  negative <- call_native(y, markers = G, sets = list(c(3L, 4L)), tolerance = -1)
  expect_identical(negative$rank, 2L)
  expect_false(is.finite(negative$W))
})

test_that("a negative binomial variance factor keeps the largest eigenvalue's sign", {
  d <- stat_data(25)
  # An outcome with mean 2 gives (1 - 2) * 2 = -2, so every eigenvalue is negative.
  y <- rep(c(1, 3), 20)
  sets <- list(2L, 2:4)
  for (tolerance in c(1e-8, 1, 2, 10)) {
    out <- call_native(y, markers = d$G, sets = sets, model = "binomial",
                       variance = "asymptotic", tolerance = tolerance)
    expect_equal(out, ref_stat(y, G = d$G, sets = sets, model = "binomial",
                               variance = "asymptotic", tolerance = tolerance),
                 label = paste("tolerance", tolerance))
  }
  one <- call_native(y, markers = d$G, sets = sets[1], model = "binomial",
                     variance = "asymptotic", tolerance = 2)
  expect_identical(one$rank, 1L)
  expect_lt(one$W, 0)
})

test_that("binomial asymptotic W is the Rao score statistic of logistic regression", {
  set.seed(26)
  n <- 120
  G <- cbind(matrix(rnorm(n * 3), n, 3), sample(0:2, n, replace = TRUE))
  y <- rbinom(n, 1, 0.35) + 0
  null <- glm(y ~ 1, family = binomial)
  for (idx in list(1L, 4L, c(2L, 3L), 1:4)) {
    G_S <- G[, idx, drop = FALSE]
    rao <- anova(null, glm(y ~ G_S, family = binomial), test = "Rao")$Rao[2]
    out <- call_native(y, markers = G, sets = list(idx), model = "binomial",
                       variance = "asymptotic")
    expect_equal(out$W, rao, tolerance = 1e-6, label = paste(idx, collapse = ","))
    expect_identical(out$rank, length(idx))
  }
})

test_that("rows follow the order of the sets", {
  d <- stat_data(27)
  sets <- list(1:6, 3L, c(5L, 1L), 2L, c(4L, 4L))
  out <- call_native(d$y, markers = d$G, sets = sets)
  expect_identical(names(out), c("W", "rank"))
  expect_identical(attr(out, "row.names"), seq_along(sets))
  for (k in seq_along(sets)) {
    expect_identical(out[k, ], call_native(d$y, markers = d$G, sets = sets[k]),
                     ignore_attr = "row.names")
  }
  expect_identical(call_native(d$y, markers = d$G, sets = rev(sets)), out[5:1, ],
                   ignore_attr = "row.names")
})

test_that("sets given as an integer vector are one single-column set per element", {
  d <- stat_data(28)
  out <- call_native(d$y, markers = d$G, sets = c(4L, 1L, 4L))
  expect_identical(out, call_native(d$y, markers = d$G, sets = list(4L, 1L, 4L)))
  expect_identical(nrow(out), 3L)
})

test_that("an empty list of sets gives a table of no rows", {
  d <- stat_data(29)
  out <- call_native(d$y, markers = d$G, sets = list())
  expect_identical(out, data.frame(W = numeric(0), rank = integer(0)))
  out <- call_native(d$y, markers = d$G, sets = list(), diagnostics = TRUE)
  expect_identical(names(out), c("W", "rank", paste0("d", 0:4)))
  expect_identical(nrow(out), 0L)
})
