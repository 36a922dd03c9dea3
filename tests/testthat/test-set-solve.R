# The per-set solve: the rank from the eigenvalues alone, then a Cholesky solve (full rank), a
# deflated one (few dropped directions) or the eigenvectors, and for sets wider than the
# observations the n x n dual A A'. Every route must give the W and rank of the m x m
# pseudo-inverse, which plain R computes here with eigen().

# Columns chosen for the routes: 1-6 and 12 independent, 7 a copy of 1, 8 column 2 plus noise of
# size 1e-3 (an eigenvalue about 1e-7 of the largest beside it), 9 constant, 10 with a NaN,
# 11 with an infinite value, 13 column 3 plus noise of size 1e-6 (about 1e-13).
solve_data <- function(n = 40) {
  set.seed(1501)
  G <- matrix(rnorm(n * 13), n, 13)
  G[, 13] <- G[, 3] + 1e-6 * rnorm(n)
  G[, 7] <- G[, 1]
  G[, 8] <- G[, 2] + 1e-3 * rnorm(n)
  G[, 9] <- 2
  G[3, 10] <- NaN
  G[5, 11] <- Inf
  list(G = G, y = rnorm(n), binary = rbinom(n, 1, 0.4) + 0, time = round(rexp(n), 1) + 0.1,
       status = rbinom(n, 1, 0.7) + 0)
}

solve_models <- list(
  list(model = "gaussian", variance = "empirical", outcome = "y"),
  list(model = "binomial", variance = "asymptotic", outcome = "binary"),
  list(model = "cox", variance = "empirical", outcome = "time")
)

# `slack` is the relative tolerance against plain R: rounding times the condition of the kept
# part, or NA when the expected values are fixed (W NaN, rank 0).
solve_cases <- list(
  list(label = "one column", set = 1L, tolerance = 1e-8, slack = 1e-10),
  list(label = "full rank", set = 1:6, tolerance = 1e-8, slack = 1e-10),
  list(label = "a copied column among six", set = c(1:6, 7L), tolerance = 1e-8, slack = 1e-10),
  list(label = "a column and its copy", set = c(1L, 7L), tolerance = 1e-8, slack = 1e-10),
  list(label = "every column twice", set = c(1:6, 1:6), tolerance = 1e-8, slack = 1e-10),
  list(label = "a constant among three", set = c(9L, 1:3), tolerance = 1e-8, slack = 1e-10),
  list(label = "near-collinear pair, kept", set = c(2L, 8L), tolerance = 1e-8, slack = 1e-6),
  list(label = "near-collinear pair, cut", set = c(2L, 8L), tolerance = 1e-5, slack = 1e-8),
  list(label = "near-collinear among seven, cut", set = c(1:6, 8L), tolerance = 1e-5,
       slack = 1e-8),
  list(label = "near-collinear among seven, kept", set = c(1:6, 8L), tolerance = 1e-8,
       slack = 1e-6),
  list(label = "nearly collinear among seven, cut", set = c(1:6, 13L), tolerance = 1e-5,
       slack = 1e-8),
  list(label = "a NaN marker", set = c(1L, 10L), tolerance = 1e-8, slack = NA),
  list(label = "an infinite marker", set = c(11L, 2:4), tolerance = 1e-8, slack = NA),
  list(label = "a NaN marker alone", set = 10L, tolerance = 1e-8, slack = NA)
)

test_that("every solve route gives the plain-R pseudo-inverse W and rank", {
  d <- solve_data()
  for (m in solve_models) {
    y <- d[[m$outcome]]
    for (case in solve_cases) {
      label <- paste(m$model, m$variance, "-", case$label, "at tolerance", case$tolerance)
      out <- call_native(y, d$status, d$G, sets = list(case$set), model = m$model,
                         variance = m$variance, tolerance = case$tolerance)
      if (is.na(case$slack)) {
        # A NaN in V keeps no eigenvalue, and 0 times the NaN score is NaN.
        expect_identical(out$rank, 0L, label = label)
        expect_true(is.nan(out$W), label = label)
        next
      }
      ref <- ref_stat(y, d$status, d$G, sets = list(case$set), model = m$model,
                      variance = m$variance, tolerance = case$tolerance)
      expect_identical(out$rank, ref$rank, label = label)
      expect_equal(out$W, ref$W, tolerance = case$slack, label = label)
    }

    # A cut-off just below the smallest eigenvalue keeps every direction, but too close for the
    # Cholesky factor alone to prove it: the eigenvalues decide, then the Cholesky solve runs.
    idx <- c(1:6, 8L)
    U <- ref_score(y, d$status, d$G, no_covariates(), m$model)
    values <- eigen(ref_variance(U, d$G, idx, y, m$model, m$variance), symmetric = TRUE)$values
    tolerance <- min(values) / max(values) / 1.5
    out <- call_native(y, d$status, d$G, sets = list(idx), model = m$model,
                       variance = m$variance, tolerance = tolerance)
    expect_identical(out$rank, 7L, label = m$model)
    expect_equal(out, ref_stat(y, d$status, d$G, sets = list(idx), model = m$model,
                               variance = m$variance, tolerance = tolerance),
                 tolerance = 1e-6, label = m$model)
  }
})

