# Turns what users hold (Surv objects, factors, data frames, names) into the plain double
# vectors and matrices that the native routines read. The readers of the inputs drop no rows:
# the row map (row_map(), R/samples.R) drops the incomplete ones all at once, so that the user
# gets one message with one count, and apply_row_map() takes every input through it.

# The data of a call as the native routines read them, on the rows kept after the missing
# values are dropped: the prepared data ("quorvin_prepared"), whose fields R/pipeline.R lists.
# A set outside min_size..max_size keeps its size but gets no columns, so that it is not
# computed; sparse markers are densified on the used columns only. Rows outside `subset` (a
# logical vector, see check_row_subset()) and rows of weight 0 are left out without counting as
# dropped. `selection` holds `samples` (the names of the markers' rows, see
# marker_sample_names()), `ind_row` and `ind_col` (see marker_source()) and, for a formula,
# `data_names` (the sample names of its data, for the outcome and the covariates); `weights`
# and `subset` are in the outcome's row order, as the outcome was given.
#
# The steps: every input read and checked as given (read_inputs()); one row map made from the
# sample alignment and the selections (row_map(), R/samples.R) and applied to every input at
# once (apply_row_map()); the null model fitted on those rows (fit_design()); the sets resolved
# and their uninformative columns left out (tested_sets()). A `kinship` (see quorvin()) is read
# after the row map, and the null is then the mixed model's (mixed_null()).
prepare_data <- function(outcome, markers, sets, covariates, status, opts, strata = NULL,
                         weights = NULL, subset = NULL, selection = list(), kinship = NULL) {
  inputs <- read_inputs(outcome, markers, sets, covariates, status, opts, strata, weights,
                        subset, selection)
  rows <- row_map(inputs, opts)
  data <- apply_row_map(inputs, rows)
  # Weights all 1 are no weights: the analysis and its values stay those without them.
  if (!is.null(data$weights) && all(data$weights == 1)) {
    data$weights <- NULL
  }
  check_rows_left(length(data$y), attr(rows, "dropped"), attr(rows, "aligned"))
  # The kinship on the rows kept, matched by the analysed samples' names (R/mixed-score.R).
  data$kinship <- read_kinship(kinship, analysed_samples(outcome, markers, selection, rows),
                               length(data$y), eigen = opts$model == "gaussian")
  fitted <- fit_design(data, opts)
  tested <- tested_sets(sets, data$G, inputs$idx, fitted, opts)
  new_prepared(list(
    y = fitted$y, status = data$status, G = tested$G$native, X = fitted$X,
    sets = tested$informative$sets, size = tested$size, coverage = tested$coverage,
    p = inputs$p, adjusted = fitted$adjusted, dropped = attr(rows, "dropped"),
    members = tested$idx, marker_names = tested$G$names, null = fitted$null,
    carriers = tested$G$carriers, uninformative = tested$informative$uninformative,
    column_notes = tested$informative$notes, weights = data$weights,
    ties = if (opts$model == "cox") opts$ties %||% "breslow",
    covariate_names = if (fitted$adjusted) setdiff(colnames(fitted$design), "(Intercept)")
  ))
}

# Every input of prepare_data() read and checked on its own rows, as given: the outcome and
# status (`response`), the sample alignment (`aligned`, see align_samples(); NULL when the
# rows are taken as given), the marker source `G` (and, for sparse markers, the resolved sets
# `idx`), the raw covariates, strata and weights, and the logical `selected` of `subset`. Row
# counts are checked against the outcome only where the samples are not matched by name.
read_inputs <- function(outcome, markers, sets, covariates, status, opts, strata, weights,
                        subset, selection) {
  check_dim_length(outcome, "outcome")
  check_dim_length(status, "status")
  check_dim_length(markers, "markers")
  check_dim_length(covariates, "covariates")
  response <- prepare_outcome(from_integer64(outcome, "outcome"),
                              from_integer64(status, "status"), opts$model)
  aligned <- align_samples(outcome, covariates, markers, selection)
  unchecked <- if (inherits(aligned, "condition")) aligned
  if (!is.null(unchecked)) {
    aligned <- NULL
  }
  n <- length(response$y)
  given <- if (is.null(aligned)) n else NA
  source <- read_markers(markers, sets, selection, given)
  inputs <- list(
    response = response, aligned = aligned, G = source$G, idx = source$idx, p = source$p,
    covariates = prepare_covariates(covariates, given),
    strata = prepare_strata(strata, n, opts$model),
    weights = prepare_weights(from_integer64(weights, "weights"), n),
    selected = if (is.null(subset)) rep(TRUE, n) else check_row_subset(subset, n)
  )
  if (!is.null(unchecked)) {
    warning(unchecked)
  }
  inputs
}

