# Turns what users hold (Surv objects, factors, data frames, names) into the plain double
# vectors and matrices that the native routines read. Nothing here drops rows: the functions
# report which rows are incomplete and quorvin() drops them all at once, so that the user gets
# one message with one count.

# The data of a call as the native routines read them: the outcome `y` with its `status`, the
# markers `G`, the covariate design `X` and the sets as column numbers (`sets`, named), on the
# rows kept after the missing values are dropped. `adjusted` says whether covariates are used;
# `dropped` counts the rows left out.
prepare_data <- function(outcome, markers, sets, covariates, status, opts, strata = NULL) {
  model <- opts$model
  response <- prepare_outcome(outcome, status, model)
  n_all <- length(response$y)
  G <- prepare_markers(markers, n_all)
  raw_covariates <- prepare_covariates(covariates, n_all)
  raw_strata <- prepare_strata(strata, n_all, model)

  incomplete <- is.na(response$y) | is.na(response$status)
  if (!is.null(raw_covariates)) {
    incomplete <- incomplete | covariate_missing(raw_covariates)
  }
  if (!is.null(raw_strata)) {
    incomplete <- incomplete | is.na(raw_strata)
  }
  dropped <- sum(incomplete)
  if (dropped > 0L) {
    what <- c("outcome", if (model == "cox") "status", if (!is.null(raw_covariates))
      "covariates", if (!is.null(raw_strata)) "strata")
    what <- if (length(what) > 1L) {
      paste(paste(what[-length(what)], collapse = ", "), "or", what[length(what)])
    } else {
      what
    }
    message("Dropped ", dropped, " of ", n_all, " observations with a missing value in ",
            what, ".")
    keep <- !incomplete
    response$y <- response$y[keep]
    response$status <- response$status[keep]
    G <- G[keep, , drop = FALSE]
    if (!is.null(raw_covariates)) {
      raw_covariates <- raw_covariates[keep, , drop = FALSE]
    }
    if (!is.null(raw_strata)) {
      raw_strata <- raw_strata[keep]
    }
  }
  n <- length(response$y)
  if (n < 2L) {
    stop_arg("Fewer than 2 observations are left after removing missing values.")
  }
  check_informative(response, model, opts$intercept)
  G <- handle_missing_markers(G, opts$impute)
  X <- model_design(raw_covariates, model, opts$intercept, n)
  adjusted <- !is.null(raw_covariates)
  design <- if (adjusted) {
    switch(model, gaussian = X, binomial = covariate_design(raw_covariates, opts$intercept),
           cox = cox_design(raw_covariates))
  }
  # Covariates without a column (an n x 0 matrix, and no intercept) adjust for nothing, so the
  # logistic and Cox analyses stay the unadjusted ones.
  if (model != "gaussian" && adjusted && ncol(design) == 0L) {
    adjusted <- FALSE
    design <- NULL
  }
  if (model == "gaussian" && adjusted && nrow(X) == 0L) {
    design <- NULL
  }
  check_resampling(model, opts$resampling, adjusted, !is.null(strata_codes(raw_strata)))
  null <- fit_null(model, opts$variance, response$y, response$status, design,
                   strata_codes(raw_strata), adjusted, opts$intercept)

  idx <- prepare_sets(sets, colnames(G), ncol(G))
  untestable <- lengths(idx) == 0L
  if (any(untestable)) {
    warn_arg(sum(untestable), " set", if (sum(untestable) > 1L) "s", " in `sets` match",
             if (sum(untestable) == 1L) "es", " no column of `markers` and ",
             if (sum(untestable) > 1L) "are" else "is", " not tested (NA): ",
             enumerate(names(idx)[untestable], max = 10L), ".")
  }
  list(y = response$y, status = response$status, G = G, X = X, sets = idx,
       adjusted = adjusted, dropped = dropped, null = null)
}