test_that("the fast solves agree with the full eigen-decomposition on the same draws", {
  # Batched Monte Carlo replicates solve each set once through its full pseudo-inverse; single
  # calls solve every set afresh, so the two meet only if the routes agree.
  d <- solve_data()
  sets <- lapply(solve_cases, `[[`, "set")
  for (m in solve_models) {
    y <- d[[m$outcome]]
    for (tolerance in c(1e-8, 1e-5)) {
      label <- paste(m$model, m$variance, "at tolerance", tolerance)
      set.seed(15)
      batched <- quorvin_replicates(y, d$status, d$G, no_covariates(), sets, m$model,
                                    m$variance, "monte carlo", tolerance, 3L, 1L)
      set.seed(15)
      single <- vapply(1:3, function(b) {
        call_native(y, d$status, d$G, sets = sets, replicate = TRUE, model = m$model,
                    variance = m$variance, resampling = "monte carlo", tolerance = tolerance)$W
      }, numeric(length(sets)))
      expect_equal(single, batched, tolerance = 1e-6, label = label)
      # Asking for the diagnostics must not move W or rank.
      without <- call_native(y, d$status, d$G, sets = sets, model = m$model,
                             variance = m$variance, tolerance = tolerance)
      with <- call_native(y, d$status, d$G, sets = sets, model = m$model,
                          variance = m$variance, tolerance = tolerance, diagnostics = TRUE)
      expect_identical(with[c("W", "rank")], without, label = label)
    }
  }
})

# ---------------------------------------------------------------------------------------------
# The n x n dual

# W and rank from A A' in plain R: with b = A s, W is the sum over the kept eigen-pairs (u,
# lambda) of (u' b / lambda)^2, and A A' has the non-zero eigenvalues of V = A'A.
ref_dual <- function(A, s, tolerance) {
  e <- eigen(tcrossprod(A), symmetric = TRUE)
  keep <- e$values > max(e$values) * tolerance
  u <- e$vectors[, keep, drop = FALSE]
  c(W = sum((crossprod(u, A %*% s) / e$values[keep])^2), rank = sum(keep))
}

wide_data <- function(n = 15, p = 60) {
  set.seed(1502)
  list(G = matrix(rnorm(n * p), n, p), y = rnorm(n), binary = rbinom(n, 1, 0.4) + 0,
       time = round(rexp(n), 1) + 0.1, status = rbinom(n, 1, 0.7) + 0,
       X = cbind(1, rnorm(n), rbinom(n, 1, 0.5)))
}

wide_models <- list(
  list(model = "gaussian", variance = "empirical", outcome = "y", covariates = FALSE),
  list(model = "gaussian", variance = "empirical", outcome = "y", covariates = TRUE),
  list(model = "binomial", variance = "empirical", outcome = "binary", covariates = FALSE),
  list(model = "binomial", variance = "asymptotic", outcome = "binary", covariates = FALSE),
  list(model = "binomial", variance = "asymptotic", outcome = "binary", covariates = TRUE),
  list(model = "cox", variance = "empirical", outcome = "time", covariates = FALSE)
)

# The block A with V = A'A, and the score vector, of the set idx, from the plain-R score.
wide_block <- function(d, m, idx) {
  y <- d[[m$outcome]]
  X <- if (m$covariates) d$X else no_covariates()
  U <- ref_score(y, d$status, d$G, X, m$model)
  A <- if (m$variance == "asymptotic") {
    sqrt(mean(y) * (1 - mean(y))) * sweep(d$G, 2, colMeans(d$G))[, idx, drop = FALSE]
  } else {
    U[, idx, drop = FALSE]
  }
  list(A = A, s = colSums(U[, idx, drop = FALSE]))
}

