# The five pseudo-inverse diagnostics: how well the kept eigen-pairs rebuild V (d0) and how far
# V+ is from the four Penrose conditions (d1 .. d4).

diagnostic_names <- c("d0", "d1", "d2", "d3", "d4")

# With y = 1 and n x 0 covariates the score matrix is G itself, so V = G'G can be chosen
# exactly: here V = diag(4, 1) for the set 1:2, and column 3 is all zero.
exact_markers <- cbind(c(2, 0), c(0, 1), c(0, 0))

exact_call <- function(sets, tolerance, diagnostics = TRUE) {
  call_native(c(1, 1), c(1, 1), exact_markers, matrix(0, 2, 0), sets, diagnostics = diagnostics,
              tolerance = tolerance)
}

diagnostic_row <- function(W, rank, d) {
  data.frame(W = W, rank = rank, d0 = d[1], d1 = d[2], d2 = d[3], d3 = d[4], d4 = d[5])
}

# d0 .. d4 from the plain-R eigen-decomposition, products grouped as the names say.
ref_diagnostics <- function(V, tolerance) {
  pinv <- ref_pinv(V, tolerance)
  Q <- pinv$vectors
  lambda <- diag(pinv$values, nrow = pinv$rank)
  inverse <- pinv$inverse
  A <- V %*% inverse
  B <- inverse %*% V
  c(d0 = max(abs(V - (Q %*% lambda) %*% t(Q))), d1 = max(abs(A %*% V - V)),
    d2 = max(abs(B %*% inverse - inverse)), d3 = max(abs(A - t(A))), d4 = max(abs(B - t(B))))
}

test_that("V = diag(4, 1) gives the exact diagnostics of a cut and of a full inverse", {
  cases <- list(
    list(sets = list(1:2), tolerance = 0.5, W = 1, rank = 1L, d = c(1, 1, 0, 0, 0)),
    list(sets = list(c(2L, 1L)), tolerance = 0.5, W = 1, rank = 1L, d = c(1, 1, 0, 0, 0)),
    list(sets = list(1:2), tolerance = 0.1, W = 2, rank = 2L, d = c(0, 0, 0, 0, 0)),
    # Nothing kept: V+ = 0, so d0 = d1 = max|V| and the rest vanish.
    list(sets = list(1:2), tolerance = 1, W = 0, rank = 0L, d = c(4, 4, 0, 0, 0)),
    list(sets = list(1:2), tolerance = 3, W = 0, rank = 0L, d = c(4, 4, 0, 0, 0)),
    list(sets = list(3L), tolerance = 1e-8, W = 0, rank = 0L, d = c(0, 0, 0, 0, 0)),
    list(sets = list(c(3L, 3L)), tolerance = 1e-8, W = 0, rank = 0L, d = c(0, 0, 0, 0, 0)),
    list(sets = list(1L), tolerance = 1e-8, W = 1, rank = 1L, d = c(0, 0, 0, 0, 0))
  )
  for (case in cases) {
    expect_identical(exact_call(case$sets, case$tolerance),
                     diagnostic_row(case$W, case$rank, case$d),
                     label = sprintf("set %s at tolerance %g",
                                     deparse(case$sets[[1]]), case$tolerance))
  }
})

test_that("an empty list of sets still gives the seven typed columns", {
  empty <- data.frame(W = double(), rank = integer(), d0 = double(), d1 = double(),
                      d2 = double(), d3 = double(), d4 = double())
  expect_identical(exact_call(list(), 1e-8), empty)
  expect_identical(exact_call(list(), 1e-8, diagnostics = FALSE), empty[c("W", "rank")])
})

# Random data with near-collinear columns: column 5 is column 1 plus noise of size 1e-2,
# column 6 is column 2 plus noise of size 1e-5.
diagnostics_data <- function() {
  set.seed(8128)
  n <- 30
  G <- matrix(round(rnorm(n * 4), 3), n, 4)
  G <- cbind(G, G[, 1] + 1e-2 * rnorm(n), G[, 2] + 1e-5 * rnorm(n))
  list(G = G, time = round(rexp(n), 1), status = rbinom(n, 1, 0.8) + 0,
       binary = rbinom(n, 1, 0.4) + 0, y = rnorm(n), X = cbind(1, rnorm(n)))
}

