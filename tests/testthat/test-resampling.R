# Replicates are rebuilt in plain R from R's own generators: with the same seed, the routine's
# shuffle must consume runif(n - 1) and its multipliers rnorm(n), in that order.

rng_state <- function() get(".Random.seed", envir = globalenv())

restore_state <- function(state) assign(".Random.seed", state, envir = globalenv())

# Starts the stream from a seed number or from a saved .Random.seed.
start_stream <- function(from) {
  if (length(from) == 1) set.seed(from) else restore_state(from)
}

# State after start_stream(from) and the draws a call of each kind is expected to make.
expected_state <- function(from, n, permutation) {
  start_stream(from)
  if (permutation && n > 1) runif(n - 1)
  rnorm(n)
  rng_state()
}

# One small data set per working model; Cox times are rounded so that ties occur, and Cox
# status has censored rows so that outcome/status pairing matters.
resampling_cases <- function() {
  set.seed(20240611)
  n <- 14
  G <- matrix(round(rnorm(n * 5), 2), n, 5)
  time <- round(rexp(n), 1)
  status <- c(1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1)
  binary <- c(1, 0, 0, 1, 1, 0, 0, 0, 1, 0, 1, 0, 0, 1)
  y <- round(rnorm(n), 3)
  ones <- rep(1, n)
  X <- cbind(1, round(rnorm(n), 2))
  case <- function(y, status, model, variance = "empirical", X = no_covariates()) {
    list(y = y, status = status, G = G, X = X, model = model, variance = variance)
  }
  list(
    "cox" = case(time, status, "cox"),
    "binomial, empirical" = case(binary, ones, "binomial"),
    "binomial, asymptotic" = case(binary, ones, "binomial", "asymptotic"),
    "gaussian" = case(y, ones, "gaussian"),
    "gaussian, covariates" = case(y, ones, "gaussian", X = X),
    "gaussian, n x 0 covariates" = case(y, ones, "gaussian", X = matrix(0, n, 0))
  )
}

resampling_sets <- list(1L, c(2L, 3L), c(5L, 1L, 4L), c(2L, 2L), 1:5)

run_case <- function(case, replicate, resampling = "none", sets = resampling_sets) {
  call_native(case$y, case$status, case$G, case$X, sets, replicate = replicate,
              model = case$model, variance = case$variance, resampling = resampling)
}

# Compares the generator state now with the one that the expected draws from `from` leave.
expect_draws <- function(from, n, permutation, label = NULL) {
  after <- rng_state()
  expect_identical(after, expected_state(from, n, permutation), label = label)
}

# The plain-R replicates for the draws that follow start_stream(from).
ref_permutation_replicate <- function(case, from, sets = resampling_sets) {
  start_stream(from)
  perm <- ref_permutation(length(case$y))
  ref_stat(case$y, case$status, case$G, case$X, sets, case$model, case$variance,
           score_y = ref_permute(case$y, perm), score_status = ref_permute(case$status, perm))
}

ref_monte_carlo_replicate <- function(case, from, sets = resampling_sets) {
  start_stream(from)
  z <- rnorm(length(case$y))
  ref_stat(case$y, case$status, case$G, case$X, sets, case$model, case$variance, z = z)
}

test_that("permutation replicates match the plain-R shuffle of outcome and status", {
  for (name in names(resampling_cases())) {
    case <- resampling_cases()[[name]]
    observed <- run_case(case, FALSE)
    for (seed in c(1, 77, 2024)) {
      ref <- ref_permutation_replicate(case, seed)
      set.seed(seed)
      out <- run_case(case, TRUE)
      expect_equal(out, ref, tolerance = 1e-12, label = paste(name, "seed", seed))
      expect_draws(seed, length(case$y), TRUE, label = name)
      # The replicate must actually differ from the observed statistics.
      expect_false(isTRUE(all.equal(out$W, observed$W)), label = name)
    }
  }
})