test_that("sets wider than the observations give the m x m W and rank through the dual", {
  d <- wide_data()
  n <- nrow(d$G)
  # The widths on both sides of the cost model's crossover, the first width whose set the
  # observed run sends to the dual, and wider ones.
  crossing <- observed_routes(list(outcome = d$y, markers = d$G,
                                   sets = lapply(seq_len(ncol(d$G)), seq_len),
                                   model = "gaussian", variance = "empirical"))$routes$solve
  first <- match("dual", crossing)
  expect_false(is.na(first))
  expect_identical(unique(crossing[seq_len(first - 1)]), "primal")
  sets <- list(seq_len(first - 1), seq_len(first), 1:40, 1:60, c(1:20, 1:20, 1:20))
  for (m in wide_models) {
    y <- d[[m$outcome]]
    X <- if (m$covariates) d$X else no_covariates()
    label <- paste(m$model, m$variance, if (m$covariates) "with covariates")
    out <- call_native(y, d$status, d$G, X, sets = sets, model = m$model, variance = m$variance)
    routes <- observed_routes(list(outcome = y, status = d$status, markers = d$G,
                                   covariates = X, sets = sets, model = m$model,
                                   variance = m$variance))
    expect_identical(routes$routes$solve, c("primal", rep("dual", 4)), label = label)
    expect_identical(routes$value$W, out$W, label = label)
    ref <- ref_stat(y, d$status, d$G, X, sets = sets, model = m$model, variance = m$variance)
    expect_identical(out$rank, ref$rank, label = label)
    expect_equal(out$W, ref$W, tolerance = 1e-8, label = label)
    for (k in seq_along(sets)) {
      block <- wide_block(d, m, sets[[k]])
      dual <- ref_dual(block$A, block$s, 1e-8)
      expect_equal(out$W[k], unname(dual["W"]), tolerance = 1e-8, label = paste(label, k))
      expect_identical(out$rank[k], as.integer(dual["rank"]), label = paste(label, k))
    }

    # Both routes on the same data: as many leading columns of a wide set as its rank span the
    # same space, so W = s' V+ s is the same, and the narrower set takes the m x m route.
    for (k in 3:4) {
      narrow <- sets[[k]][seq_len(out$rank[k])]
      expect_identical(observed_routes(list(outcome = y, status = d$status, markers = d$G,
                                            covariates = X, sets = list(narrow),
                                            model = m$model, variance = m$variance))$routes$solve,
                       "primal", label = paste(label, "set", k))
      primal <- call_native(y, d$status, d$G, X, sets = list(narrow), model = m$model,
                            variance = m$variance)
      expect_identical(primal$rank, out$rank[k], label = paste(label, "set", k))
      expect_equal(primal$W, out$W[k], tolerance = 1e-8, label = paste(label, "set", k))
    }

    # Monte Carlo multipliers: s = A' z.
    set.seed(7)
    mc <- call_native(y, d$status, d$G, X, sets = sets, replicate = TRUE, model = m$model,
                      variance = m$variance, resampling = "monte carlo")
    set.seed(7)
    z <- rnorm(n)
    expect_equal(mc, ref_stat(y, d$status, d$G, X, sets = sets, model = m$model,
                              variance = m$variance, z = z), tolerance = 1e-8, label = label)
  }
})

test_that("the dual keeps the rank rule at every tolerance and falls back where it cannot", {
  d <- wide_data()
  sets <- list(1:40, c(1:20, 1:20))
  # (Not tolerance 0: it keeps whichever rounding-level eigenvalues of a rank-deficient V come
  # out positive, which differs between eigen-solvers.)
  # Ordinary tolerances keep the dual; those that keep every direction or none send the sets
  # back to the m x m route (near rounding, at 1e-12, either may happen).
  routes <- c("1e-08" = "dual", "0.05" = "dual", "0.5" = "dual", "1" = "primal after dual",
              "2" = "primal after dual", "-1" = "primal after dual")
  for (tolerance in c(1e-12, 1e-8, 0.05, 0.5, 1, 2, -1)) {
    label <- paste("tolerance", tolerance)
    out <- call_native(d$y, d$status, d$G, sets = sets, tolerance = tolerance)
    solve <- observed_routes(list(outcome = d$y, markers = d$G, sets = sets,
                                  model = "gaussian", variance = "empirical",
                                  tolerance = tolerance))$routes$solve
    if (!is.na(routes[format(tolerance)])) {
      expect_identical(solve, rep(unname(routes[format(tolerance)]), 2), label = label)
    }
    ref <- ref_stat(d$y, d$status, d$G, sets = sets, tolerance = tolerance)
    expect_identical(out$rank, ref$rank, label = label)
    if (tolerance >= 0) expect_equal(out$W, ref$W, tolerance = 1e-6, label = label)
  }
  # NaN and infinite markers in a wide set keep nothing, as in the m x m route.
  G <- d$G
  G[2, 5] <- NaN
  G[4, 30] <- Inf
  out <- call_native(d$y, d$status, G, sets = list(1:20, 21:40, 41:60))
  expect_identical(observed_routes(list(outcome = d$y, markers = G,
                                        sets = list(1:20, 21:40, 41:60), model = "gaussian",
                                        variance = "empirical"))$routes$solve,
                   c("primal after dual", "primal after dual", "dual"))
  expect_identical(out$rank[1:2], c(0L, 0L))
  expect_true(all(is.nan(out$W[1:2])))
  expect_equal(out[3, ], ref_stat(d$y, d$status, G, sets = list(41:60)),
               tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("a set too wide for any m x m variance is scored through the dual", {
  d <- wide_data(n = 12, p = 3)
  # 5e6 columns would need a 2e14-byte variance, more than any address space; repeating columns
  # leaves W and rank alone. (At tolerance 1e-6 the dual's rank guard, which widens with m,
  # holds with room to spare.)
  huge <- rep(1:3, length.out = 5e6)
  out <- call_native(d$y, d$status, d$G, sets = list(huge, 1:3), tolerance = 1e-6)
  expect_identical(observed_routes(list(outcome = d$y, markers = d$G, sets = list(huge, 1:3),
                                        model = "gaussian", variance = "empirical",
                                        tolerance = 1e-6))$routes$solve, c("dual", "primal"))
  expect_identical(out$rank, c(3L, 3L))
  expect_equal(out$W[1], out$W[2], tolerance = 1e-8)
})
