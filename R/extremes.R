# Values whose squares overflow or underflow a double (markers times 1e160, an outcome times
# 1e300, covariates times 1e-170) would turn every variance into Inf, 0 or NaN. W does not
# depend on the scale of the outcome, of a marker column or of a covariate column, so such
# values are brought into range by a power of two, which is exact: every other value, and
# every W of data in range, stays as it was.

# Largest absolute values beyond 2^100 or below 2^-100 are brought to [1, 2).
extreme_exponent <- 100

# The power of two that brings values whose largest absolute value is `largest` into range
# (1 when they are in range, zero or not finite), or an error naming `what` when even a power
# of two cannot: values below 2^-1000 keep too few digits.
range_factor <- function(largest, what) {
  exponent <- floor(log2(largest))
  tiny <- is.finite(exponent) & exponent < -1000
  if (any(tiny)) {
    stop_arg("`", what, "` holds values too close to zero (", format(min(largest[tiny])),
             ") to be computed with; rescale them.")
  }
  ifelse(is.finite(exponent) & abs(exponent) > extreme_exponent, 2^-exponent, 1)
}

# `x` (a vector, or a matrix by columns) brought into range.
in_range <- function(x, what) {
  if (is.null(x) || length(x) == 0L) {
    return(x)
  }
  if (is.matrix(x)) {
    largest <- apply(abs(x), 2L, max, na.rm = TRUE, initial = 0)
    factor <- range_factor(largest, what)
    if (any(factor != 1)) {
      x <- sweep(x, 2L, factor, `*`)
    }
    return(x)
  }
  factor <- range_factor(max(abs(x), na.rm = TRUE, initial = 0), what)
  if (factor != 1) x * factor else x
}

# The factors of the marker columns whose largest absolute value (from marker_stats()) is out
# of range, over all p columns, or NULL when every column is in range.
marker_factors <- function(stats, columns, p) {
  largest <- pmax(abs(stats$low), abs(stats$high))
  largest[!is.finite(largest)] <- 0
  factor <- range_factor(largest, "markers")
  if (all(factor == 1)) {
    return(NULL)
  }
  out <- rep(1, p)
  out[columns] <- factor
  out
}
