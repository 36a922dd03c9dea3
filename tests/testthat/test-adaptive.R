# Adaptive resampling: every set's p-value must be the sequential rule read off the replicates of
# a long fixed run on the same seed, whatever the rounds, threads, workers or chunks.

adaptive_fixture <- function(n = 120, model = "binomial") {
  set.seed(20240814)
  G <- matrix(stats::rbinom(n * 12, 2, 0.2), n, 12)
  colnames(G) <- paste0("m", 1:12)
  # Marker 1 carries a signal, so that its set runs long.
  eta <- 1.6 * G[, 1]
  y <- as.numeric(stats::runif(n) < stats::plogis(-1 + eta))
  time <- stats::rexp(n, exp(eta / 2))
  status <- as.numeric(stats::runif(n) < 0.8)
  sets <- list(signal = 1L, pair = 2:3, five = 4:8, single = 9L, rest = 10:12, none = "zz")
  list(y = y, time = time, status = status, G = G, sets = sets)
}

adaptive_quorvin <- function(...) {
  suppressWarnings(withCallingHandlers(
    quorvin(..., progress = FALSE),
    quorvin_calibration = function(m) invokeRestart("muffleMessage")
  ))
}

test_that("adaptive p-values are the sequential rule over the replicates of a fixed run", {
  d <- adaptive_fixture()
  cases <- list(
    list(outcome = d$y, model = "binomial", variance = "asymptotic",
         resampling = "permutation"),
    list(outcome = d$y, model = "binomial", variance = "empirical", resampling = "monte carlo"),
    list(outcome = d$y, model = "binomial", variance = "model", resampling = "bootstrap",
         covariates = d$time),
    list(outcome = survival::Surv(d$time, d$status), model = "cox", variance = "empirical",
         resampling = "permutation")
  )
  B <- 6000
  for (case in cases) {
    for (midp in c(FALSE, TRUE)) {
      args <- c(case, list(markers = d$G, sets = d$sets, replicates = B))
      set.seed(5)
      fixed <- do.call(adaptive_quorvin, args)
      set.seed(5)
      adaptive <- do.call(adaptive_quorvin, c(args, adaptive = TRUE, exceedances = 7,
                                              min_replicates = 100, midp = midp))
      label <- paste(case$model, case$variance, case$resampling, midp)
      expected <- rule_by_hand(fixed$W, attr(fixed, "replicates"), 100, 7, midp)
      expect_equal(adaptive$p_resampling, expected[, "p"], label = label)
      expect_identical(adaptive$replicates_used, as.integer(expected[, "used"]), label = label)
      expect_equal(adaptive$resolution, 1 / (expected[, "used"] + 1), label = label)
      # The shared replicates are the fixed run's first 100, and p_fwer is theirs.
      expect_identical(attr(adaptive, "replicates"), attr(fixed, "replicates")[, 1:100],
                       label = label)
      set.seed(5)
      short <- do.call(adaptive_quorvin, modifyList(args, list(replicates = 100)))
      expect_identical(adaptive$p_fwer, short$p_fwer, label = label)
      expect_identical(adaptive$W, fixed$W)
      # The signal set runs on past the shared replicates; the set without columns has NA.
      expect_gt(adaptive$replicates_used[1], 100)
      expect_true(is.na(adaptive$replicates_used[6]) && is.na(adaptive$p_resampling[6]))
    }
  }
})

