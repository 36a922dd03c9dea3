# Every Gram matrix comes from one product kernel: a vector kernel of the package's own where
# the processor has 256-bit fused multiply-adds, Eigen's products elsewhere (or when
# QUORVIN_KERNEL=eigen is set before the package is loaded). Its passes over blocks of rows, its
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

test_that("Eigen's products and R's BLAS, chosen from the environment, give the same values", {
  skip_on_cran()
  skip_if_not_installed("callr")
  d <- kernel_data()
  # Beside the narrow sets, sets wide enough for R's BLAS, and one just narrower; sets on the
  # observed run's union of used columns (its tiles are products of two blocks) and, wider
  # than the observations, through the n x n dual.
  wide <- native_layout()$blas_columns
  n <- 150L
  set.seed(1702)
  p <- 2L * n + 20L
  H <- matrix(rnorm(n * p), n, p)
  h_sets <- list(seq_len(wide), seq_len(wide - 1L) + 3L, seq_len(p))
  h_sets <- c(h_sets, rep(list(seq_len(wide + 40)), 6))
  d$h <- list(G = H, y = rbinom(n, 1, 0.4) + 0, sets = h_sets)
  routes <- observed_routes(list(outcome = d$h$y, markers = H, sets = h_sets,
                                 model = "binomial", variance = "asymptotic"))$routes
  expect_identical(routes$solve, replace(rep("primal", length(h_sets)), 3, "dual"))
  expect_identical(routes$variance, replace(rep("union", length(h_sets)), 3, "none"))
  child <- function(d) {
    run <- function(y, G, sets) {
      .Call("quorvinRcpp", y, rep(1, length(y)), G, matrix(0, 0, 0), sets, FALSE,
            "binomial", "asymptotic", "none", FALSE, 1e-8, PACKAGE = "Quorvin")$W
    }
    # A fitted linear model's cross products with the covariates and its scaled columns, and
    # a column in the covariates' span, which is projected instead.
    adjusted <- function(variance) {
      suppressMessages(Quorvin::quorvin(d$y, d$A, d$A_sets, model = "gaussian",
                                        covariates = d$C, variance = variance,
                                        progress = FALSE),
                       classes = "quorvin_calibration")$W
    }
    list(layout = .Call("quorvinLayout", PACKAGE = "Quorvin"),
         adjusted = c(adjusted("empirical"), adjusted("model")),
         W = run(d$binary, d$G, d$sets), wide = run(d$h$y, d$h$G, d$h$sets),
         observed = Quorvin:::quorvin_observe(d$h$y, rep(1, length(d$h$y)), d$h$G,
                                              matrix(0, 0, 0), d$h$sets, "binomial",
                                              "asymptotic", 1e-8, FALSE, 1L)$W)
  }
  d$C <- matrix(rnorm(nrow(d$G) * 3), nrow(d$G), 3)
  d$A <- cbind(d$G, 2 * d$C[, 1] + 1)
  d$A_sets <- c(d$sets, list(c(1L, ncol(d$A))))
  here <- child(d)
  ref <- ref_stat(d$h$y, G = d$h$G, sets = d$h$sets, model = "binomial",
                  variance = "asymptotic")
  expect_equal(here$wide, ref$W, tolerance = 1e-10)
  expect_equal(here$adjusted, unlist(lapply(c("empirical", "model"), function(variance) {
    ref_adjusted_linear(d$y, cbind(1, d$C), d$A, d$A_sets, "gaussian", variance)$W
  })), tolerance = 1e-10)
  expect_equal(here$observed, ref$W, tolerance = 1e-10)
  for (kernel in c("eigen", "blas")) {
    env <- c(callr::rcmd_safe_env(), QUORVIN_KERNEL = kernel)
    run <- callr::r(function(d, child) {
      library(Quorvin)
      child(d)
    }, list(d = d, child = child), env = env)
    expect_identical(unname(run$layout[["vector_kernel"]]), if (kernel == "eigen") 0 else
      unname(here$layout[["vector_kernel"]]), label = kernel)
    expect_identical(unname(run$layout[["blas_kernel"]]), if (kernel == "blas") 1 else 0,
                     label = kernel)
    for (part in c("W", "wide", "observed", "adjusted")) {
      expect_equal(run[[part]], here[[part]], tolerance = 1e-12, label = paste(kernel, part))
    }
  }
})

