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

# The number of the B + 1 values of a set (the observed W and its B replicates) that lie above
# `at` by more than the tie tolerance: #{j in 0..B : v_j > at + tol * |at|}. With
# exceedance_counts() it splits the count into values above and values tied with `at`.
strict_counts <- function(observed, replicates, at) {
  total <- length(replicates) + 1L
  values <- c(observed, replicates)
  values[is.na(values)] <- -Inf
  sorted <- sort(values)
  threshold <- at + tie_tolerance * abs(at)
  total - findInterval(threshold, sorted)
}

# The resampling p-value (1 + #{W_b >= W}) / (B + 1) and the single-step min-p (Westfall-Young)
# adjusted p-value of every set. `tested` marks the sets that enter the family: rank above 0 and
# a finite W. Returns a list of two vectors of length K, NA for the sets not tested. With
# `midp`, p_resampling is the mid-p (#{W_b > W} + (1 + #{W_b tied with W}) / 2) / (B + 1)
# instead: the B + 1 values above W count fully, those tied with it (the observed one among
# them) by half. p_fwer is the same either way.
resampling_pvalues <- function(W, replicates, tested, midp = FALSE) {
  K <- length(W)
  B <- ncol(replicates)
  p_resampling <- rep(NA_real_, K)
  p_fwer <- rep(NA_real_, K)
  rows <- which(tested)
  if (length(rows) == 0L || B == 0L) {
    return(list(p_resampling = p_resampling, p_fwer = p_fwer))
  }
  observed_count <- integer(K)
  above <- integer(K)
  smallest <- rep(B + 1L, B)
  for (k in rows) {
    observed_count[k] <- exceedance_counts(W[k], replicates[k, ], W[k])
    if (midp) {
      above[k] <- strict_counts(W[k], replicates[k, ], W[k])
    }
    # Each replicate's own p-value, computed exactly as the observed one is: among the B + 1
    # values of its set.
    replicate_count <- exceedance_counts(W[k], replicates[k, ], replicates[k, ])
    smallest <- pmin(smallest, replicate_count)
  }
  p_resampling[rows] <- if (midp) {
    (above[rows] + (observed_count[rows] - above[rows]) / 2) / (B + 1)
  } else {
    observed_count[rows] / (B + 1)
  }
  p_fwer[rows] <- vapply(observed_count[rows], function(count) {
    (1 + sum(smallest <= count)) / (B + 1)
  }, numeric(1))
  list(p_resampling = p_resampling, p_fwer = p_fwer)
}

# The resampling p-value of every set of an adaptive run (adaptive_replicates()), from its
# counts among the L replicates it used of replicates above W (a) and tied with it (t):
# * a set stopped by the rule at its h-th exceedance (L > B0, a + t = h) gets h / L, the
#   Besag-Clifford p-value; the mid-p is (a + t / 2) / L;
# * every other set (stopped after the B0 shared replicates, or run to the maximum) gets the
#   fixed-run p-value (1 + a + t) / (L + 1); the mid-p is (a + (1 + t) / 2) / (L + 1).
adaptive_pvalues <- function(replicated, tested, midp = FALSE) {
  a <- replicated$strict
  t <- replicated$ties
  L <- replicated$used
  rule <- replicated$stopped %in% TRUE
  p <- ifelse(rule,
              if (midp) (a + t / 2) / L else (a + t) / L,
              if (midp) (a + (1 + t) / 2) / (L + 1) else (1 + a + t) / (L + 1))
  p[!tested] <- NA_real_
  p
}

