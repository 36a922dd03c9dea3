# Sets past the size from which their factorizations and large products run in heeded steps
# (so that a user interrupt is heard inside them). The observed routes take those steps; the
# batched replicate runs solve each set's pseudo-inverse by Eigen whole. Every route must still
# give the W and rank of plain R's pseudo-inverse.

large_data <- function() {
  side <- native_layout()$heeded_side
  m <- side + 16L
  n <- 3L * m
  set.seed(1601)
  G <- matrix(rnorm(n * m), n, m)
  # A direction with an eigenvalue about 1e-7 of the largest: kept at 1e-8, cut at 1e-5.
  G[, m] <- G[, 1] + 1e-2 * rnorm(n)
  # Wide, more columns than observations (the dual); in `twin` two observations are alike (an
  # exact null direction of A A').
  n_wide <- side + 8L
  wide <- matrix(rnorm(n_wide * 3L * n_wide), n_wide, 3L * n_wide)
  y_wide <- rnorm(n_wide)
  twin <- wide
  twin[2, ] <- twin[1, ]
  y_twin <- y_wide
  y_twin[2] <- y_twin[1]
  list(G = G, y = rnorm(n), m = m, wide = list(G = wide, y = y_wide),
       twin = list(G = twin, y = y_twin))
}

large_cases <- function(d) {
  m <- d$m
  half <- seq_len(m %/% 2)
  wide <- seq_len(ncol(d$wide$G))
  list(
    list(label = "full rank", set = seq_len(m - 1L), tolerance = 1e-8),
    list(label = "eight copied columns", set = c(seq_len(m - 1L), 1:8), tolerance = 1e-8),
    list(label = "every column twice", set = c(half, half), tolerance = 1e-8),
    list(label = "a near-collinear pair, kept", set = seq_len(m), tolerance = 1e-8),
    list(label = "a near-collinear pair, cut", set = seq_len(m), tolerance = 1e-5),
    list(label = "a near-collinear pair and copies, cut", set = c(seq_len(m), 2:9),
         tolerance = 1e-5),
    list(label = "wide", set = wide, tolerance = 1e-8, data = "wide"),
    list(label = "wide, two observations alike", set = wide, tolerance = 1e-8, data = "twin")
  )
}

test_that("sets past the heeded size give the plain-R W and rank on every route", {
  d <- large_data()
  for (case in large_cases(d)) {
    G <- if (is.null(case$data)) d$G else d[[case$data]]$G
    y <- if (is.null(case$data)) d$y else d[[case$data]]$y
    n <- length(y)
    label <- case$label
    ref <- ref_stat(y, G = G, sets = list(case$set), tolerance = case$tolerance)
    single <- call_native(y, markers = G, sets = list(case$set), tolerance = case$tolerance)
    expect_identical(single$rank, ref$rank, label = label)
    expect_equal(single$W, ref$W, tolerance = 1e-7, label = label)
    # Two sets on two threads, with the diagnostics from the m x m pseudo-inverse. Two copies of
    # a set (or a set of repeated columns) hold more entries than the variance of their distinct
    # columns, which the observed run then forms once: the same W to rounding.
    observed <- quorvin_observe(y, rep(1, n), G, no_covariates(), list(case$set, case$set),
                                "gaussian", "empirical", case$tolerance, TRUE, 2L)
    expect_equal(observed$W, rep(single$W, 2), tolerance = 1e-12, label = label)
    expect_identical(observed$rank, rep(single$rank, 2), label = label)
    # V less its kept part is the dropped part: no entry above the largest dropped eigenvalue.
    U <- ref_score(y, rep(1, n), G, no_covariates(), "gaussian")[, case$set]
    values <- eigen(crossprod(U), symmetric = TRUE, only.values = TRUE)$values
    dropped <- max(c(0, abs(values[values <= case$tolerance * values[1]])))
    expect_lt(observed$d0[1], dropped + 1e-10 * values[1], label = label)
    # Replicates: the single calls' heeded routes against the batched runs' whole
    # pseudo-inverse, on the same draws.
    set.seed(16)
    batched <- quorvin_replicates(y, rep(1, n), G, no_covariates(), list(case$set),
                                  "gaussian", "empirical", "monte carlo", case$tolerance, 2L, 1L)
    set.seed(16)
    again <- vapply(1:2, function(b) {
      call_native(y, markers = G, sets = list(case$set), replicate = TRUE,
                  resampling = "monte carlo", tolerance = case$tolerance)$W
    }, numeric(1))
    expect_equal(again, drop(batched), tolerance = 1e-7, label = label)
  }
})