test_that("Monte Carlo replicates weight the unpermuted scores with rnorm(n)", {
  for (name in names(resampling_cases())) {
    case <- resampling_cases()[[name]]
    for (seed in c(3, 500)) {
      ref <- ref_monte_carlo_replicate(case, seed)
      set.seed(seed)
      out <- run_case(case, TRUE, "monte carlo")
      expect_equal(out, ref, tolerance = 1e-12, label = paste(name, "seed", seed))
      expect_draws(seed, length(case$y), FALSE, label = name)
    }
  }
})

test_that("observed statistics draw n normals and use none of them", {
  for (name in names(resampling_cases())) {
    case <- resampling_cases()[[name]]
    ref <- ref_stat(case$y, case$status, case$G, case$X, resampling_sets, case$model,
                    case$variance)
    for (resampling in c("none", "monte carlo")) {
      set.seed(9)
      out <- run_case(case, FALSE, resampling)
      expect_equal(out, ref, tolerance = 1e-12, label = paste(name, resampling))
      expect_draws(9, length(case$y), FALSE, label = name)
    }
  }
})

test_that("every call kind repeats under the same seed", {
  case <- resampling_cases()[["cox"]]
  kinds <- list(observed = list(FALSE, "none"), permutation = list(TRUE, "none"),
                monte_carlo = list(TRUE, "monte carlo"))
  for (kind in names(kinds)) {
    set.seed(42)
    first <- run_case(case, kinds[[kind]][[1]], kinds[[kind]][[2]])
    set.seed(42)
    second <- run_case(case, kinds[[kind]][[1]], kinds[[kind]][[2]])
    expect_identical(first, second, label = kind)
  }
})

test_that("consecutive calls continue one generator stream", {
  case <- resampling_cases()[["cox"]]
  n <- length(case$y)
  set.seed(11)
  perm1 <- ref_permutation(n)
  rnorm(n)
  perm2 <- ref_permutation(n)
  rnorm(n)
  z <- rnorm(n)
  perm3 <- ref_permutation(n)
  rnorm(n)
  final <- rng_state()

  permuted <- function(perm) {
    ref_stat(case$y, case$status, case$G, case$X, resampling_sets, case$model, case$variance,
             score_y = ref_permute(case$y, perm), score_status = ref_permute(case$status, perm))
  }
  set.seed(11)
  first <- run_case(case, TRUE)
  second <- run_case(case, TRUE)
  mc <- run_case(case, TRUE, "monte carlo")
  third <- run_case(case, TRUE)
  expect_equal(first, permuted(perm1), tolerance = 1e-12)
  expect_equal(second, permuted(perm2), tolerance = 1e-12)
  expect_equal(mc, ref_stat(case$y, case$status, case$G, case$X, resampling_sets, case$model,
                            case$variance, z = z), tolerance = 1e-12)
  expect_equal(third, permuted(perm3), tolerance = 1e-12)
  expect_identical(rng_state(), final)
})

test_that("the shuffle runs from the front, and its result scatters r[perm[i]] = v[i]", {
  # The shuffle of ref_permutation, fed with given draws instead of runif().
  shuffle <- function(u) {
    perm <- seq_len(length(u) + 1) - 1L
    for (i in seq_along(u)) {
      j <- floor((i + 1) * u[i])
      if (j != i) perm[c(i, j) + 1] <- perm[c(j, i) + 1]
    }
    perm + 1L
  }
  perm <- shuffle(c(0.2, 0.5))
  expect_identical(perm, c(2L, 3L, 1L))
  expect_identical(ref_permute(c("y1", "y2", "y3"), perm), c("y3", "y1", "y2"))
  for (seed in 1:5) {
    set.seed(seed)
    u <- runif(9)
    set.seed(seed)
    expect_identical(ref_permutation(10), shuffle(u))
  }
})

