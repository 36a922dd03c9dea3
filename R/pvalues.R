# Every p-value column of a result: the chi-square p-value, the resampling and family-wise
# p-values from the K x B replicate matrix, and the multiplicity-adjusted one.
#
# The resampling and family-wise p-values both use the same count: how many of the B + 1
# values of a set (the observed one and its B replicates) are at least as large as a given
# value. Values that agree to within a
# relative sqrt(.Machine$double.eps) count as ties: a replicate that equals the observed value in
# exact arithmetic (a permutation that leaves a 2 x 2 table unchanged, say) must count as "at
# least as large" even when it was rounded differently.

tie_tolerance <- sqrt(.Machine$double.eps)

# For one set with observed value `observed` and replicates `replicates`, the count for each
# value in `at` of #{j in 0..B : v_j >= at - tol * |at|}, where v_0 is the observed W and v_b
# the replicates. NA values are never counted, and an NA `at` gets the largest count, B + 1.
exceedance_counts <- function(observed, replicates, at) {
  total <- length(replicates) + 1L
  values <- c(observed, replicates)
  values[is.na(values)] <- -Inf
  sorted <- sort(values)
  threshold <- at - tie_tolerance * abs(at)
  counts <- total - findInterval(threshold, sorted, left.open = TRUE)
  counts[is.na(at)] <- total
  counts
}

# The resampling p-value (1 + #{W_b >= W}) / (B + 1) and the single-step min-p (Westfall-Young)
# adjusted p-value of every set. `tested` marks the sets that enter the family: rank above 0 and
# a finite W. Returns a list of two vectors of length K, NA for the sets not tested.
resampling_pvalues <- function(W, replicates, tested) {
  K <- length(W)
  B <- ncol(replicates)
  p_resampling <- rep(NA_real_, K)
  p_fwer <- rep(NA_real_, K)
  rows <- which(tested)
  if (length(rows) == 0L || B == 0L) {
    return(list(p_resampling = p_resampling, p_fwer = p_fwer))
  }
  observed_count <- integer(K)
  smallest <- rep(B + 1L, B)
  for (k in rows) {
    observed_count[k] <- exceedance_counts(W[k], replicates[k, ], W[k])
    # Each replicate's own p-value, computed exactly as the observed one is: among the B + 1
    # values of its set.
    replicate_count <- exceedance_counts(W[k], replicates[k, ], replicates[k, ])
    smallest <- pmin(smallest, replicate_count)
  }
  p_resampling[rows] <- observed_count[rows] / (B + 1)
  p_fwer[rows] <- vapply(observed_count[rows], function(count) {
    (1 + sum(smallest <= count)) / (B + 1)
  }, numeric(1))
  list(p_resampling = p_resampling, p_fwer = p_fwer)
}

# The p-value columns of a result, in their order: p_value, then with resampling p_resampling
# and p_fwer, then p_adjusted (over p_resampling when there is resampling).
set_pvalues <- function(observed, replicates, opts) {
  W <- observed$W
  rank <- observed$rank
  tested <- observed$tested
  out <- list(p_value = ifelse(tested, stats::pchisq(W, pmax(rank, 1L), lower.tail = FALSE),
                               NA_real_))
  main <- out$p_value
  if (opts$B > 0L) {
    resampled <- resampling_pvalues(W, replicates, tested)
    out$p_resampling <- resampled$p_resampling
    out$p_fwer <- resampled$p_fwer
    main <- out$p_resampling
  }
  out$p_adjusted <- stats::p.adjust(main, method = opts$adjust)
  out
}
