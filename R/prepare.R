# Turns what users hold (Surv objects, factors, data frames, names) into the plain double
# vectors and matrices that the native routines read. Nothing here drops rows: the functions
# report which rows are incomplete and quorvin() drops them all at once, so that the user gets
# one message with one count.

# The data of a call as the native routines read them, on the rows kept after the missing
# values are dropped: the prepared data ("quorvin_prepared"), whose fields R/pipeline.R lists.
# A set outside min_size..max_size keeps its size but gets no columns, so that it is not
# computed; sparse markers are densified on the used columns only. Rows outside `subset` (a
# logical vector, see check_row_subset()) and rows of weight 0 are left out without counting as
# dropped. `selection` holds `samples` (the names of the markers' rows, see
# marker_sample_names()), `ind_row` and `ind_col` (see marker_source()) and, for a formula,
# `data_names` (the sample names of its data, for the outcome and the covariates); `weights`
# and `subset` are in the outcome's row order, as the outcome was given.
prepare_data <- function(outcome, markers, sets, covariates, status, opts, strata = NULL,
                         weights = NULL, subset = NULL, selection = list()) {
  model <- opts$model
  check_dim_length(outcome, "outcome")
  check_dim_length(status, "status")
  check_dim_length(markers, "markers")
  check_dim_length(covariates, "covariates")
  response <- prepare_outcome(from_integer64(outcome, "outcome"),
                              from_integer64(status, "status"), model)
  aligned <- align_samples(outcome, covariates, markers, selection)
  unchecked <- if (inherits(aligned, "condition")) aligned
  if (!is.null(unchecked)) {
    aligned <- NULL
  }
  n_all <- length(response$y)
  if (!is.null(aligned)) {
    response$y <- response$y[aligned$outcome]
    response$status <- response$status[aligned$outcome]
  }
  idx <- NULL
  if (is_sparse_markers(markers)) {
    if (!is.null(selection$ind_row) || !is.null(selection$ind_col)) {
      stop_arg("`ind.row` and `ind.col` are for file-backed markers (a bigstatsr FBM or a ",
               "bigsnpr bigSNP); subset a Matrix with markers[ind.row, ind.col] instead.")
    }
    markers <- prepare_sparse_markers(markers, if (is.null(aligned)) n_all else NA)
    p <- ncol(markers)
    # Only the columns some set uses are made dense, so the sets are resolved first.
    idx <- prepare_sets(sets, colnames(markers), p)
    used <- sort(unique(unlist(idx, use.names = FALSE)))
    markers <- densify_columns(markers, used)
    coverage <- attr(idx, "coverage")
    idx <- lapply(idx, match, table = used)
    attr(idx, "coverage") <- coverage
    # The dense used columns, possibly none.
    G <- list(native = markers, names = colnames(markers), p = ncol(markers),
              n = nrow(markers), file = FALSE)
  } else {
    G <- marker_source(markers, if (is.null(aligned)) n_all else NA, selection$ind_row,
                       selection$ind_col)
    p <- G$p
  }
  raw_covariates <- prepare_covariates(covariates, if (is.null(aligned)) n_all else NA)
  raw_strata <- prepare_strata(strata, n_all, model)
  weights <- prepare_weights(from_integer64(weights, "weights"), n_all)
  selected <- if (is.null(subset)) rep(TRUE, n_all) else check_row_subset(subset, n_all)
  if (!is.null(unchecked)) {
    warning(unchecked)
  }
  if (!is.null(aligned)) {
    G <- keep_marker_rows(G, aligned$markers)
    if (!is.null(raw_covariates)) {
      raw_covariates <- raw_covariates[aligned$covariates %||% aligned$outcome, , drop = FALSE]
    }
    if (!is.null(raw_strata)) {
      raw_strata <- raw_strata[aligned$outcome]
    }
    # Prior weights and the subset follow the outcome's rows.
    if (!is.null(weights)) {
      weights <- weights[aligned$outcome]
    }
    selected <- selected[aligned$outcome]
    n_all <- length(response$y)
  }

  if (n_all > 0L && all(is.na(response$y))) {
    stop_arg("`outcome` holds only missing values; nothing to test.")
  }
  if (model == "cox" && n_all > 0L && all(is.na(response$status))) {
    stop_arg("`status` holds only missing values; nothing to test.")
  }
  incomplete <- is.na(response$y) | is.na(response$status)
  if (!is.null(raw_covariates)) {
    incomplete <- incomplete | covariate_missing(raw_covariates)
  }
  if (!is.null(raw_strata)) {
    incomplete <- incomplete | is.na(raw_strata)
  }
  if (!is.null(weights)) {
    incomplete <- incomplete | is.na(weights)
  }
  incomplete <- incomplete & selected
  dropped <- sum(incomplete)
  if (dropped > 0L) {
    what <- c("outcome", if (model == "cox") "status", if (!is.null(raw_covariates))
      "covariates", if (!is.null(raw_strata)) "strata", if (!is.null(weights)) "weights")
    what <- if (length(what) > 1L) {
      paste(paste(what[-length(what)], collapse = ", "), "or", what[length(what)])
    } else {
      what
    }
    if (identical(opts$na_action, "fail")) {
      stop_arg(dropped, " of ", sum(selected), " observations have a missing value in ", what,
               ", and `na.action` is na.fail.")
    }
    message("Dropped ", dropped, " of ", sum(selected), " observations with a missing value in ",
            what, ".")
  }
  # Prior weights of 0 leave their observations out of every sum, as they leave glm()'s.
  if (!is.null(weights)) {
    selected <- selected & (is.na(weights) | weights > 0)
  }
  if (dropped > 0L || !all(selected)) {
    keep <- !incomplete & selected
    response$y <- response$y[keep]
    response$status <- response$status[keep]
    G <- keep_marker_rows(G, keep)
    if (!is.null(raw_covariates)) {
      raw_covariates <- raw_covariates[keep, , drop = FALSE]
    }
    if (!is.null(raw_strata)) {
      raw_strata <- raw_strata[keep]
    }
    if (!is.null(weights)) {
      weights <- weights[keep]
    }
  }
  # Weights all 1 are no weights: the analysis and its values stay those without them.
  if (!is.null(weights) && all(weights == 1)) {
    weights <- NULL
  }
  n <- length(response$y)
  if (n < 2L && dropped == 0L && n < n_all) {
    stop_arg("`subset` and `weights` of 0 leave ", n, " observation", if (n != 1L) "s",
             "; at least 2 are needed.")
  }
  if (n < 2L && dropped == 0L) {
    stop_arg("`outcome` has ", n, " observation", if (n != 1L) "s", "; at least 2 are needed.")
  }
  if (n < 2L) {
    stop_arg("Fewer than 2 observations are left after removing missing values.")
  }
  check_informative(response, model, opts$intercept)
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
  # Out-of-range values by a power of two (see in_range()), before anything squares them.
  if (model == "gaussian") response$y <- in_range(response$y, "outcome")
  X <- in_range(X, "covariates")
  design <- in_range(design, "covariates")
  check_resampling(model, opts$resampling, adjusted, !is.null(strata_codes(raw_strata)),
                   !is.null(weights))
  null <- fit_null(model, opts$variance, response$y, response$status, design,
                   strata_codes(raw_strata), adjusted, opts$intercept, weights,
                   opts$ties %||% "breslow", opts$resampling)

  if (is.null(idx)) {
    idx <- prepare_sets(sets, G$names, G$p)
  }
  coverage <- attr(idx, "coverage")
  attr(idx, "coverage") <- NULL
  untestable <- lengths(idx) == 0L
  if (any(untestable)) {
    warn_arg(sum(untestable), " set", if (sum(untestable) > 1L) "s", " in `sets` match",
             if (sum(untestable) == 1L) "es", " no column of `markers` and ",
             if (sum(untestable) > 1L) "are" else "is", " not tested (NA): ",
             enumerate(names(idx)[untestable], max = 10L), ".")
  }
  size <- lengths(idx)
  outside <- !untestable & (size < opts$min_size | size > opts$max_size)
  idx[outside] <- list(integer(0))
  G <- check_marker_values(G, sort(unique(unlist(idx, use.names = FALSE))), opts$impute,
                           opts$threads)
  informative <- informative_sets(idx, G, constants_absorbed(model, X, null, n))
  new_prepared(list(
    y = response$y, status = response$status, G = G$native, X = X, sets = informative$sets,
    size = size, coverage = coverage, p = p, adjusted = adjusted, dropped = dropped,
    members = idx, marker_names = G$names, null = null, carriers = G$carriers,
    uninformative = informative$uninformative, column_notes = informative$notes,
    weights = weights, ties = if (model == "cox") opts$ties %||% "breslow",
    covariate_names = if (adjusted) setdiff(colnames(design), "(Intercept)")
  ))
}

