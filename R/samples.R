# Samples matched by name. The outcome (or the formula's data), the covariates and the markers
# each may name their samples; where all of them do, the rows are matched by those names and
# taken in the order of the markers' rows, so that a phenotype table sorted otherwise than the
# genotypes gives the table of a sorted one (permutations included). Where only some of them
# name their samples, the order cannot be checked, and a warning says so. The rows analysed,
# matched and then selected, are one row map (row_map()), the one owner of the rows.

# The sample names of an outcome, a covariate table or the markers, or NULL. Names that are all
# whole numbers are taken for row numbers (those of a data frame, kept when it is subset, and
# of model.matrix()), not names, unless `numbers` (then a data frame's automatic row names
# still are not names).
sample_names <- function(x, numbers = FALSE) {
  ids <- if (is.data.frame(x)) {
    if (.row_names_info(x) > 0L) rownames(x)
  } else if (inherits(x, "Surv")) {
    rownames(x) %||% attr(x, "inputAttributes")$time$names
  } else if (is.matrix(x) || (isS4(x) && length(dim(x)) == 2L)) {
    rownames(x)
  } else if (is.null(dim(x)) && (is.atomic(x) || is.factor(x))) {
    names(x)
  }
  as_sample_ids(ids, numbers)
}

as_sample_ids <- function(ids, numbers = FALSE) {
  if (is.null(ids) || (!numbers && all(grepl("^[0-9]+$", ids)))) NULL else as.character(ids)
}

# The row names of a formula's data (a model frame) as sample names, or NULL.
frame_row_names <- function(x) {
  if (.row_names_info(x) > 0L) rownames(x)
}

# The names of the rows of `markers` as stored: `samples` when given, else the row names, or a
# bigSNP's fam$sample.ID. NULL when there are none (or `samples` is FALSE); names that are all
# whole numbers count only with `numbers` (see sample_names()).
marker_sample_names <- function(markers, samples, numbers = FALSE) {
  stored <- marker_rows_stored(markers)
  if (isFALSE(samples)) {
    return(NULL)
  }
  if (!is.null(samples)) {
    if (!(is.character(samples) || is.numeric(samples) || is.factor(samples)) ||
        !is.null(dim(samples))) {
      stop_arg("`samples` must be a character vector of the sample names of the rows of ",
               "`markers`, or FALSE, not ", describe_type(samples), ".")
    }
    if (!is.na(stored) && length(samples) != stored) {
      stop_arg("`samples` has ", length(samples), " names but `markers` has ", stored,
               " rows; give one name per row as stored (before `ind.row`).")
    }
    return(as.character(samples))
  }
  if (inherits(markers, "bigSNP")) {
    ids <- markers$fam$sample.ID
    return(if (!is.null(ids) && length(ids) == stored) as_sample_ids(ids, numbers))
  }
  if (inherits(markers, "FBM")) {
    return(NULL)
  }
  sample_names(markers, numbers)
}

# The number of rows of `markers` as stored, NA for what is not markers (refused later).
marker_rows_stored <- function(markers) {
  if (inherits(markers, "bigSNP")) {
    return(marker_rows_stored(bigsnp_genotypes(markers)))
  }
  if (inherits(markers, "FBM")) {
    return(as.double(markers$nrow))
  }
  if (length(dim(markers)) == 2L) nrow(markers) else NA_real_
}

