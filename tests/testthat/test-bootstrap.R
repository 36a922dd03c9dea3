# The parametric bootstrap of a logistic null model with covariates: each replicate draws the
# outcome from the fitted probabilities and takes the refit to its first Newton step (see
# ref_bootstrap()); "bootstrap refit", the route it replaced, refits in every replicate.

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
native_bootstrap <- function(d, variance, B, resampling = "bootstrap", threads = 1L) {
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