# Whether a constant marker column has a score of zero whatever the outcome: when the null
# model holds a constant, that is under Cox (each risk set is centred), in the unadjusted
# logistic model and the unadjusted linear one with its intercept (both centre the markers),
# and with covariates whose design spans a constant.
constants_absorbed <- function(model, X, null, n) {
  if (model == "cox") {
    return(TRUE)
  }
  design <- if (!is.null(null)) null$pieces$X else if (nrow(X) > 0L) X
  if (is.null(design)) {
    return(model == "binomial" || nrow(X) == 0L)
  }
  if (ncol(design) == 0L) {
    return(FALSE)
  }
  rest <- qr.resid(qr(design), rep(1, n))
  sqrt(sum(rest^2)) <= 1e-8 * sqrt(n)
}

# The sets without the marker columns that carry no information: columns with no observed
# value (read as zeros under impute = "mean") and, when `absorbed` (see constants_absorbed()),
# constant columns. Their score is zero in the data and in every replicate, so they add
# nothing to W, and with rounding they could add rank. A set left with no column is
# `uninformative`: W = 0, rank 0, no p-value. `notes` says, by set, what was left out; one
# message names the columns and the uninformative sets.
informative_sets <- function(idx, source, absorbed) {
  constant <- if (absorbed) source$constant else integer(0)
  empty <- source$empty
  if (length(constant) + length(empty) == 0L) {
    return(list(sets = idx, uninformative = rep(FALSE, length(idx)), notes = character(0)))
  }
  constant <- setdiff(constant, empty)
  labels <- function(j) if (is.null(source$names)) as.character(j) else source$names[j]
  notes <- rep(NA_character_, length(idx))
  kept <- idx
  for (k in seq_along(idx)) {
    columns <- idx[[k]]
    if (length(columns) == 0L) next
    out_constant <- columns[columns %in% constant]
    out_empty <- columns[columns %in% empty]
    if (length(out_constant) + length(out_empty) == 0L) next
    kept[[k]] <- columns[!(columns %in% c(out_constant, out_empty))]
    parts <- c(
      if (length(out_constant) > 0L) paste0(length(out_constant), " constant (",
                                          enumerate(labels(out_constant)), ")"),
      if (length(out_empty) > 0L) paste0(length(out_empty), " without an observed value (",
                                       enumerate(labels(out_empty)), ")")
    )
    notes[k] <- paste0(if (length(kept[[k]]) == 0L) "no column with information: " else
      "left out as columns without information: ", paste(parts, collapse = " and "))
  }
  uninformative <- lengths(idx) > 0L & lengths(kept) == 0L
  noted <- !is.na(notes)
  if (any(noted)) {
    used <- unique(unlist(idx[noted], use.names = FALSE))
    out_constant <- intersect(constant, used)
    out_empty <- intersect(empty, used)
    parts <- c(
      if (length(out_constant) > 0L) paste0(length(out_constant), " constant (",
                                          enumerate(labels(out_constant), max = 10L), ")"),
      if (length(out_empty) > 0L) paste0(length(out_empty), " without an observed value (",
                                       enumerate(labels(out_empty), max = 10L), ")")
    )
    text <- paste0(
      "Marker columns without information are left out of their sets: ",
      paste(parts, collapse = " and "), ".",
      if (any(uninformative)) {
        paste0(" ", sum(uninformative), " set", if (sum(uninformative) > 1L) "s", " hold",
               if (sum(uninformative) == 1L) "s", " no other column and get", if
               (sum(uninformative) == 1L) "s", " W = 0, rank 0 and no p-value: ",
               enumerate(names(idx)[uninformative], max = 10L), ".")
      },
      " See attr(, \"notes\").\n"
    )
    message(structure(class = c("quorvin_uninformative", "message", "condition"),
                      list(message = text, call = NULL)))
  }
  list(sets = kept, uninformative = uninformative,
       notes = stats::setNames(notes[noted], names(idx)[noted]))
}