test_that("the routine applies the worked n = 3 permutation to outcome and status together", {
  # A seed whose two uniform draws give j = 0 and then j = 1, as 0.2 and 0.5 do.
  seed <- Find(function(s) {
    set.seed(s)
    u <- runif(2)
    floor(2 * u[1]) == 0 && floor(3 * u[2]) == 1
  }, 1:1000)
  # The last time is censored after the shuffle, so two rows of U are non-zero and the three
  # arrangements (and an unpermuted status) give different statistics.
  time <- c(2, 5, 3)
  status <- c(1, 0, 1)
  G <- cbind(c(0.5, -1, 2), c(1, 3, 0))
  sets <- list(1L, 2L, 1:2)
  set.seed(seed)
  expect_identical(ref_permutation(3), c(2L, 3L, 1L))

  set.seed(seed)
  out <- call_native(time, status, G, sets = sets, replicate = TRUE, model = "cox")
  # (y3, y1, y2) and (d3, d1, d2) as the observed data.
  shuffled <- call_native(time[c(3, 1, 2)], status[c(3, 1, 2)], G, sets = sets, model = "cox")
  expect_equal(out, shuffled, tolerance = 1e-12)
  expect_equal(out, ref_stat(time[c(3, 1, 2)], status[c(3, 1, 2)], G, sets = sets, model = "cox"),
               tolerance = 1e-12)
  expect_false(isTRUE(all.equal(out$W, call_native(time, status, G, sets = sets,
                                                   model = "cox")$W)))
})

test_that("n = 0 and n = 1 draw only the normals they need", {
  for (kind in list(list(FALSE, "none"), list(TRUE, "none"), list(TRUE, "monte carlo"))) {
    set.seed(5)
    empty <- call_native(numeric(0), numeric(0), matrix(0, 0, 2), sets = list(1L, 1:2),
                         replicate = kind[[1]], resampling = kind[[2]])
    expect_identical(empty, data.frame(W = c(0, 0), rank = c(0L, 0L)))
    expect_draws(5, 0, kind[[1]])
  }

  # One row with n x 0 covariates: U = y * G, so a permutation changes nothing and a
  # multiplier z gives W = z^2 for any single column.
  G <- matrix(c(2, -3), 1, 2)
  observed <- call_native(1.5, 1, G, matrix(0, 1, 0), sets = list(1L, 2L))
  expect_equal(observed, data.frame(W = c(1, 1), rank = c(1L, 1L)))
  set.seed(6)
  permuted <- call_native(1.5, 1, G, matrix(0, 1, 0), sets = list(1L, 2L), replicate = TRUE)
  expect_equal(permuted, observed, tolerance = 1e-12)
  expect_draws(6, 1, TRUE)
  set.seed(6)
  z <- rnorm(1)
  set.seed(6)
  mc <- call_native(1.5, 1, G, matrix(0, 1, 0), sets = list(1L, 2L), replicate = TRUE,
                    resampling = "monte carlo")
  expect_equal(mc$W, c(z^2, z^2), tolerance = 1e-12)
  expect_draws(6, 1, FALSE)
})

test_that("n = 2 swaps the pair exactly when the one uniform draw is below 0.5", {
  # U = y * G: unswapped u = (1, 6) gives W = 49/37, swapped u = (3, 2) gives W = 25/13.
  y <- c(1, 3)
  G <- matrix(c(1, 2), 2, 1)
  first_u <- function(s) {
    set.seed(s)
    runif(1)
  }
  low <- Find(function(s) first_u(s) < 0.5, 1:100)
  high <- Find(function(s) first_u(s) >= 0.5, 1:100)
  for (seed in c(low, high)) {
    set.seed(seed)
    out <- call_native(y, c(1, 0), G, matrix(0, 2, 0), sets = list(1L), replicate = TRUE)
    expect_draws(seed, 2, TRUE)
    expected <- if (first_u(seed) < 0.5) 25 / 13 else 49 / 37
    expect_equal(out$W, expected, tolerance = 1e-12, label = paste("seed", seed))
  }
})