test_that("a set stopped by its h-th exceedance gets h / L; one with h in the first round stops there", {
  # Single markers from no association to a strong one: with h = 8 and B0 = 100, `edge` has
  # exactly h exceedances among the shared replicates and `late` reaches its h-th long after
  # them, so each of the rule's branches is taken by a set of its own.
  set.seed(2027)
  n <- 150
  y <- stats::rbinom(n, 1, 0.4)
  G <- vapply(seq(0, 0.7, length.out = 10), function(b) {
    stats::rbinom(n, 2, stats::plogis(-1.2 + b * (2 * y - 1)))
  }, numeric(n))
  sets <- stats::setNames(as.list(1:10), paste0("m", 1:10))
  edge <- 2L
  late <- 7L
  h <- 8L
  B0 <- 100L
  B <- 4000L
  args <- list(y, G, sets, model = "binomial", variance = "asymptotic",
               resampling = "permutation")
  set.seed(9)
  fixed <- do.call(adaptive_quorvin, c(args, replicates = B))
  x <- attr(fixed, "replicates")
  W <- fixed$W
  tol <- sqrt(.Machine$double.eps)
  above <- x > W + tol * abs(W)
  tied <- x >= W - tol * abs(W) & !above
  exceeds <- above | tied
  expect_identical(sum(exceeds[edge, seq_len(B0)]), h)
  expect_lt(sum(exceeds[late, seq_len(B0)]), h)
  L <- which(cumsum(exceeds[late, ]) == h)[1]
  expect_true(L > B0 && L < B)
  for (midp in c(FALSE, TRUE)) {
    set.seed(9)
    adaptive <- do.call(adaptive_quorvin, c(args, replicates = B, adaptive = TRUE,
                                            exceedances = h, min_replicates = B0,
                                            midp = midp))
    # `edge` stops after the shared replicates and gets the fixed-run p-value of B0 replicates.
    a <- sum(above[edge, seq_len(B0)])
    t <- sum(tied[edge, seq_len(B0)])
    expect_identical(adaptive$replicates_used[edge], B0)
    expect_equal(adaptive$p_resampling[edge],
                 if (midp) (a + (1 + t) / 2) / (B0 + 1) else (1 + a + t) / (B0 + 1))
    # `late` stops at its h-th exceedance, replicate L: h / L (the mid-p counts its ties by
    # half).
    a <- sum(above[late, seq_len(L)])
    t <- sum(tied[late, seq_len(L)])
    expect_identical(adaptive$replicates_used[late], as.integer(L))
    expect_equal(adaptive$p_resampling[late], if (midp) (a + t / 2) / L else h / L)
    expected <- rule_by_hand(W, x, B0, h, midp)
    expect_equal(adaptive$p_resampling, expected[, "p"], label = paste("midp", midp))
    expect_identical(adaptive$replicates_used, as.integer(expected[, "used"]))
  }
})

test_that("adaptive results do not depend on the rounds or on threads", {
  d <- adaptive_fixture()
  run <- function(threads = 1) {
    set.seed(77)
    adaptive_quorvin(d$y, d$G, d$sets, model = "binomial", resampling = "permutation",
                     replicates = 20000, adaptive = TRUE, exceedances = 5,
                     min_replicates = 50, threads = threads)
  }
  reference <- run()
  expect_identical(as.data.frame(run(threads = 2)), as.data.frame(reference))
  # Rounds of at most a few hundred replicates instead of doubling ones.
  small <- local({
    ns <- asNamespace("Quorvin")
    old <- get("adaptive_budget", envir = ns)
    unlockBinding("adaptive_budget", ns)
    assign("adaptive_budget", 700, envir = ns)
    on.exit({
      assign("adaptive_budget", old, envir = ns)
      lockBinding("adaptive_budget", ns)
    })
    run()
  })
  expect_identical(as.data.frame(small), as.data.frame(reference))
  expect_gt(attr(small, "adaptive")$rounds, attr(reference, "adaptive")$rounds)
})

test_that("adaptive parallel runs repeat the fixed parallel replicates on any workers", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  d <- adaptive_fixture(n = 60)
  args <- list(d$y, d$G, d$sets, model = "binomial", variance = "asymptotic",
               resampling = "permutation", parallel = TRUE, chunk_size = 70)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  set.seed(31)
  fixed <- do.call(adaptive_quorvin, c(args, replicates = 3000))
  run <- function() {
    set.seed(31)
    do.call(adaptive_quorvin, c(args, replicates = 3000, adaptive = TRUE, exceedances = 4,
                                min_replicates = 100))
  }
  one <- run()
  expected <- rule_by_hand(fixed$W, attr(fixed, "replicates"), 100, 4)
  expect_equal(one$p_resampling, expected[, "p"])
  expect_identical(one$replicates_used, as.integer(expected[, "used"]))
  future::plan(future::multisession, workers = 2)
  two <- run()
  expect_identical(as.data.frame(two), as.data.frame(one))
})