# The marker source (see marker_source()) with `p`, the number of marker columns given. A
# sparse Matrix is densified on the columns some set uses only, so its sets are resolved here
# (`idx`, positions among those columns); NULL otherwise.
read_markers <- function(markers, sets, selection, n) {
  if (!is_sparse_markers(markers)) {
    source <- marker_source(markers, n, selection$ind_row, selection$ind_col)
    return(list(G = source, idx = NULL, p = source$p))
  }
  if (!is.null(selection$ind_row) || !is.null(selection$ind_col)) {
    stop_arg("`ind.row` and `ind.col` are for file-backed markers (a bigstatsr FBM or a ",
             "bigsnpr bigSNP); subset a Matrix with markers[ind.row, ind.col] instead.")
  }
  markers <- prepare_sparse_markers(markers, n)
  p <- ncol(markers)
  idx <- prepare_sets(sets, colnames(markers), p)
  used <- sort(unique(unlist(idx, use.names = FALSE)))
  markers <- densify_columns(markers, used)
  coverage <- attr(idx, "coverage")
  idx <- lapply(idx, match, table = used)
  attr(idx, "coverage") <- coverage
  # The dense used columns, possibly none.
  G <- list(native = markers, names = colnames(markers), p = ncol(markers),
            n = nrow(markers), file = FALSE)
  list(G = G, idx = idx, p = p)
}

# The outcome, status, markers, covariates, strata and weights on the rows of the row map
# `rows` (see row_map()), in its order: the one place where rows are taken.
apply_row_map <- function(inputs, rows) {
  list(y = take_rows(inputs$response$y, rows$outcome),
       status = take_rows(inputs$response$status, rows$outcome),
       G = keep_marker_rows(inputs$G, rows$markers),
       covariates = take_rows(inputs$covariates, rows$covariates),
       strata = take_rows(inputs$strata, rows$outcome),
       weights = take_rows(inputs$weights, rows$outcome))
}

# `x` (a vector, a matrix or a data frame, or NULL) on the rows `rows`, untouched when they are
# all of its rows in order.
take_rows <- function(x, rows) {
  if (is.null(x)) {
    return(NULL)
  }
  if (length(dim(x)) == 2L) {
    return(if (identical(rows, seq_len(nrow(x)))) x else x[rows, , drop = FALSE])
  }
  if (identical(rows, seq_along(x))) x else x[rows]
}

# Refuses fewer than 2 observations, saying what left them: `dropped` rows with a missing value,
# of `aligned` matched by name (or given).
check_rows_left <- function(n, dropped, aligned) {
  if (n < 2L && dropped == 0L && n < aligned) {
    stop_arg("`subset` and `weights` of 0 leave ", n, " observation", if (n != 1L) "s",
             "; at least 2 are needed.")
  }
  if (n < 2L && dropped == 0L) {
    stop_arg("`outcome` has ", n, " observation", if (n != 1L) "s", "; at least 2 are needed.")
  }
  if (n < 2L) {
    stop_arg("Fewer than 2 observations are left after removing missing values.")
  }
}

# The designs and the null fit on the rows kept: `X` for the plain routines (see
# model_design()), the `design` of the fitted null model (NULL when nothing is adjusted for),
# `adjusted`, the `null` model (see fit_null()) and `y` (brought into range under gaussian).
fit_design <- function(data, opts) {
  model <- opts$model
  response <- list(y = data$y, status = data$status)
  n <- length(data$y)
  check_informative(response, model, opts$intercept)
  X <- model_design(data$covariates, model, opts$intercept, n)
  adjusted <- !is.null(data$covariates)
  design <- if (adjusted) {
    switch(model, gaussian = X, binomial = covariate_design(data$covariates, opts$intercept),
           cox = cox_design(data$covariates))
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
  y <- if (model == "gaussian") in_range(data$y, "outcome") else data$y
  X <- in_range(X, "covariates")
  design <- in_range(design, "covariates")
  strata <- strata_codes(data$strata)
  check_resampling(model, opts$resampling, adjusted, !is.null(strata), !is.null(data$weights))
  null <- if (!is.null(data$kinship)) {
    if (!is.null(data$weights) || !is.null(strata)) {
      stop_arg("`weights` and `strata` are not available with `kinship`.")
    }
    mixed_null(model, y, if (adjusted) design else mixed_intercept(opts$intercept, n),
               data$kinship)
  } else {
    fit_null(model, opts$variance, y, data$status, design, strata, adjusted, opts$intercept,
             data$weights, opts$ties %||% "breslow", opts$resampling)
  }
  list(y = y, X = X, design = design, adjusted = adjusted, null = null)
}

# The sets resolved to columns of the marker source `G` (or `idx`, resolved already for sparse
# markers), with their `size` and `coverage`, those outside min_size..max_size emptied, the
# values of the used columns checked (see check_marker_values()) and the columns without
# information left out (`informative`, see informative_sets()).
tested_sets <- function(sets, G, idx, fitted, opts) {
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
  absorbed <- constants_absorbed(opts$model, fitted$X, fitted$null, G$n)
  list(G = G, idx = idx, size = size, coverage = coverage,
       informative = informative_sets(idx, G, absorbed))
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
    # By position: a Surv object given other dimnames (list(ids, NULL)) keeps its columns there.
    raw <- unclass(outcome)
    time <- as.double(raw[, 1L])
    if (any(!is.finite(time) & !is.na(time))) {
      stop_arg("`outcome` holds infinite survival times.")
    }
    return(list(y = time, status = as.double(raw[, 2L])))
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