# The strata of a Cox analysis as one vector (several variables are crossed), or NULL.
prepare_strata <- function(strata, n, model) {
  if (is.null(strata)) {
    return(NULL)
  }
  if (model != "cox") {
    stop_arg("`strata` is used under model = \"cox\" only (model is \"", model, "\").")
  }
  if (is.list(strata)) {
    if (length(strata) == 0L) {
      return(NULL)
    }
    strata <- interaction(as.data.frame(strata), drop = TRUE, sep = ", ")
  }
  if (!is.atomic(strata) && !is.factor(strata) || !is.null(dim(strata))) {
    stop_arg("`strata` must be a vector or factor, one value per observation, not ",
             describe_type(strata), ".")
  }
  if (length(strata) != n) {
    stop_arg("`strata` has length ", length(strata), " but `outcome` has ", n,
             " observations.")
  }
  strata
}

# The covariate matrix the native routines take: the gaussian design (an n x 0 matrix for the
# raw products without an intercept), or a 0 x 0 matrix when nothing is adjusted for.
model_design <- function(raw_covariates, model, intercept, n) {
  if (model != "gaussian") {
    return(matrix(0, 0L, 0L))
  }
  if (!is.null(raw_covariates)) {
    X <- covariate_design(raw_covariates, intercept)
    if (ncol(X) == 1L && all(X[, 1] == 1)) {
      return(matrix(0, 0L, 0L))
    }
    return(X)
  }
  if (!intercept) {
    return(matrix(0, n, 0L))
  }
  matrix(0, 0L, 0L)
}

# The model a user most likely means when `model` is not given.
guess_model <- function(outcome) {
  if (inherits(outcome, "Surv")) {
    return("cox")
  }
  if (is.logical(outcome) || is.factor(outcome)) {
    return("binomial")
  }
  "gaussian"
}

# Returns list(y, status, events): doubles of length n (status all 1 outside the Cox model,
# where the routines never read it), with NA wherever the input had a missing value.
prepare_outcome <- function(outcome, status, model) {
  if (is.null(outcome)) {
    stop_arg("`outcome` must not be NULL.")
  }
  if (inherits(outcome, "Surv")) {
    if (model != "cox") {
      stop_arg("`outcome` is a Surv object, which needs model = \"cox\" (model is \"",
               model, "\").")
    }
    type <- attr(outcome, "type")
    if (!identical(type, "right")) {
      stop_arg("`outcome` must be a right-censored Surv object, Surv(time, event); this one ",
               "is of type \"", type, "\".")
    }
    if (!is.null(status)) {
      stop_arg("`status` must be NULL when `outcome` is a Surv object, which holds the event ",
               "status already.")
    }
    raw <- unclass(outcome)
    time <- as.double(raw[, "time"])
    if (any(!is.finite(time) & !is.na(time))) {
      stop_arg("`outcome` holds infinite survival times.")
    }
    return(list(y = time, status = as.double(raw[, "status"])))
  }
  if ((is.matrix(outcome) || is.data.frame(outcome)) && NCOL(outcome) == 1L) {
    outcome <- if (is.data.frame(outcome)) outcome[[1]] else drop(outcome)
  }
  if (!is.null(dim(outcome)) || !is.atomic(outcome)) {
    stop_arg("`outcome` must be a vector", if (model == "cox") " or a Surv object", ", not ",
             describe_type(outcome), ".")
  }
  if (length(outcome) == 0L) {
    stop_arg("`outcome` is empty.")
  }
  if (model == "binomial") {
    y <- binary_outcome(outcome)
  } else {
    if (!is.numeric(outcome) || is.factor(outcome)) {
      stop_arg("`outcome` must be numeric under model = \"", model, "\", not ",
               describe_type(outcome), ".")
    }
    y <- as.double(outcome)
    if (any(is.infinite(y))) {
      stop_arg("`outcome` holds infinite values.")
    }
  }
  n <- length(y)
  if (model != "cox") {
    if (!is.null(status)) {
      warn_arg("`status` is used only with model = \"cox\"; it is ignored under model = \"",
               model, "\".")
    }
    return(list(y = y, status = rep(1, n)))
  }
  if (is.null(status)) {
    # As survival::Surv(time) does: without a status every time is an event.
    return(list(y = y, status = rep(1, n)))
  }
  if (!(is.logical(status) || is.numeric(status)) || is.factor(status) ||
      !is.null(dim(status))) {
    stop_arg("`status` must be a logical or 0/1 vector, not ", describe_type(status), ".")
  }
  if (length(status) != n) {
    stop_arg("`status` has length ", length(status), " but `outcome` has length ", n, ".")
  }
  status <- as.double(status)
  if (any(!is.na(status) & !(status %in% c(0, 1)))) {
    stop_arg("`status` must be 0 (censored) or 1 (event); it holds ",
             enumerate(sort(unique(status[!is.na(status) & !(status %in% c(0, 1))])),
                       quote = FALSE), ".")
  }
  list(y = y, status = status)
}