test_that("a chunk that a parallel round ends inside goes on, next round, from where it stopped", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  d <- adaptive_fixture(n = 60)
  data <- list(y = d$y, status = rep(1, length(d$y)), G = d$G, X = matrix(0, 0, 0),
               sets = unname(d$sets[1:5]))
  chunk <- 40L
  opts <- list(model = "binomial", variance = "asymptotic", resampling = "permutation",
               tolerance = 1e-8, parallel = TRUE, chunk_size = chunk, threads = 1L)
  blocks <- function(sizes, rows = list(1:5)) {
    set.seed(12)
    source <- Quorvin:::replicate_source(data, opts)
    on.exit(source$finish())
    rows <- rep(rows, length.out = length(sizes))
    Map(function(r, size) source$next_block(r, size), rows, sizes)
  }
  B <- 3L * chunk
  whole <- blocks(B)[[1]]
  # The rounds end inside the first chunk, inside the second and on the third's end; the
  # second round leaves a set out.
  sizes <- c(chunk / 2 + 3, chunk, chunk / 2 - 3 + chunk)
  cut <- blocks(sizes, list(1:5, c(1:2, 4:5), 1:5))
  expect_identical(cut[[1]], whole[, seq_len(sizes[1])])
  expect_identical(cut[[2]], whole[c(1:2, 4:5), sizes[1] + seq_len(sizes[2])])
  expect_identical(cut[[3]], whole[, sum(sizes[1:2]) + seq_len(sizes[3])])
  # The replicates of a fixed parallel run with the same seed and chunk size.
  set.seed(12)
  fixed <- adaptive_quorvin(d$y, d$G, d$sets[1:5], model = "binomial",
                            variance = "asymptotic", resampling = "permutation",
                            replicates = B, parallel = TRUE, chunk_size = chunk)
  expect_identical(unname(attr(fixed, "replicates")), whole)
})

test_that("the mid-p of a fixed run counts ties by half", {
  # One sparse marker: many replicates tie with the observed W.
  n <- 60
  G <- matrix(c(rep(1, 3), rep(0, n - 3)), n, 1)
  y <- c(1, 1, 0, rep(c(1, 0, 0, 0), length.out = n - 3))
  set.seed(2)
  plain <- adaptive_quorvin(y, G, list(1L), model = "binomial", variance = "asymptotic",
                            resampling = "permutation", replicates = 400)
  set.seed(2)
  mid <- adaptive_quorvin(y, G, list(1L), model = "binomial", variance = "asymptotic",
                          resampling = "permutation", replicates = 400, midp = TRUE)
  x <- attr(plain, "replicates")[1, ]
  W <- plain$W
  tol <- sqrt(.Machine$double.eps) * W
  above <- sum(x > W + tol)
  tied <- sum(abs(x - W) <= tol)
  expect_gt(tied, 10)
  expect_equal(plain$p_resampling, (1 + above + tied) / 401)
  expect_equal(mid$p_resampling, (above + (1 + tied) / 2) / 401)
  expect_identical(mid$p_fwer, plain$p_fwer)
  expect_true(attr(mid, "midp"))
  expect_match(capture.output(print(mid))[2], "mid-p|replicates")
})

test_that("adaptive and mid-p options are checked", {
  d <- adaptive_fixture(n = 40)
  expect_error(quorvin(d$y, d$G, d$sets, model = "binomial", resampling = "permutation",
                       adaptive = NA), "`adaptive` must be TRUE or FALSE")
  expect_error(quorvin(d$y, d$G, d$sets, model = "binomial", resampling = "permutation",
                       adaptive = TRUE, exceedances = 0), "`exceedances` must be a whole")
  expect_error(quorvin(d$y, d$G, d$sets, model = "binomial", resampling = "permutation",
                       midp = "yes"), "`midp` must be TRUE or FALSE")
  expect_warning(adaptive_fit <- withCallingHandlers(
    quorvin(d$y, d$G, d$sets[1:2], model = "binomial", adaptive = TRUE),
    quorvin_calibration = function(m) invokeRestart("muffleMessage")),
    "`adaptive` is ignored without resampling")
  expect_null(adaptive_fit$replicates_used)
  expect_warning(withCallingHandlers(
    quorvin(d$y, d$G, d$sets[1:2], model = "binomial", resampling = "permutation",
            replicates = 20, exceedances = 3, progress = FALSE),
    quorvin_calibration = function(m) invokeRestart("muffleMessage")),
    "used only with adaptive = TRUE")
  # min_replicates above the maximum is the maximum: a fixed run read by the rule.
  set.seed(1)
  capped <- adaptive_quorvin(d$y, d$G, d$sets[1:2], model = "binomial",
                             resampling = "permutation", replicates = 30, adaptive = TRUE)
  expect_identical(attr(capped, "adaptive")$min_replicates, 30L)
  expect_true(all(capped$replicates_used == 30L))
})