# The p-value columns of a result (the run's `pvalues`, see R/pipeline.R), in their order:
# p_value, p_spa and p_spa_set when asked for, then with resampling p_resampling and p_fwer
# (and, in an adaptive run, replicates_used and resolution), then p_adjusted (over
# p_resampling when there is resampling).
set_pvalues <- function(observed, replicated, opts, data = NULL) {
  W <- observed$W
  rank <- observed$rank
  tested <- observed$tested
  out <- list(p_value = ifelse(tested, stats::pchisq(W, pmax(rank, 1L), lower.tail = FALSE),
                               NA_real_))
  if (isTRUE(opts$spa)) {
    out <- c(out, spa_pvalues(data, observed, opts$model, opts$tolerance,
                                 threads = opts$threads %||% 1L))
  }
  main <- out$p_value
  if (opts$B > 0L) {
    midp <- isTRUE(opts$midp)
    if (isTRUE(opts$adaptive)) {
      # The family-wise p-value needs every set's replicates side by side: it uses the B0
      # replicates that all sets share, as a fixed run of B0 replicates would.
      out$p_resampling <- adaptive_pvalues(replicated, tested, midp)
      out$p_fwer <- resampling_pvalues(W, replicated$matrix, tested)$p_fwer
      used <- ifelse(tested, replicated$used, NA_integer_)
      out$replicates_used <- used
      out$resolution <- 1 / (used + 1)
    } else {
      resampled <- resampling_pvalues(W, replicated$matrix, tested, midp)
      out$p_resampling <- resampled$p_resampling
      out$p_fwer <- resampled$p_fwer
    }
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
#'   `observed`) and one column per replicate. A column with a missing value in the row of a
#'   set with a finite `observed` is left out for every set, with a warning naming the
#'   columns and the sets (a replicate cannot count for some sets and not for others in the
#'   min-P adjustment); a matrix in which every column is missing somewhere is refused. A
#'   set whose replicates are all missing is left out of the family (`NA`) with a warning.
#'   The rows of sets not tested may be missing.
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
  tested <- is.finite(observed)
  complete <- complete_replicates(replicates, tested, labels)
  out <- resampling_pvalues(observed, complete$replicates, complete$tested)
  structure(stats::setNames(out$p_fwer, labels),
            p_resampling = stats::setNames(out$p_resampling, labels))
}

# The replicates and the sets of the family once missing replicates are put aside. A set
# whose replicates are all missing cannot be compared with anything: it leaves the family (NA).
# Otherwise a column is one resampling of the data for all sets together, so a replicate
# missing for one tested set is left out for all of them (the min-P adjustment compares the
# sets within a column); counting it as a replicate that does not exceed would make the
# p-values too small. The rows of sets not tested (their replicates are NA in quorvin()'s own
# matrix) do not matter.
complete_replicates <- function(replicates, tested, labels) {
  described <- function(rows) {
    if (!is.null(labels) && all(!is.na(labels[rows]) & nzchar(labels[rows]))) {
      paste0("set", if (length(rows) > 1L) "s", " ", enumerate(labels[rows]))
    } else {
      paste0("row", if (length(rows) > 1L) "s", " ", enumerate(rows, quote = FALSE))
    }
  }
  unreplicated <- which(tested & rowSums(!is.na(replicates)) == 0L)
  if (length(unreplicated) > 0L) {
    warn_arg("`replicates` has no value for ", described(unreplicated), ", whose `observed` ",
             if (length(unreplicated) > 1L) "are" else "is", " finite; ",
             if (length(unreplicated) > 1L) "they are" else "it is",
             " left out of the family (NA).")
    tested[unreplicated] <- FALSE
  }
  missing <- is.na(replicates) & tested
  if (!any(missing)) {
    return(list(replicates = replicates, tested = tested))
  }
  bad_columns <- which(colSums(missing) > 0L)
  bad_rows <- which(rowSums(missing) > 0L)
  rows <- paste0(if (is.null(labels)) "in " else "of ", described(bad_rows))
  if (length(bad_columns) == ncol(replicates)) {
    stop_arg("`replicates` has a missing value in every column (", rows, "); no replicate ",
             "is left to compare with.")
  }
  warn_arg("`replicates` has missing values in ", length(bad_columns), " column",
           if (length(bad_columns) > 1L) "s", " (", enumerate(bad_columns, quote = FALSE),
           ", ", rows, "); ", if (length(bad_columns) > 1L) "these replicates are" else
             "this replicate is", " left out for every set, so ",
           ncol(replicates) - length(bad_columns), " of ", ncol(replicates), " are used.")
  list(replicates = replicates[, -bad_columns, drop = FALSE], tested = tested)
}