binary_outcome <- function(outcome) {
  if (is.factor(outcome)) {
    lev <- levels(outcome)
    if (length(lev) != 2L) {
      stop_arg("`outcome` is a factor with ", length(lev), " level",
               if (length(lev) != 1L) "s", "; model = \"binomial\" needs exactly two ",
               "(use droplevels() if some are unused).")
    }
    # As glm() does: the first level is the reference (0), the second is coded 1.
    return(as.double(as.integer(outcome) == 2L))
  }
  if (is.logical(outcome)) {
    return(as.double(outcome))
  }
  if (!is.numeric(outcome)) {
    stop_arg("`outcome` must be logical, 0/1 or a two-level factor under model = ",
             "\"binomial\", not ", describe_type(outcome), ".")
  }
  y <- as.double(outcome)
  bad <- !is.na(y) & !(y %in% c(0, 1))
  if (any(bad)) {
    stop_arg("`outcome` must hold only 0 and 1 under model = \"binomial\"; it holds ",
             enumerate(utils::head(sort(unique(y[bad])), 5), quote = FALSE), ".")
  }
  y
}

# A double matrix with the column names kept (integers converted once, here).
prepare_markers <- function(markers, n) {
  if (is.data.frame(markers)) {
    numeric_col <- vapply(markers, function(col) {
      is.numeric(col) && !is.factor(col) && is.null(dim(col))
    }, logical(1))
    if (!all(numeric_col)) {
      stop_arg("`markers` must have numeric columns only; not numeric: ",
               enumerate(names(markers)[!numeric_col]), ".")
    }
    names_kept <- names(markers)
    markers <- if (ncol(markers) > 0L) {
      matrix(unlist(markers, use.names = FALSE), nrow = nrow(markers))
    } else {
      matrix(0, nrow(markers), 0L)
    }
    colnames(markers) <- names_kept
  } else if (!is.matrix(markers) || !(is.integer(markers) || is.double(markers))) {
    stop_arg("`markers` must be a numeric or integer matrix or a numeric data frame, not ",
             describe_type(markers), ".")
  }
  if (ncol(markers) == 0L) {
    stop_arg("`markers` has no columns.")
  }
  if (nrow(markers) != n) {
    stop_arg("`markers` has ", nrow(markers), " rows but `outcome` has ", n,
             " observations.")
  }
  if (!is.double(markers)) {
    storage.mode(markers) <- "double"
  }
  # range() scans without allocating an n x p logical matrix; columns are found only on failure.
  extremes <- suppressWarnings(range(markers, na.rm = TRUE))
  bad <- if (any(is.infinite(extremes))) which(colSums(is.infinite(markers)) > 0)
  if (length(bad) > 0L) {
    stop_arg("`markers` has infinite values in column", if (length(bad) > 1L) "s", " ",
             enumerate(column_labels(markers, bad)), ".")
  }
  markers
}

column_labels <- function(x, idx) {
  if (is.null(colnames(x))) as.character(idx) else colnames(x)[idx]
}