test_that("R's BLAS is recognised as tuned or not from what R reports about it", {
  cases <- list(
    list(blas = "/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3", tuned = TRUE),
    list(blas = "/usr/lib/x86_64-linux-gnu/libopenblasp-r0.3.21.so", tuned = TRUE),
    list(blas = "/opt/intel/oneapi/mkl/2024.0/lib/libmkl_rt.so.2", tuned = TRUE),
    list(blas = "/usr/lib/x86_64-linux-gnu/blis-openmp/libblas.so.3", tuned = TRUE),
    list(blas = paste0("/System/Library/Frameworks/Accelerate.framework/Versions/A/",
                       "Frameworks/vecLib.framework/Versions/A/libBLAS.dylib"), tuned = TRUE),
    list(blas = "/usr/lib/x86_64-linux-gnu/atlas/libblas.so.3", tuned = TRUE),
    # R's reference BLAS, and the reference BLAS of the system.
    list(blas = "/usr/lib/R/lib/libRblas.so", tuned = FALSE),
    list(blas = "/Library/Frameworks/R.framework/Versions/4.4/Resources/lib/libRblas.dylib",
         tuned = FALSE),
    list(blas = "/usr/lib/x86_64-linux-gnu/blas/libblas.so.3.11.0", tuned = FALSE),
    list(blas = "/usr/lib64/libflexiblas.so.3", tuned = FALSE),
    # Where R reports no BLAS (Windows), its LAPACK library decides.
    list(blas = "", lapack = "C:/PROGRA~1/R/R-44~1.1/bin/x64/Rlapack.dll", tuned = FALSE),
    list(blas = "", lapack = "/usr/lib/x86_64-linux-gnu/libopenblas.so.0", tuned = TRUE),
    list(blas = NA_character_, lapack = "", tuned = FALSE),
    list(blas = character(0), lapack = character(0), tuned = FALSE)
  )
  for (case in cases) {
    lapack <- if (is.null(case$lapack)) "/usr/lib/liblapack.so.3" else case$lapack
    expect_identical(Quorvin:::blas_tuned(case$blas, lapack), case$tuned,
                     label = paste(case$blas, lapack))
  }
  # This session's choice was made from R's own report when the package was loaded, unless
  # QUORVIN_KERNEL fixed it.
  if (Sys.getenv("QUORVIN_KERNEL") == "") {
    expect_identical(native_layout()$blas_kernel, as.double(Quorvin:::blas_tuned()))
  }
})

test_that("the BLAS choice reaches the products, and QUORVIN_KERNEL overrides it", {
  skip_on_cran()
  skip_if_not_installed("callr")
  child <- function(tuned) {
    library(Quorvin)
    before <- .Call("quorvinLayout", PACKAGE = "Quorvin")[["blas_kernel"]]
    .Call(Quorvin:::quorvinSetBlas, tuned)
    after <- .Call("quorvinLayout", PACKAGE = "Quorvin")[["blas_kernel"]]
    refused <- tryCatch(.Call(Quorvin:::quorvinSetBlas, NA), error = conditionMessage)
    list(reported = Quorvin:::blas_tuned(), before = before, after = after, refused = refused)
  }
  for (kernel in c("", "own", "blas")) {
    env <- c(callr::rcmd_safe_env(), QUORVIN_KERNEL = kernel)
    for (tuned in c(TRUE, FALSE)) {
      run <- callr::r(child, list(tuned = tuned), env = env)
      expect_identical(run$before, switch(kernel, own = 0, blas = 1, as.double(run$reported)),
                       label = kernel)
      expect_identical(run$after, switch(kernel, own = 0, blas = 1, as.double(tuned)),
                       label = paste(kernel, tuned))
      expect_identical(run$refused, "the BLAS choice must be TRUE or FALSE")
    }
  }
})