test_that("only the exact string \"monte carlo\" selects multipliers", {
  case <- resampling_cases()[["cox"]]
  n <- length(case$y)
  ref <- ref_permutation_replicate(case, 31)
  for (resampling in c("Monte Carlo", "monte-carlo", "monte carlo ", " monte carlo", "none", "",
                       "permutation")) {
    set.seed(31)
    out <- run_case(case, TRUE, resampling)
    expect_equal(out, ref, tolerance = 1e-12, label = sprintf("resampling = \"%s\"", resampling))
    expect_draws(31, n, TRUE, label = resampling)
  }
})

test_that("permuting identical outcome and status values gives the observed statistics", {
  n <- 8
  G <- matrix(c(0.3, -1.2, 2.1, 0.7, -0.4, 1.5, -2, 0.9, 1, 2, 3, 1, 2, 3, 1, 2), n, 2)
  for (case in list(list(model = "cox", X = no_covariates()),
                    list(model = "gaussian", X = matrix(0, n, 0)))) {
    observed <- call_native(rep(2, n), rep(1, n), G, case$X, list(1L, 1:2), model = case$model)
    expect_true(all(observed$W > 0))
    set.seed(8)
    permuted <- call_native(rep(2, n), rep(1, n), G, case$X, list(1L, 1:2), replicate = TRUE,
                            model = case$model)
    expect_equal(permuted, observed, tolerance = 1e-12, label = case$model)
  }
})

test_that("the caller's outcome and status are left as they were", {
  for (case in resampling_cases()[c("cox", "binomial, asymptotic", "gaussian, covariates")]) {
    before <- lapply(case[c("y", "status", "G", "X")], function(v) v * 1)
    for (kind in list(list(FALSE, "none"), list(TRUE, "none"), list(TRUE, "monte carlo"))) {
      set.seed(2)
      run_case(case, kind[[1]], kind[[2]])
      expect_identical(case[c("y", "status", "G", "X")], before)
    }
  }
})

test_that("a failing set after the draws leaves the generator usable", {
  case <- resampling_cases()[["cox"]]
  n <- length(case$y)
  bad <- list(
    list(sets = list(1L, 2), message = "Wrong R type for mapped 1D array"),
    list(sets = list(1L, 99L), message = "sets[[2]]"),
    list(sets = list(1:2, NA_integer_), message = "sets[[2]]")
  )
  for (case_bad in bad) {
    for (resampling in c("none", "monte carlo")) {
      label <- paste(case_bad$message, resampling)
      set.seed(13)
      expect_error(run_case(case, TRUE, resampling, sets = case_bad$sets), case_bad$message,
                   fixed = TRUE)
      # The shuffle and the multipliers were drawn before the sets were read.
      failed <- rng_state()
      expect_identical(failed, expected_state(13, n, resampling == "none"), label = label)

      # The next call continues from there, is correct and repeats from the same state.
      first <- run_case(case, TRUE)
      expect_draws(failed, n, TRUE, label = label)
      expect_equal(first, ref_permutation_replicate(case, failed), tolerance = 1e-12,
                   label = label)
      restore_state(failed)
      expect_identical(run_case(case, TRUE), first, label = label)
      set.seed(14)
      expect_equal(run_case(case, TRUE, "monte carlo"), ref_monte_carlo_replicate(case, 14),
                   tolerance = 1e-12, label = label)
      expect_draws(14, n, FALSE, label = label)
    }
  }
})

test_that("a generator state that cannot be loaded fails the call and nothing after it", {
  case <- resampling_cases()[["cox"]]
  n <- length(case$y)
  for (resampling in c("none", "monte carlo")) {
    restore_state(c(10403L, 1L))
    expect_error(run_case(case, TRUE, resampling), ".Random.seed", fixed = TRUE)
    set.seed(15)
    out <- run_case(case, TRUE)
    expect_draws(15, n, TRUE, label = resampling)
    expect_equal(out, ref_permutation_replicate(case, 15), tolerance = 1e-12)
  }
})
