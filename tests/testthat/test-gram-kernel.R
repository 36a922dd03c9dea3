# Every Gram matrix comes from one product kernel: a vector kernel of the package's own where
# the processor has 256-bit fused multiply-adds, Eigen's products elsewhere (or when
# QUORVIN_KERNEL=eigen is set before the first product). Its passes over blocks of rows, its
# 4 x 3 tiles and their remainders must add up to plain R's crossprod on either.

kernel_data <- function() {
  # Two whole passes of rows and a tail that fills no whole vector.
  n <- 2L * native_layout()$cross_rows + 3L
  set.seed(1701)
  G <- matrix(rnorm(n * 12), n, 12)
  list(G = G, y = rnorm(n), binary = rbinom(n, 1, 0.4) + 0,
       # Every remainder of the tiles, and a wide set past a few whole tiles.
       sets = c(lapply(c(1:9, 12), seq_len), list(c(12L, 3L, 7L, 1L, 9L, 2L))))
}

kernel_cases <- function(d) {
  list(
    list(label = "gaussian, empirical", y = d$y, model = "gaussian", variance = "empirical"),
    list(label = "binomial, asymptotic", y = d$binary, model = "binomial",
         variance = "asymptotic")
  )
}

test_that("set variances of every width match plain R across the kernel's row passes", {
  d <- kernel_data()
  for (case in kernel_cases(d)) {
    ref <- ref_stat(case$y, G = d$G, sets = d$sets, model = case$model,
                    variance = case$variance)
    got <- call_native(case$y, markers = d$G, sets = d$sets, model = case$model,
                       variance = case$variance)
    expect_equal(got$W, ref$W, tolerance = 1e-12, label = case$label)
    expect_identical(got$rank, ref$rank, label = case$label)
  }
})

test_that("Eigen's products, chosen from the environment, give the kernel's values", {
  skip_on_cran()
  skip_if_not_installed("callr")
  d <- kernel_data()
  child <- function(d) {
    y <- d$binary
    list(layout = .Call("quorvinLayout", PACKAGE = "Quorvin"),
         W = .Call("quorvinRcpp", y, rep(1, length(y)), d$G, matrix(0, 0, 0), d$sets, FALSE,
                   "binomial", "asymptotic", "none", FALSE, 1e-8, PACKAGE = "Quorvin")$W)
  }
  env <- c(callr::rcmd_safe_env(), QUORVIN_KERNEL = "eigen")
  eigen_run <- callr::r(function(d, child) {
    library(Quorvin)
    child(d)
  }, list(d = d, child = child), env = env)
  expect_identical(unname(eigen_run$layout[["vector_kernel"]]), 0)
  here <- call_native(d$binary, markers = d$G, sets = d$sets, model = "binomial",
                      variance = "asymptotic")
  expect_equal(eigen_run$W, here$W, tolerance = 1e-12)
})