# Matches the samples of the inputs in `ids` (a named list: NULL where an input has no names;
# inputs that are not given are absent) by name. Returns NULL when the rows are used as given,
# a warning condition when they are used as given because some inputs have no names, or a list
# with, for every input, the positions of its rows in the order analysed (that of the markers'
# rows), for the samples that all of them hold. `labels` name the inputs in messages.
match_samples <- function(ids, labels = stats::setNames(paste0("`", names(ids), "`"),
                                                          names(ids))) {
  named <- !vapply(ids, is.null, logical(1))
  if (!any(named)) {
    return(NULL)
  }
  if (!all(named)) {
    given <- ids[named]
    same <- all(vapply(given, identical, logical(1), given[[1]]))
    if (!same) {
      stop_arg(enumerate_plain(labels[named]), " name their samples differently, but ",
               enumerate_plain(labels[!named]), if (sum(!named) > 1L) " have" else " has",
               " no sample names to match them by. Name ",
               if (sum(!named) > 1L) "them" else "it", " too, or put all in the same order.")
    }
    # Returned, not signalled: prepare_data() warns once the shapes are known to fit, so that
    # markers of the wrong shape get their own error alone.
    return(structure(class = c("quorvin_unchecked_samples", "warning", "condition"), list(
      message = paste0(
        enumerate_plain(labels[named]), if (sum(named) > 1L) " name" else " names",
        " the samples but ", enumerate_plain(labels[!named]),
        if (sum(!named) > 1L) " do" else " does", " not, so their order cannot be checked: ",
        "the rows are taken to be in the same order. Give ",
        if (sum(!named) > 1L) "them" else "it", " sample names to have the samples matched ",
        "by name, or samples = FALSE to take the rows in order without this check."),
      call = NULL)))
  }
  if (all(vapply(ids, identical, logical(1), ids$markers))) {
    return(NULL)
  }
  for (name in names(ids)) {
    bad <- is.na(ids[[name]]) | !nzchar(ids[[name]])
    if (any(bad)) {
      stop_arg(labels[[name]], " has ", sum(bad), " missing or empty sample name",
               if (sum(bad) > 1L) "s", "; samples are matched by name, so every one needs ",
               "a name.")
    }
    repeated <- unique(ids[[name]][duplicated(ids[[name]])])
    if (length(repeated) > 0L) {
      stop_arg(labels[[name]], " has repeated sample names (", enumerate(repeated, max = 5L),
               "); samples are matched by name, so each must be unique.")
    }
  }
  common <- ids$markers
  for (x in ids) {
    common <- common[common %in% x]
  }
  if (length(common) == 0L) {
    shown <- vapply(names(ids), function(name) {
      paste0(labels[[name]], " (", enumerate(utils::head(ids[[name]], 3L)),
             if (length(ids[[name]]) > 3L) ", ...", ")")
    }, character(1))
    stop_arg("No sample name is shared by ", enumerate_plain(shown), "; the samples are ",
             "matched by name. Check that they name the same samples the same way.")
  }
  rows <- lapply(ids, function(x) match(common, x))
  whole <- lengths(ids) == length(common)
  if (all(whole)) {
    reordered <- names(ids)[!vapply(rows, function(r) identical(r, seq_along(r)), logical(1))]
    note_samples("The samples were matched by name: ", enumerate_plain(labels[reordered]),
                 if (length(reordered) > 1L) " were" else " was",
                 " reordered to the order of the rows of `markers`.")
  } else {
    left <- vapply(names(ids)[!whole], function(name) {
      paste0(length(ids[[name]]) - length(common), " of ", length(ids[[name]]), " in ",
             labels[[name]])
    }, character(1))
    note_samples("The samples were matched by name: ", length(common), " are in ",
                 enumerate_plain(labels), " and are analysed, in the order of the rows of ",
                 "`markers`; left out: ", enumerate_plain(left), ".")
  }
  rows
}

note_samples <- function(...) {
  text <- paste0(..., "\n")
  message(structure(class = c("quorvin_samples", "message", "condition"),
                    list(message = text, call = NULL)))
}

# "a", "a and b", "a, b and c", without quotes.
enumerate_plain <- function(x) {
  x <- unname(x)
  if (length(x) <= 1L) {
    return(paste(x, collapse = ""))
  }
  paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}

# The rows of the outcome, the covariates and the markers that are analysed, matched by their
# sample names (see match_samples()), or NULL (or a warning to give) to use them as given. With a
# formula the outcome
# and the covariates come from the rows of its data, named by `selection$data_names`.
align_samples <- function(outcome, covariates, markers, selection) {
  if (isFALSE(selection$samples)) {
    return(NULL)
  }
  marker_ids <- marker_sample_names(markers, selection$samples)
  if (!is.null(marker_ids) && !is.null(selection$ind_row)) {
    marker_ids <- marker_ids[check_subset(selection$ind_row, length(marker_ids), "ind.row",
                                          "row")]
  }
  formula <- isTRUE(selection$formula)
  # Names that are whole numbers are matched only to the numbers given in `samples`.
  numbers <- !is.null(selection$samples)
  ids <- list(outcome = if (formula) as_sample_ids(selection$data_names, numbers) else
    sample_names(outcome, numbers))
  if (!is.null(covariates) && !formula) {
    ids["covariates"] <- list(sample_names(covariates, numbers))
  }
  ids["markers"] <- list(marker_ids)
  labels <- c(outcome = if (formula) "`data`" else "`outcome`", covariates = "`covariates`",
              markers = "`markers`")[names(ids)]
  rows <- match_samples(ids, labels)
  if (is.null(rows) && !numbers) {
    return(numbered_samples(outcome, covariates, markers, selection, labels))
  }
  if (is.list(rows) && !inherits(rows, "condition") && formula && !is.null(covariates)) {
    rows$covariates <- rows$outcome
  }
  rows
}

