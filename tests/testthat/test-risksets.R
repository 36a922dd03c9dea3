# The one pass over the Cox risk sets that the plain score model and the fitted null model
# share: the plain model is the fit of one stratum with unit risks, Breslow's ties and no
# weights, so both roads give the same statistics, and the risk-set sums restart with each
# stratum and keep their digits over long risk sets.

# The fitted road's pieces of a Cox null fit without covariates: unit risks, 0-based strata.
unit_cox_null <- function(time, status, strata = rep(0L, length(time))) {
  list(time = time, status = status, strata = as.integer(strata), risk = rep(1, length(time)),
       X = matrix(0, length(time), 0), ties = "breslow")
}

# Score contributions within strata: each stratum's rows from its own risk sets.
ref_cox_strata <- function(time, status, G, strata) {
  U <- matrix(0, length(time), ncol(G))
  for (s in unique(strata)) {
    rows <- which(strata == s)
    U[rows, ] <- ref_cox_sorted(time[rows], status[rows], G[rows, , drop = FALSE])
  }
  U
}

risk_cases <- data.frame(
  ties = c("none", "some", "heavy", "none", "heavy", "some"),
  censoring = c("none", "half", "half", "one event", "none", "last tied"),
  n = c(40, 61, 75, 33, 50, 64)
)

risk_fixture <- function(case, seed) {
  set.seed(seed)
  n <- case$n
  time <- switch(case$ties, none = rexp(n), some = round(rexp(n), 1) + 0.1,
                 heavy = sample(3, n, replace = TRUE) + 0)
  status <- switch(case$censoring, none = rep(1, n), half = rbinom(n, 1, 0.5) + 0,
                   `one event` = replace(rep(0, n), 2, 1),
                   `last tied` = as.numeric(time == max(time)))
  G <- cbind(matrix(rnorm(n * 3, 2, 1.5), n), matrix(rbinom(n * 3, 2, 0.3) + 0, n))
  list(time = time, status = status, G = G,
       sets = lapply(list(1:3, 4:6, c(2, 5), 1:6, 4), as.integer))
}

test_that("the plain and the fitted Cox roads give the same statistics where they meet", {
  for (k in seq_len(nrow(risk_cases))) {
    case <- risk_cases[k, ]
    d <- risk_fixture(case, 40 + k)
    label <- paste(case$ties, "ties,", case$censoring)
    ref <- ref_stat_from_score(ref_cox_sorted(d$time, d$status, d$G), d$sets)
    single <- call_native(d$time, d$status, d$G, sets = d$sets, model = "cox")
    expect_equal(single$W, ref$W, tolerance = 1e-10, label = label)
    expect_identical(single$rank, ref$rank, label = label)
    for (threads in 1:2) {
      plain <- quorvin_observe(d$time, d$status, d$G, matrix(0, 0, 0), d$sets, "cox",
                               "empirical", 1e-8, FALSE, threads)
      expect_identical(plain$W, single$W, label = paste(label, threads, "threads"))
      fitted <- quorvin_adjusted_observe("cox", d$G, d$sets, unit_cox_null(d$time, d$status),
                                         "empirical", 1e-8, FALSE, threads)
      # The fitted road centres its columns first: the same statistic, up to rounding.
      expect_equal(fitted$W, single$W, tolerance = 1e-10, label = paste(label, "fitted"))
      expect_identical(fitted$rank, single$rank, label = label)
    }
  }
})

test_that("the risk-set sums restart with each stratum, whatever the order of the rows", {
  d <- risk_fixture(risk_cases[2, ], 71)
  n <- length(d$time)
  # Interleaved strata with codes out of order, a stratum without events and a stratum of one.
  strata <- rep(c(2L, 0L, 3L), length.out = n)
  strata[5] <- 1L
  d$status[strata == 3L] <- 0
  d$status[5] <- 1
  ref <- ref_stat_from_score(ref_cox_strata(d$time, d$status, d$G, strata), d$sets)
  for (threads in 1:2) {
    fitted <- quorvin_adjusted_observe("cox", d$G, d$sets,
                                       unit_cox_null(d$time, d$status, strata), "empirical",
                                       1e-8, FALSE, threads)
    expect_equal(fitted$W, ref$W, tolerance = 1e-10)
    expect_identical(fitted$rank, ref$rank)
  }
  # One stratum under every code is the unstratified fit.
  one <- quorvin_adjusted_observe("cox", d$G, d$sets, unit_cox_null(d$time, d$status,
                                                                    rep(4L, n)),
                                  "empirical", 1e-8, FALSE, 1L)
  expect_equal(one$W, ref_stat_from_score(ref_cox_sorted(d$time, d$status, d$G), d$sets)$W,
               tolerance = 1e-10)
})

test_that("long risk sets of markers far from zero keep their digits on both roads", {
  # A running sum of values near 1e8 over thousands of observations loses several digits
  # of each risk-set mean unless it is compensated; R's cumsum accumulates in extended
  # precision.
  set.seed(83)
  n <- 4000
  time <- rexp(n)
  status <- rbinom(n, 1, 0.8) + 0
  G <- 1e8 + matrix(rnorm(n * 2), n)
  sets <- list(1L, 2L, 1:2)
  ref <- ref_stat_from_score(ref_cox_sorted(time, status, G), sets)
  single <- call_native(time, status, G, sets = sets, model = "cox")
  expect_equal(single$W, ref$W, tolerance = 1e-6)
  fitted <- quorvin_adjusted_observe("cox", G, sets, unit_cox_null(time, status), "empirical",
                                     1e-8, FALSE, 1L)
  expect_equal(fitted$W, ref$W, tolerance = 1e-6)
})
