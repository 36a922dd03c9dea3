# The parametric bootstrap of a logistic null model with covariates: each replicate draws the
# outcome from the fitted probabilities and takes the refit to its first Newton step (see
# ref_bootstrap()), or, for fits with few observations per design column, refits in every
# replicate. "bootstrap first order" and "bootstrap refit" name the two routes natively.

bootstrap_fixture <- function(n = 40, seed = 11) {
  set.seed(seed)
  covariates <- data.frame(x1 = stats::rnorm(n), x2 = stats::rbinom(n, 1, 0.4),
                           x3 = stats::rnorm(n))
  G <- matrix(stats::rbinom(n * 50, 2, 0.3), n, 50)
  # A marker that moves with a covariate, so that the projection matters.
  G[, 2] <- G[, 2] + (covariates$x1 > 0)
  y <- stats::rbinom(n, 1, stats::plogis(-0.3 + covariates$x1))
  list(n = n, y = y, covariates = covariates, X = cbind(1, as.matrix(covariates)), G = G,
       # `wide` has more columns than rows: its empirical variances take the other route.
       sets = list(one = 2L, three = 1:3, five = c(4:7, 2L), wide = 6:50))
}

# The native replicates at the logistic null fit, under the plain pseudo-inverse rule.
native_bootstrap <- function(d, variance, B, resampling = "bootstrap first order",
                             threads = 1L) {
  Quorvin:::quorvin_adjusted_replicates("linear", d$G, d$sets, Quorvin:::logistic_null(d$y, d$X),
                                        variance, resampling, 1e-8, B, threads)
}

test_that("bootstrap replicates are the first-order refit, in plain R from the same draws", {
  d <- bootstrap_fixture()
  expect_true(takes_pair_products(d$n, 5))
  expect_false(takes_pair_products(d$n, length(d$sets$wide)))
  # Past one chunk of replicates, so that a chunk and a group of pair products are crossed.
  B <- native_layout()$chunk_width + 22
  for (variance in c("model", "empirical")) {
    set.seed(42)
    got <- native_bootstrap(d, variance, B)
    after <- .Random.seed
    set.seed(42)
    want <- ref_bootstrap(d$y, d$X, d$G, d$sets, variance, B)
    expect_equal(got, want, tolerance = 1e-8, label = variance)
    # One uniform per observation and replicate, nothing else.
    expect_identical(after, .Random.seed, label = variance)
    set.seed(42)
    expect_identical(native_bootstrap(d, variance, B, threads = 3L), got, label = variance)
    # Two calls continue the stream: the same replicates as one call.
    set.seed(42)
    split <- cbind(native_bootstrap(d, variance, 50), native_bootstrap(d, variance, B - 50))
    expect_identical(split, got, label = variance)
  }
})

test_that("bootstrap draws follow R's generator of any kind", {
  d <- bootstrap_fixture()
  old <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old)), add = TRUE)
  for (kind in c("Wichmann-Hill", "L'Ecuyer-CMRG")) {
    RNGkind(kind)
    set.seed(3)
    got <- native_bootstrap(d, "model", 30)
    after <- .Random.seed
    set.seed(3)
    expect_equal(got, ref_bootstrap(d$y, d$X, d$G, d$sets, "model", 30), tolerance = 1e-8,
                 label = kind)
    expect_identical(after, .Random.seed, label = kind)
  }
})

test_that("the refit route refits the null model to every bootstrap outcome", {
  d <- bootstrap_fixture(n = 60)
  d$sets <- d$sets[c("one", "three", "five")]
  for (variance in c("model", "empirical")) {
    set.seed(8)
    got <- native_bootstrap(d, variance, 5, resampling = "bootstrap refit")
    set.seed(8)
    mu <- stats::glm(d$y ~ d$X - 1, family = stats::binomial())$fitted.values
    want <- vapply(1:5, function(b) {
      y <- as.double(stats::runif(d$n) < mu)
      ref_adjusted_linear(y, d$X, d$G, d$sets, "binomial", variance)$W
    }, numeric(length(d$sets)))
    expect_equal(got, want, tolerance = 1e-6, label = variance)
    # The first-order route differs from it by the refit's higher-order terms only.
    set.seed(8)
    first <- native_bootstrap(d, variance, 5)
    expect_false(isTRUE(all.equal(first, got)))
    expect_lt(max(abs(first - got) / pmax(1, got)), 0.5)
  }
})

test_that("the bootstrap refits below its number of observations per design column", {
  per_column <- native_layout()$refit_rows_per_column
  for (n in c(2 * per_column - 1, 2 * per_column)) {
    set.seed(21)
    x <- stats::rnorm(n)
    d <- list(n = n, y = stats::rbinom(n, 1, stats::plogis(x)), X = cbind(1, x),
              G = matrix(stats::rbinom(n * 3, 2, 0.3), n, 3), sets = list(1L, 2:3))
    routes <- lapply(c("bootstrap", "bootstrap first order", "bootstrap refit"), function(r) {
      set.seed(4)
      native_bootstrap(d, "model", 5, resampling = r)
    })
    expect_identical(routes[[1]], routes[[if (n < 2 * per_column) 3 else 2]], label = n)
    expect_false(isTRUE(all.equal(routes[[2]], routes[[3]])), label = n)
  }
})