# Names that are all whole numbers are taken for row numbers (see sample_names()), so rows
# that two inputs name by the same numbers in different orders are used as given, unmatched.
# Returns a warning condition that says so, to be given as that of unchecked samples is, or
# NULL when no input's numbers are a reordering of the markers'.
numbered_samples <- function(outcome, covariates, markers, selection, labels) {
  numbers <- function(ids) if (!is.null(ids) && all(grepl("^[0-9]+$", ids))) ids
  marker_ids <- numbers(marker_sample_names(markers, selection$samples, numbers = TRUE))
  if (!is.null(marker_ids) && !is.null(selection$ind_row)) {
    marker_ids <- marker_ids[check_subset(selection$ind_row, length(marker_ids), "ind.row",
                                          "row")]
  }
  if (is.null(marker_ids) || anyDuplicated(marker_ids)) {
    return(NULL)
  }
  formula <- isTRUE(selection$formula)
  others <- list(
    outcome = numbers(if (formula) selection$data_names else sample_names(outcome, TRUE)),
    covariates = if (!formula) numbers(sample_names(covariates, TRUE))
  )
  moved <- vapply(others, function(ids) {
    length(ids) == length(marker_ids) && !identical(ids, marker_ids) &&
      setequal(ids, marker_ids) && !anyDuplicated(ids)
  }, logical(1))
  if (!any(moved)) {
    return(NULL)
  }
  first <- others[moved][[1]]
  structure(class = c("quorvin_numbered_samples", "warning", "condition"), list(
    message = paste0(
      enumerate_plain(labels[names(others)[moved]]), " and `markers` name the samples by ",
      "the same whole numbers in another order (", enumerate(utils::head(first, 3L)),
      ", ... against ", enumerate(utils::head(marker_ids, 3L)), ", ...). Whole numbers are ",
      "taken for row numbers, so the rows are used in the order given, not matched. Give ",
      "`samples` (the names of the rows of `markers`, e.g. samples = rownames(markers)) to ",
      "match them by name, or samples = FALSE to use the rows as given without this warning."),
    call = NULL))
}

# The row map of a call: for the outcome's rows (which its status, strata, weights and `subset`
# follow, as given), the covariates' rows and the markers' rows (as read, after `ind.row`), the
# positions analysed, in the order analysed. It is made once, from the sample alignment of
# `inputs$aligned` (the rows as given where it is NULL) and then the selections: `subset`, the
# observations with a missing value (dropped with one message, or refused under na.fail) and
# the weights of 0; apply_row_map() takes every input through it. The attributes `dropped` (the
# rows left out for a missing value) and `aligned` (the rows matched before any selection) are
# for the messages.
row_map <- function(inputs, opts) {
  n <- length(inputs$response$y)
  aligned <- inputs$aligned
  rows <- list(outcome = aligned$outcome %||% seq_len(n),
               covariates = aligned$covariates %||% aligned$outcome %||% seq_len(n),
               markers = aligned$markers %||% seq_len(inputs$G$n))
  y <- inputs$response$y[rows$outcome]
  status <- inputs$response$status[rows$outcome]
  weights <- inputs$weights[rows$outcome]
  if (length(y) > 0L && all(is.na(y))) {
    stop_arg("`outcome` holds only missing values; nothing to test.")
  }
  if (opts$model == "cox" && length(y) > 0L && all(is.na(status))) {
    stop_arg("`status` holds only missing values; nothing to test.")
  }
  incomplete <- is.na(y) | is.na(status)
  if (!is.null(inputs$covariates)) {
    incomplete <- incomplete | covariate_missing(inputs$covariates)[rows$covariates]
  }
  if (!is.null(inputs$strata)) {
    incomplete <- incomplete | is.na(inputs$strata[rows$outcome])
  }
  if (!is.null(weights)) {
    incomplete <- incomplete | is.na(weights)
  }
  selected <- inputs$selected[rows$outcome]
  incomplete <- incomplete & selected
  report_dropped(sum(incomplete), sum(selected), inputs, opts)
  # Prior weights of 0 leave their observations out of every sum, as they leave glm()'s.
  if (!is.null(weights)) {
    selected <- selected & (is.na(weights) | weights > 0)
  }
  keep <- !incomplete & selected
  structure(lapply(rows, function(r) r[keep]), dropped = sum(incomplete), aligned = length(y))
}

# The message (or, under na.fail, the error) for `dropped` of `selected` observations with a
# missing value, naming the inputs that can hold one.
report_dropped <- function(dropped, selected, inputs, opts) {
  if (dropped == 0L) {
    return(invisible())
  }
  what <- c("outcome", if (opts$model == "cox") "status", if (!is.null(inputs$covariates))
    "covariates", if (!is.null(inputs$strata)) "strata", if (!is.null(inputs$weights)) "weights")
  what <- if (length(what) > 1L) {
    paste(paste(what[-length(what)], collapse = ", "), "or", what[length(what)])
  } else {
    what
  }
  if (identical(opts$na_action, "fail")) {
    stop_arg(dropped, " of ", selected, " observations have a missing value in ", what,
             ", and `na.action` is na.fail.")
  }
  message("Dropped ", dropped, " of ", selected, " observations with a missing value in ",
          what, ".")
}
