# The arguments that glm() and coxph() users bring: prior `weights`, a `subset` of the
# observations, the `na.action` for incomplete rows and the Cox `ties` method, checked and
# given the meanings those functions give them.

# The largest prior weight taken: above it, products with the outcome and the markers (and
# their squares in the variance) overflow.
weights_limit <- 1e100

# The prior weights as doubles (NA kept: an incomplete row), or NULL.
prepare_weights <- function(weights, n) {
  if (is.null(weights)) {
    return(NULL)
  }
  if (is.data.frame(weights) && ncol(weights) == 1L) {
    weights <- weights[[1]]
  }
  if (is.matrix(weights) && ncol(weights) == 1L) {
    weights <- drop(weights)
  }
  if (!(is.numeric(weights) || is.logical(weights) && all(is.na(weights))) ||
      is.factor(weights) || !is.null(dim(weights))) {
    stop_arg("`weights` must be a numeric vector, one prior weight per observation, not ",
             describe_type(weights), ".")
  }
  weights <- as.double(weights)
  if (length(weights) != n) {
    stop_arg("`weights` has length ", length(weights), " but `outcome` has ", n,
             " observations.")
  }
  if (any(is.infinite(weights))) {
    stop_arg("`weights` holds infinite values.")
  }
  # Not rescaled: the logistic and Cox fits are not invariant to a common factor of the
  # weights, so a rescaled analysis would be another analysis.
  if (any(weights > weights_limit, na.rm = TRUE)) {
    stop_arg("`weights` holds values above 1e100 (the largest is ",
             format(max(weights, na.rm = TRUE), digits = 3), "), whose products with the ",
             "outcome and the markers overflow; divide them by a common factor (relative ",
             "weights give the same linear analysis), or check how they were made.")
  }
  if (any(weights < 0, na.rm = TRUE)) {
    stop_arg("`weights` must not be negative; it holds ",
             enumerate(utils::head(sort(unique(weights[!is.na(weights) & weights < 0])), 5),
                       quote = FALSE), ".")
  }
  weights
}

# `subset` as a logical vector over the n observations: TRUE, FALSE or NA (taken as FALSE, as
# `[` and model.frame() leave such rows out) for each one, or the numbers of the rows to keep
# (positive) or to leave out (negative).
check_row_subset <- function(subset, n) {
  if (is.logical(subset) && is.null(dim(subset))) {
    if (length(subset) != n) {
      stop_arg("`subset` is a logical vector of length ", length(subset), " but `outcome` has ",
               n, " observations.")
    }
    return(!is.na(subset) & subset)
  }
  if (is.numeric(subset) && !is.factor(subset) && is.null(dim(subset))) {
    subset <- subset[!is.na(subset) & subset != 0]
    if (any(subset != round(subset))) {
      stop_arg("`subset` holds numbers that are not whole row numbers.")
    }
    if (any(subset > 0) && any(subset < 0)) {
      stop_arg("`subset` mixes positive and negative row numbers; give rows to keep or rows ",
               "to leave out.")
    }
    if (any(abs(subset) > n)) {
      stop_arg("`subset` holds row numbers above ", n, ", the number of observations.")
    }
    if (anyDuplicated(subset)) {
      stop_arg("`subset` repeats row numbers; an observation is used once (give `weights` ",
               "to count it more).")
    }
    keep <- rep(all(subset < 0) && length(subset) > 0L, n)
    keep[abs(subset)] <- !keep[abs(subset)]
    return(keep)
  }
  stop_arg("`subset` must be a logical vector or row numbers, not ", describe_type(subset),
           ".")
}

# What `na.action` asks for: "omit" (na.omit() and na.exclude(), the same here, where no
# value is given per observation) or "fail". NULL takes getOption("na.action"), as
# model.frame() does.
check_na_action <- function(na.action) {
  if (is.null(na.action)) {
    na.action <- getOption("na.action", "na.omit")
    if (is.null(na.action)) {
      return("omit")
    }
  }
  known <- list(omit = stats::na.omit, exclude = stats::na.exclude, fail = stats::na.fail,
                pass = stats::na.pass)
  name <- if (is.function(na.action)) {
    names(known)[vapply(known, identical, logical(1), na.action)][1]
  } else if (is.character(na.action) && length(na.action) == 1L && !is.na(na.action)) {
    sub("^na\\.", "", na.action)
  } else {
    NA_character_
  }
  if (is.na(name) || !(name %in% names(known))) {
    stop_arg("`na.action` must be na.omit, na.exclude or na.fail (a function or its name).")
  }
  if (name == "pass") {
    stop_arg("`na.action` = na.pass is not available: the score tests need every value of ",
             "the outcome, status, covariates, strata and weights; use na.omit (the default) ",
             "to drop incomplete observations.")
  }
  if (name == "exclude") "omit" else name
}