test_that("adaptive bootstrap p-values are the sequential rule over a fixed run's replicates", {
  per_column <- native_layout()$refit_rows_per_column
  n <- 2 * per_column
  set.seed(9)
  x <- stats::rnorm(n)
  G <- matrix(stats::rbinom(n * 6, 2, 0.25), n, 6)
  y <- stats::rbinom(n, 1, stats::plogis(-0.5 + x + 0.9 * G[, 1]))
  sets <- list(signal = 1L, pair = 2:3, rest = 4:6)
  run <- function(...) {
    suppressMessages(quorvin(y, G, sets, model = "binomial", covariates = x,
                             resampling = "bootstrap", progress = FALSE, ...),
                     classes = "quorvin_calibration")
  }
  set.seed(5)
  fixed <- run(replicates = 3000)
  # The fixed run's replicates are the first-order route's.
  expect_equal(unname(attr(fixed, "replicates")),
               chunked_reference(5, 3000, attr(fixed, "chunk_size"), function(B) {
                 ref_bootstrap(y, cbind(1, x), G, sets, "model", B)
               }), tolerance = 1e-8)
  for (threads in c(1L, 2L)) {
    set.seed(5)
    adaptive <- run(replicates = 3000, adaptive = TRUE, exceedances = 6, min_replicates = 100,
                    threads = threads)
    expected <- rule_by_hand(fixed$W, attr(fixed, "replicates"), 100, 6)
    expect_equal(adaptive$p_resampling, expected[, "p"])
    expect_identical(adaptive$replicates_used, as.integer(expected[, "used"]))
    expect_identical(attr(adaptive, "replicates"), attr(fixed, "replicates")[, 1:100])
  }
  expect_gt(adaptive$replicates_used[1], 100)
})

test_that("the first-order bootstrap takes quorvin()'s rank rule", {
  n <- 3 * native_layout()$refit_rows_per_column
  set.seed(12)
  covariates <- cbind(age = stats::rnorm(n, 50, 10), pc1 = stats::rnorm(n))
  # A marker in the span of the covariates and the intercept, then free ones.
  G <- cbind(2 * covariates[, "age"] - 3 + covariates[, "pc1"],
             matrix(stats::rbinom(n * 3, 2, 0.3), n, 3))
  y <- stats::rbinom(n, 1, stats::plogis(-0.2 + 0.3 * covariates[, "pc1"]))
  scaled <- G
  scaled[, 2] <- scaled[, 2] * 1e6
  scaled[, 3] <- scaled[, 3] * 1e-6
  sets <- list(free = 2:4, mixed = 1:3, inside = 1L)
  for (variance in c("model", "empirical")) {
    run <- function(G, sets) {
      set.seed(3)
      fit <- suppressWarnings(suppressMessages(quorvin(
        y, G, sets, model = "binomial", covariates = covariates, variance = variance,
        resampling = "bootstrap", replicates = 20, progress = FALSE)))
      unname(attr(fit, "replicates"))
    }
    plain <- run(G, sets)
    reference <- chunked_reference(3, 20, 20, function(B) {
      ref_bootstrap(y, cbind(1, covariates), G, sets[1], variance, B)
    })
    expect_equal(plain[1, ], reference[1, ], tolerance = 1e-8, label = variance)
    expect_equal(run(scaled, sets), plain, tolerance = 1e-8, label = variance)
    # The aliased column is left out of every replicate: nothing is left of `inside`, and
    # `mixed` is its two free columns.
    expect_identical(plain[3, ], rep(0, 20), label = variance)
    expect_equal(plain[2, ], run(G, list(2:3))[1, ], tolerance = 1e-8, label = variance)
  }
})

test_that("the first-order bootstrap weighs a column's variance before the null model as observed", {
  # A column whose variance left after the null model is 2.5 times the tolerance of its
  # variance before it, weighted by the mean model weight (about 0.25): kept, while against
  # an unweighted reference it would fall below the tolerance and be left out.
  n <- 3 * native_layout()$refit_rows_per_column
  tolerance <- sqrt(.Machine$double.eps)
  set.seed(13)
  x <- stats::rnorm(n, 50, 10)
  X <- cbind(1, x)
  y <- stats::rbinom(n, 1, 0.45)
  mu <- stats::glm(y ~ x, family = stats::binomial())$fitted.values
  w <- mu * (1 - mu)
  z <- stats::rnorm(n)
  left <- function(v) drop(crossprod(v - X %*% solve(crossprod(X, w * X), crossprod(X, w * v)),
                                     w * (v - X %*% solve(crossprod(X, w * X),
                                                          crossprod(X, w * v)))))
  span <- 2 * x - 3
  eps <- sqrt(2.5 * tolerance * mean(w) * sum(span^2) / left(z))
  column <- span + eps * z
  ratio <- left(column) / sum(column^2)
  expect_gt(ratio / mean(w), tolerance)
  expect_lt(ratio, tolerance)
  G <- cbind(column, stats::rbinom(n, 2, 0.3))
  set.seed(6)
  fit <- suppressMessages(quorvin(y, G, list(near = 1L, both = 1:2), model = "binomial",
                                  covariates = x, resampling = "bootstrap", replicates = 10,
                                  progress = FALSE))
  expect_identical(fit$rank, c(1L, 2L))
  expect_equal(unname(attr(fit, "replicates")),
               chunked_reference(6, 10, 10, function(B) {
                 ref_bootstrap(y, X, G, list(1L, 1:2), "model", B)
               }), tolerance = 1e-6)
})