# The raw covariates as a data frame or a double matrix, and the rows with a missing value.
# Returns NULL when there are none.
prepare_covariates <- function(covariates, n) {
  if (is.null(covariates)) {
    return(NULL)
  }
  if (is.null(dim(covariates)) && (is.atomic(covariates) || is.factor(covariates))) {
    covariates <- if (is.numeric(covariates) && !is.factor(covariates)) {
      matrix(covariates, ncol = 1L, dimnames = list(NULL, "covariate"))
    } else {
      data.frame(covariate = covariates)
    }
  }
  if (is.data.frame(covariates)) {
    ok <- vapply(covariates, function(col) {
      (is.numeric(col) || is.logical(col) || is.factor(col) || is.character(col)) &&
        is.null(dim(col))
    }, logical(1))
    if (!all(ok)) {
      stop_arg("`covariates` columns must be numeric, logical, character or factors; not: ",
               enumerate(names(covariates)[!ok]), ".")
    }
  } else if (is.matrix(covariates)) {
    if (!(is.numeric(covariates) || is.logical(covariates))) {
      stop_arg("`covariates` must be a numeric matrix or a data frame, not ",
               describe_type(covariates), ".")
    }
    storage.mode(covariates) <- "double"
    if (is.null(colnames(covariates)) && ncol(covariates) > 0L) {
      colnames(covariates) <- paste0("covariate", seq_len(ncol(covariates)))
    }
  } else {
    stop_arg("`covariates` must be a matrix or a data frame, not ", describe_type(covariates),
             ".")
  }
  if (nrow(covariates) != n) {
    stop_arg("`covariates` has ", nrow(covariates), " rows but `outcome` has ", n,
             " observations.")
  }
  if (is.matrix(covariates) && any(is.infinite(covariates))) {
    stop_arg("`covariates` holds infinite values.")
  }
  covariates
}

covariate_missing <- function(covariates) {
  if (is.null(covariates)) {
    return(logical(0))
  }
  if (is.data.frame(covariates)) {
    if (ncol(covariates) == 0L) {
      return(rep(FALSE, nrow(covariates)))
    }
    return(!stats::complete.cases(covariates))
  }
  rowSums(is.na(covariates)) > 0
}

# The design matrix of the adjusted linear model on the rows kept. Aliased columns are dropped
# with a warning: the native fit inverts X'X without pivoting, so a singular X'X would turn every
# statistic into NaN.
covariate_design <- function(covariates, intercept) {
  n <- nrow(covariates)
  if (is.data.frame(covariates)) {
    covariates <- droplevels(covariates)
    # A factor or string with one level left adds nothing but would stop model.matrix().
    single <- vapply(covariates, function(col) {
      (is.factor(col) || is.character(col)) && length(unique(col)) < 2L
    }, logical(1))
    covariates <- covariates[, !single, drop = FALSE]
    design <- if (ncol(covariates) > 0L) {
      stats::model.matrix(~., data = covariates)
    } else {
      matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)"))
    }
    if (!intercept) {
      design <- design[, colnames(design) != "(Intercept)", drop = FALSE]
    }
  } else {
    design <- covariates
    if (intercept) {
      constant <- vapply(seq_len(ncol(design)), function(j) {
        all(design[, j] == design[1, j]) && design[1, j] != 0
      }, logical(1))
      # A column of ones already in the matrix is the intercept; a second one would be aliased.
      if (!any(constant)) {
        design <- cbind(`(Intercept)` = 1, design)
      }
    }
  }
  design <- matrix(as.double(design), nrow = n, dimnames = list(NULL, colnames(design)))
  if (ncol(design) >= n) {
    stop_arg("`covariates` gives ", ncol(design), " design columns for ", n,
             " observations; the adjusted model needs fewer columns than observations.")
  }
  if (ncol(design) > 0L) {
    decomposition <- qr(design)
    if (decomposition$rank < ncol(design)) {
      keep <- sort(decomposition$pivot[seq_len(decomposition$rank)])
      warn_arg("`covariates` column", if (ncol(design) - length(keep) > 1L) "s", " ",
               enumerate(colnames(design)[-keep]), " ",
               if (ncol(design) - length(keep) > 1L) "are" else "is",
               " collinear with the other covariates", if (intercept) " and the intercept",
               " and dropped.")
      design <- design[, keep, drop = FALSE]
    }
  }
  design
}