diagnostics_sets <- list(1L, 4L, 1:3, c(4L, 2L, 3L), c(1L, 5L), c(1L, 5L, 3L), c(2L, 6L),
                         c(1L, 2L, 1L), c(3L, 3L), 1:6)

test_that("diagnostics agree with a plain-R computation, ill-conditioned sets included", {
  data <- diagnostics_data()
  models <- list(
    list(model = "gaussian", y = data$y, status = data$status, X = data$X,
         variance = "empirical"),
    list(model = "cox", y = data$time, status = data$status, X = no_covariates(),
         variance = "empirical"),
    list(model = "binomial", y = data$binary, status = data$status, X = no_covariates(),
         variance = "asymptotic")
  )
  eps <- .Machine$double.eps
  # Sets whose d0 shows a cut (d0 > 1e-6 max|V|), and whose d2 .. d4 show rounding
  # (above 1e-6 of their scale): the fixture must reach both.
  visible_cut <- 0
  visible_rounding <- 0
  for (case in models) {
    U <- ref_score(case$y, case$status, data$G, case$X, case$model)
    # 1e-3 cuts the 1e-2 collinearity, 1e-8 the 1e-5 one, 0.5 cuts sound directions too;
    # 1e-13 keeps the 1e-5 direction, so V+ is large and rounding shows in d1 .. d4.
    for (tolerance in c(1e-8, 0.5, 1e-3, 1e-13)) {
      label <- sprintf("%s at tolerance %g", case$model, tolerance)
      out <- call_native(case$y, case$status, data$G, case$X, diagnostics_sets,
                         model = case$model, variance = case$variance, diagnostics = TRUE,
                         tolerance = tolerance)
      for (k in seq_along(diagnostics_sets)) {
        V <- ref_variance(U, data$G, diagnostics_sets[[k]], case$y, case$model, case$variance)
        pinv <- ref_pinv(V, tolerance)
        expect_identical(out$rank[k], pinv$rank, label = paste(label, "set", k))
        ref <- ref_diagnostics(V, tolerance)
        got <- unlist(out[k, diagnostic_names])
        # d0 and d1 are the discarded part of V in exact arithmetic, d2 .. d4 are zero. The
        # two eigen-solvers may differ by rounding amplified by the condition of the kept
        # part, on the scale of what each difference is made of.
        kept <- if (pinv$rank > 0) max(pinv$values) / min(pinv$values) else 1
        scale <- c(max(abs(V)), max(abs(V)), max(abs(pinv$inverse), 1e-300), 1, 1)
        slack <- 1e3 * eps * kept * scale + 1e-8 * ref
        visible_cut <- visible_cut + (got[1] > 1e-6 * scale[1])
        visible_rounding <- visible_rounding + any(got[3:5] > 1e-6 * scale[3:5])
        expect_true(all(abs(got - ref) <= slack),
                    label = sprintf("%s, set %d: got %s, plain R %s", label, k,
                                    toString(signif(got, 4)), toString(signif(ref, 4))))
        if (length(diagnostics_sets[[k]]) == 1) {
          expect_identical(unname(got[c("d3", "d4")]), c(0, 0))
          if (pinv$rank == 1) expect_identical(unname(got["d0"]), 0)
        }
      }
    }
  }
  expect_gt(visible_cut, 10)
  expect_gt(visible_rounding, 2)
})

test_that("diagnostics = FALSE drops the columns and leaves W and rank as they were", {
  data <- diagnostics_data()
  calls <- list(
    list(y = data$y, status = data$status, X = data$X, model = "gaussian",
         variance = "empirical", replicate = FALSE, resampling = "none"),
    list(y = data$time, status = data$status, X = no_covariates(), model = "cox",
         variance = "empirical", replicate = TRUE, resampling = "none"),
    list(y = data$binary, status = data$status, X = no_covariates(), model = "binomial",
         variance = "asymptotic", replicate = TRUE, resampling = "monte carlo")
  )
  for (call in calls) {
    run <- function(diagnostics) {
      set.seed(3)
      call_native(call$y, call$status, data$G, call$X, diagnostics_sets,
                  replicate = call$replicate, model = call$model, variance = call$variance,
                  resampling = call$resampling, diagnostics = diagnostics, tolerance = 1e-3)
    }
    with <- run(TRUE)
    without <- run(FALSE)
    expect_named(with, c("W", "rank", diagnostic_names))
    expect_identical(without, with[c("W", "rank")], label = call$model)
  }
})