is_sparse_markers <- function(x) {
  isS4(x) && inherits(x, "Matrix")
}

# The used columns of a Matrix as a dense double matrix, built a block of columns at a time so
# that no dense copy of the whole matrix, nor of a large part of it, is ever made.
densify_columns <- function(G, used, width = max(1L, floor(2^22 / max(nrow(G), 1L)))) {
  out <- matrix(0, nrow(G), length(used))
  for (block in seq_len(ceiling(length(used) / width))) {
    positions <- ((block - 1L) * width + 1L):min(block * width, length(used))
    out[, positions] <- as.matrix(G[, used[positions], drop = FALSE])
  }
  colnames(out) <- if (is.null(colnames(G))) as.character(used) else colnames(G)[used]
  out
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
    strata <- interaction(strata_frame(strata, n), drop = TRUE, sep = ", ")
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

# The variables of `strata` given as a list (or data frame), checked one by one so that a wrong
# one is named, as a data frame whose columns are crossed.
strata_frame <- function(strata, n) {
  labels <- names(strata)
  if (is.null(labels)) labels <- rep("", length(strata))
  labels <- ifelse(is.na(labels) | !nzchar(labels), paste0("element ", seq_along(strata)),
                   paste0("element \"", labels, "\""))
  for (k in seq_along(strata)) {
    element <- strata[[k]]
    if (!(is.atomic(element) || is.factor(element)) || is.null(element) ||
        length(dim(element)) > 2L) {
      stop_arg("`strata` is a list, so each of its elements must be a vector or factor with ",
               "one value per observation; ", labels[k], " is ", describe_type(element), ".")
    }
    if (NROW(element) != n) {
      stop_arg("`strata` is a list whose ", labels[k], " has ", NROW(element), " value",
               if (NROW(element) != 1L) "s", " but `outcome` has ", n, " observations.")
    }
  }
  as.data.frame(unclass(strata), optional = TRUE, stringsAsFactors = FALSE)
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

# The model a user most likely means when `model` is not given. A guess that the type of
# `outcome` does not settle on its own (0/1 numbers, times with a status) is said in a message
# of class "quorvin_model_guess".
guess_model <- function(outcome, status = NULL) {
  if (inherits(outcome, "Surv")) {
    return("cox")
  }
  if (is.logical(outcome) || is.factor(outcome)) {
    return("binomial")
  }
  if (is.data.frame(outcome) && ncol(outcome) == 1L) {
    outcome <- outcome[[1]]
  }
  outcome <- from_integer64(outcome, "outcome")
  if (!is.null(status) && is.numeric(outcome)) {
    note_guess("cox", "plain times with a `status`")
    return("cox")
  }
  if (is.numeric(outcome) && (is.null(dim(outcome)) || NCOL(outcome) == 1L)) {
    values <- unique(as.vector(outcome))
    values <- values[!is.na(values)]
    if (length(values) == 2L && all(values %in% c(0, 1))) {
      note_guess("binomial", "an outcome holding only 0 and 1",
                 " (model = \"gaussian\" analyses it as a continuous trait)")
      return("binomial")
    }
  }
  "gaussian"
}

note_guess <- function(model, from, alternative = "") {
  text <- paste0("`model` not given: \"", model, "\" was guessed from ", from, alternative,
                 ". Give `model` to choose.\n")
  message(structure(class = c("quorvin_model_guess", "message", "condition"),
                    list(message = text, call = NULL)))
}

# Names of the working models that users bring from other software.
model_alias <- function(model) {
  aliases <- c(logistic = "binomial", logit = "binomial", linear = "gaussian")
  if (is.character(model) && length(model) == 1L && !is.na(model)) {
    key <- gsub("[^a-z]", "", tolower(model))
    if (key %in% names(aliases)) {
      return(aliases[[key]])
    }
  }
  model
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

# A sparse Matrix is checked here but stays sparse: prepare_data() densifies the used columns.
prepare_sparse_markers <- function(markers, n) {
  need_package("Matrix", "sparse `markers`")
  if (!inherits(markers, "dMatrix")) {
    stop_arg("`markers` must be a numeric (double) Matrix, not ", describe_type(markers), ".")
  }
  if (ncol(markers) == 0L) {
    stop_arg("`markers` has no columns.")
  }
  if (!is.na(n) && nrow(markers) != n) {
    stop_arg("`markers` has ", nrow(markers), " rows but `outcome` has ", n,
             " observations.", transposed_hint(markers, n))
  }
  markers
}

# The raw covariates as a data frame or a double matrix, and the rows with a missing value.
# Returns NULL when there are none.
prepare_covariates <- function(covariates, n) {
  if (is.null(covariates)) {
    return(NULL)
  }
  if (is.data.frame(covariates)) {
    if (any(lengths(covariates) != nrow(covariates))) {
      stop_arg("`covariates` is a damaged data frame: its columns are not all ",
               nrow(covariates), " rows long.")
    }
    covariates[] <- lapply(covariates, from_integer64, name = "covariates")
  } else {
    covariates <- from_integer64(covariates, "covariates")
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
  if (!is.na(n) && nrow(covariates) != n) {
    stop_arg("`covariates` has ", nrow(covariates), " rows but `outcome` has ", n,
             " observations.")
  }
  if (is.matrix(covariates) && any(is.infinite(covariates))) {
    stop_arg("`covariates` holds infinite values.")
  }
  if (is.data.frame(covariates)) {
    infinite <- vapply(covariates, function(col) is.numeric(col) && any(is.infinite(col)),
                       logical(1))
    if (any(infinite)) {
      stop_arg("`covariates` holds infinite values in column", if (sum(infinite) > 1L) "s",
               " ", enumerate(names(covariates)[infinite]), ".")
    }
  }
  # Such a column would drop every observation, and the error would not say which it is.
  empty <- if (nrow(covariates) == 0L) {
    logical(0)
  } else if (is.data.frame(covariates)) {
    vapply(covariates, function(col) all(is.na(col)), logical(1))
  } else {
    colSums(!is.na(covariates)) == 0
  }
  if (any(empty)) {
    stop_arg("`covariates` column", if (sum(empty) > 1L) "s", " ",
             enumerate(colnames(covariates)[empty], max = 10L),
             if (sum(empty) > 1L) " hold" else " holds", " only missing values; remove ",
             if (sum(empty) > 1L) "them" else "it", ".")
  }
  covariates
}

# A damaged object (an edited dim attribute, a cut-short RDS file) can claim more cells than it
# holds, and every later read through its dim would run past the end of its data.
check_dim_length <- function(x, name) {
  d <- dim(x)
  if (is.null(d) || is.data.frame(x) || !(is.atomic(x) || is.list(x))) {
    return(invisible(x))
  }
  # unclass(): a class may count its length otherwise (a Surv object counts observations).
  held <- length(unclass(x))
  if (prod(as.double(d)) != held) {
    stop_arg("`", name, "` is damaged: its dim (", paste(d, collapse = " x "), ") needs ",
             format(prod(as.double(d)), scientific = FALSE, big.mark = ","), " values but it ",
             "holds ", held, ". Rebuild it, e.g. with matrix().")
  }
  # Names beyond the last column would send a set to a column that does not exist.
  names_given <- lengths(dimnames(x))
  if (length(names_given) > 0L &&
      any(names_given != 0L & names_given != d[seq_along(names_given)])) {
    stop_arg("`", name, "` is damaged: its dimnames do not fit its dim (",
             paste(d, collapse = " x "), "). Rebuild it, e.g. with matrix().")
  }
  invisible(x)
}

# bit64 keeps 64-bit integers in the bit patterns of doubles, which every reader of doubles would
# take at face value; converted here, refused when a value has no exact double.
from_integer64 <- function(x, name) {
  if (!inherits(x, "integer64")) {
    return(x)
  }
  need_package("bit64", paste0("`", name, "` of class integer64"))
  limit <- bit64::as.integer64("9007199254740992")
  too_large <- !is.na(x) & abs(x) > limit
  if (any(too_large)) {
    stop_arg("`", name, "` holds integer64 values beyond 2^53 in absolute value, which have ",
             "no exact double; rescale them or convert them yourself.")
  }
  out <- bit64::as.double.integer64(x)
  dim(out) <- dim(x)
  dimnames(out) <- dimnames(x)
  names(out) <- names(x)
  out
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
# column names (a name that several columns carry matches all of them); names and numbers that
# match no column are dropped, and a set left empty is returned as integer(0) so that its row
# carries NA. The attribute `coverage` is the share of each set's distinct members found.
prepare_sets <- function(sets, columns, p) {
  if (missing(sets) || is.null(sets)) {
    stop_arg("`sets` is required: a list of column numbers or column names of `markers`.")
  }
  if (is.data.frame(sets)) {
    sets <- sets_from_data_frame(sets)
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
  labels <- set_labels(names(sets), length(sets))
  idx <- vector("list", length(sets))
  coverage <- rep(NA_real_, length(sets))
  by_name <- logical(length(sets))
  # Plain vectors of numbers, the usual sets, are resolved all at once; the loop takes the
  # others, up to the first set that is refused, in the order of the sets.
  plain <- vapply(sets, function(element) {
    (is.integer(element) || is.double(element)) && !is.object(element) && is.null(dim(element))
  }, logical(1))
  numbers <- resolve_numbers(sets[plain], p)
  fraction_at <- which(plain)[numbers$fraction_at]
  idx[plain] <- numbers$columns
  coverage[plain] <- numbers$coverage
  for (k in which(!plain)) {
    if (length(fraction_at) > 0L && k > fraction_at) {
      break
    }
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
      idx[[k]] <- unique(element[!is.na(element)])
      by_name[k] <- TRUE
    } else if (is.numeric(element) && is.null(dim(element))) {
      element <- element[!is.na(element)]
      if (any(element != round(element))) {
        stop_fraction(labels[k])
      }
      members <- unique(element)
      coverage[k] <- if (length(members) > 0L) mean(members >= 1 & members <= p) else NA_real_
      element <- element[element >= 1 & element <= p]
      idx[[k]] <- unique(as.integer(element))
    } else {
      stop_arg("`sets` element \"", labels[k], "\" must be a vector of column numbers or ",
               "column names, not ", describe_type(element), ".")
    }
  }
  if (length(fraction_at) > 0L) {
    stop_fraction(labels[fraction_at])
  }
  if (any(by_name)) {
    resolved <- match_names(idx[by_name], columns)
    idx[by_name] <- resolved$columns
    coverage[by_name] <- resolved$coverage
  }
  names(idx) <- labels
  attr(idx, "coverage") <- coverage
  idx
}

# The names of the sets: "set1", "set2", ... by position for the unnamed ones ("" names, or no
# names at all). A missing name (names taken from a lookup that failed, say) or one of blanks
# only is refused, since the rows of the result would not say which set they are; repeated
# names, made unique by make.unique() with a warning, as read_gmt() makes them.
set_labels <- function(labels, count) {
  if (is.null(labels)) {
    labels <- rep("", count)
  }
  bad <- is.na(labels) | (nzchar(labels) & !grepl("[^[:space:]]", labels))
  if (any(bad)) {
    stop_arg("`sets` has ", if (sum(bad) > 1L) "names" else "a name", " that ",
             if (sum(bad) > 1L) "are" else "is", " missing or blank (element",
             if (sum(bad) > 1L) "s", " ", enumerate(which(bad), max = 10L, quote = FALSE),
             "); name every set, or leave names out to have them named by position.")
  }
  unnamed <- !nzchar(labels)
  labels[unnamed] <- paste0("set", which(unnamed))
  if (anyDuplicated(labels)) {
    repeated <- unique(labels[duplicated(labels)])
    warn_arg("`sets` names ", length(repeated), " set", if (length(repeated) > 1L) "s",
             " more than once (", enumerate(repeated, max = 10L), "); the repeats were ",
             "renamed with make.unique().")
    labels <- make.unique(labels)
  }
  labels
}

# What the loop of prepare_sets() makes of sets that are plain vectors of numbers, for all of
# them at once: the distinct column numbers in 1..p of each set (in the order of their first
# appearance), the share of its distinct numbers that lie there (NA for a set without numbers),
# and the position of the first set that holds a number that is not whole (none:
# integer(0)). Missing values are left out.
resolve_numbers <- function(sets, p) {
  owner <- rep.int(seq_along(sets), lengths(sets))
  values <- as.double(unlist(sets, use.names = FALSE))
  given <- !is.na(values)
  owner <- owner[given]
  values <- values[given]
  fraction_at <- utils::head(owner[values != round(values)], 1L)
  # Each set's distinct numbers, kept where they first appear, as unique() keeps them.
  first <- !duplicated(complex(real = owner, imaginary = values))
  owner <- owner[first]
  values <- values[first]
  inside <- values >= 1 & values <= p
  distinct <- tabulate(owner, length(sets))
  # The share as mean() gives it: its quotient, taken in long double, rounds to the same double
  # as found / distinct for fewer than 2^11 numbers (and may not for more).
  coverage <- tabulate(owner[inside], length(sets)) / distinct
  coverage[distinct == 0L] <- NA_real_
  for (k in which(distinct >= 2048L)) {
    coverage[k] <- mean(inside[owner == k])
  }
  # The set numbers are already the codes of a factor with a level for every set.
  groups <- structure(owner[inside], levels = as.character(seq_along(sets)), class = "factor")
  columns <- unname(split(as.integer(values[inside]), groups))
  list(columns = columns, coverage = coverage, fraction_at = fraction_at)
}

stop_fraction <- function(label) {
  stop_arg("`sets` element \"", label, "\" holds numbers that are not whole column numbers.")
}

# The column numbers of sets of distinct names, and the share of each set's names found. All
# names are matched in one call: match() hashes its table, every column name of the markers, on
# each call. A name that several columns carry matches all of them, with one warning.
match_names <- function(sets, columns) {
  sizes <- lengths(sets)
  owner <- rep.int(seq_along(sets), sizes)
  names_all <- unlist(sets, use.names = FALSE)
  coverage <- ifelse(sizes > 0L, 0, NA_real_)
  if (!anyDuplicated(columns)) {
    hit <- match(names_all, columns)
    found <- !is.na(hit)
    out <- unname(split(hit[found], factor(owner[found], levels = seq_along(sets))))
  } else {
    positions <- split(seq_along(columns), factor(columns, levels = unique(columns)))
    hit <- match(names_all, names(positions))
    found <- !is.na(hit)
    repeated <- names(positions)[lengths(positions) > 1L]
    used <- unique(names_all[found & names_all %in% repeated])
    if (length(used) > 0L) {
      warn_arg("`markers` has ", length(used), " column name", if (length(used) > 1L) "s",
               " used in `sets` that ", if (length(used) > 1L) "name" else "names",
               " more than one column (", enumerate(used), "); a name matches every ",
               "column that carries it.")
    }
    per_set <- split(hit[found], factor(owner[found], levels = seq_along(sets)))
    out <- lapply(unname(per_set), function(h) unique(unlist(positions[h], use.names = FALSE)))
  }
  shares <- tapply(found, factor(owner, levels = seq_along(sets)), mean)
  coverage[sizes > 0L] <- shares[sizes > 0L]
  out <- lapply(out, function(x) if (is.null(x)) integer(0) else as.integer(x))
  list(columns = out, coverage = as.double(coverage))
}

# The rule for a data frame given as `sets` (see the Sets section of ?quorvin): a long table of
# (set, marker) rows when its columns are called `set` and `marker`, or when it has exactly two
# columns (with a warning, as the first could also be a set of its own); a single column is one
# set, named after it, as a list would be.
sets_from_data_frame <- function(table) {
  lower <- tolower(names(table))
  if (all(c("set", "marker") %in% lower)) {
    return(sets_from_table(table, set = names(table)[match("set", lower)],
                           marker = names(table)[match("marker", lower)]))
  }
  if (ncol(table) == 1L) {
    return(as.list(table))
  }
  if (ncol(table) == 2L) {
    warn_arg("`sets` is a data frame of two columns, read as a long table: each row puts the ",
             "marker in \"", names(table)[2], "\" into the set named in \"", names(table)[1],
             "\". Name the columns `set` and `marker` or use sets_from_table() to say so, or ",
             "give as.list(sets) for one set per column.")
    return(sets_from_table(table, set = 1L, marker = 2L))
  }
  stop_arg("`sets` is a data frame of ", ncol(table), " columns; give a long table with ",
           "columns `set` and `marker`, turn it into a list with sets_from_table(table, set = ",
           ", marker = ), or give as.list(sets) for one set per column.")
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