# Resolves every set to unique 1-based column numbers of `markers`. Names are matched to the
# column names; names and numbers that match no column are dropped, and a set left empty is
# returned as integer(0) so that its row carries NA.
prepare_sets <- function(sets, columns, p) {
  if (missing(sets) || is.null(sets)) {
    stop_arg("`sets` is required: a list of column numbers or column names of `markers`.")
  }
  if (is.atomic(sets) || is.factor(sets)) {
    sets <- list(sets)
  }
  if (!is.list(sets)) {
    stop_arg("`sets` must be a list of column numbers or column names, not ",
             describe_type(sets), ".")
  }
  if (length(sets) == 0L) {
    stop_arg("`sets` is an empty list; give at least one set.")
  }
  labels <- names(sets)
  if (is.null(labels)) {
    labels <- rep("", length(sets))
  }
  unnamed <- is.na(labels) | !nzchar(labels)
  labels[unnamed] <- paste0("set", which(unnamed))
  idx <- vector("list", length(sets))
  for (k in seq_along(sets)) {
    element <- sets[[k]]
    if (is.factor(element)) {
      element <- as.character(element)
    }
    if (length(element) == 0L) {
      idx[[k]] <- integer(0)
    } else if (is.character(element) && is.null(dim(element))) {
      if (is.null(columns)) {
        stop_arg("`sets` gives column names (set \"", labels[k], "\"), but `markers` has ",
                 "no column names.")
      }
      hit <- match(element, columns)
      idx[[k]] <- unique(hit[!is.na(hit)])
    } else if (is.numeric(element) && is.null(dim(element))) {
      element <- element[!is.na(element)]
      if (any(element != round(element))) {
        stop_arg("`sets` element \"", labels[k], "\" holds numbers that are not whole ",
                 "column numbers.")
      }
      element <- element[element >= 1 & element <= p]
      idx[[k]] <- unique(as.integer(element))
    } else {
      stop_arg("`sets` element \"", labels[k], "\" must be a vector of column numbers or ",
               "column names, not ", describe_type(element), ".")
    }
  }
  names(idx) <- labels
  idx
}

# Stops early for outcomes that carry no information, where every statistic would be 0.
check_informative <- function(response, model, intercept) {
  y <- response$y
  if (model == "cox" && sum(response$status) == 0) {
    stop_arg("`status` has no events among the observations used; nothing to test.")
  }
  if (model == "binomial" && length(unique(y)) < 2L) {
    stop_arg("`outcome` has only ", if (y[1] == 1) "ones" else "zeros",
             " among the observations used; model = \"binomial\" needs both.")
  }
  if (model == "gaussian" && intercept && all(y == y[1])) {
    stop_arg("`outcome` is constant among the observations used; nothing to test.")
  }
}

handle_missing_markers <- function(G, impute) {
  if (!anyNA(G)) {
    return(G)
  }
  missing_count <- colSums(is.na(G))
  bad <- which(missing_count > 0)
  if (impute == "none") {
    stop_arg("`markers` has missing values in ", length(bad), " column",
             if (length(bad) > 1L) "s", ": ", enumerate(column_labels(G, bad), max = 10L),
             ". Remove them, or use impute = \"mean\" to replace them by column means.")
  }
  empty <- bad[missing_count[bad] == nrow(G)]
  if (length(empty) > 0L) {
    stop_arg("`markers` has no observed value in column", if (length(empty) > 1L) "s", " ",
             enumerate(column_labels(G, empty)), ", which cannot be imputed.")
  }
  for (j in bad) {
    column <- G[, j]
    column[is.na(column)] <- mean(column, na.rm = TRUE)
    G[, j] <- column
  }
  G
}
