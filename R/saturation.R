# Sets whose empirical W is a function of the outcome alone. The score contributions of a set
# span at most as many directions as there are independent rows: the events under Cox (every
# other row is zero), less one in each stratum whose latest time holds events only (their
# rows are the markers minus their own mean, so they sum to zero), and n minus the design
# columns under the linear and logistic models (the residuals are orthogonal to the design).
# A set whose rank reaches that many spans them all, so W no longer depends on its markers
# (under Cox it equals that number in every data set and every replicate) and a p-value of it
# would be meaningless, typically 1. The linear and logistic model-based W saturate at the
# same rank (under gaussian W is then n).

# The rank at which a set's W saturates, Inf when it cannot.
saturation_limit <- function(data, opts) {
  n <- length(data$y)
  if (opts$model == "cox") {
    if (opts$variance != "empirical") {
      return(Inf)
    }
    strata <- if (is.null(data$null)) integer(length(data$y)) else data$null$pieces$strata
    closed <- vapply(split(seq_along(data$y), strata), function(rows) {
      last <- rows[data$y[rows] == max(data$y[rows])]
      all(data$status[last] != 0)
    }, logical(1))
    return(sum(data$status != 0) - sum(closed))
  }
  design <- if (!is.null(data$null)) {
    ncol(data$null$pieces$X)
  } else if (opts$model == "gaussian" && nrow(data$X) > 0L) {
    ncol(data$X)
  } else if (opts$model == "gaussian" && ncol(data$X) == 0L && nrow(data$X) == n) {
    0L
  } else {
    1L
  }
  n - design
}

# Marks the saturated sets (`saturated`), takes them out of the tested ones so that their
# p-values are NA, and names them in one warning.
flag_saturated <- function(observed, data, opts) {
  limit <- saturation_limit(data, opts)
  saturated <- observed$tested & observed$rank >= limit
  observed$saturated <- saturated
  if (!any(saturated)) {
    return(observed)
  }
  observed$tested <- observed$tested & !saturated
  basis <- if (opts$model == "cox") {
    paste0("the number of independent events (", limit, ")")
  } else {
    paste0("n minus the number of design columns (", limit, ")")
  }
  warn_arg(
    sum(saturated), " set", if (sum(saturated) > 1L) "s", " reach", if (sum(saturated) == 1L)
      "es", " a rank of ", basis, ", where W depends on the outcome alone and says nothing ",
    "about the markers; ", if (sum(saturated) > 1L) "their" else "its", " p-values are NA: ",
    enumerate(names(data$sets)[saturated], max = 10L), ".",
    if (opts$model == "cox") {
      paste0(" variance = \"model\" does not saturate there, but its chi-square p-value is ",
             "far too small for such sets; use it with resampling = \"monte carlo\" or ",
             "\"permutation\".")
    }
  )
  observed
}
