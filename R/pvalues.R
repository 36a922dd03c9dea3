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

#' Westfall-Young min-P family-wise p-values from replicates
#'
#' The single-step min-P adjustment that [quorvin()] reports as `p_fwer`, for users who run
#' the replicates themselves (in chunks on several machines, say) and bind them together. All
#' columns of `replicates` must come from the same resampling of the data for every set (the
#' same permutation or multipliers in a column), as the columns of `attr(fit, "replicates")`
#' do; columns of several such matrices can be bound with [cbind()].
#'
#' @param observed The observed statistics `W`, one per set. Sets with a missing or infinite
#'   value are not part of the family and get `NA`.
#' @param replicates A matrix of replicate statistics, one row per set (in the order of
#'   `observed`) and one column per replicate.
#' @return A numeric vector of family-wise p-values, named as `observed`; the resampling
#'   p-values \eqn{(1 + \#\{b : W_b \ge W\}) / (B + 1)}{(1 + #{b : W_b >= W}) / (B + 1)} are in
#'   its attribute `p_resampling`. See the P-values section of [quorvin()] for the
#'   definitions and the treatment of ties.
#' @examples
#' data(quorvin_example)
#' ex <- quorvin_example
#' set.seed(1)
#' fit <- quorvin(ex$trait, ex$genotypes, ex$sets, resampling = "monte carlo",
#'                replicates = 99)
#' p <- p_minp(fit$W, attr(fit, "replicates"))
#' all.equal(unname(p), fit$p_fwer, check.attributes = FALSE)
#' @export
p_minp <- function(observed, replicates) {
  if (!is.numeric(observed) || !is.null(dim(observed)) || length(observed) == 0L) {
    stop_arg("`observed` must be a non-empty numeric vector, not ", describe_type(observed),
             ".")
  }
  if (!is.matrix(replicates) || !is.numeric(replicates) ||
      nrow(replicates) != length(observed) || ncol(replicates) == 0L) {
    stop_arg("`replicates` must be a numeric matrix with one row per element of `observed` (",
             length(observed), ") and at least one column.")
  }
  labels <- names(observed)
  observed <- as.double(observed)
  storage.mode(replicates) <- "double"
  out <- resampling_pvalues(observed, replicates, is.finite(observed))
  structure(stats::setNames(out$p_fwer, labels),
            p_resampling = stats::setNames(out$p_resampling, labels))
}
