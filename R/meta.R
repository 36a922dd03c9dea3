#' Meta-analysis of set tests from cohorts' score summaries
#'
#' Combines the score summaries that [quorvin_summaries()] wrote for several cohorts into one
#' set test per set: \eqn{W = s^\top V^+ s}{W = s' V+ s} with \eqn{s = \sum_c s_c}{s = sum_c
#' s_c} and \eqn{V = \sum_c V_c}{V = sum_c V_c} summed over the cohorts, without any
#' individual data.
#'
#' @section Combining:
#' Sets are matched by name and markers by identifier (the column names of the cohorts'
#' markers).
#' * A marker present in some cohorts only contributes where it is present: its score sums
#'   over those cohorts, and a variance entry between two markers sums over the cohorts that
#'   hold both.
#' * With alleles in the summaries, a marker's first cohort that gives them fixes its effect
#'   allele. A cohort whose effect and other alleles are swapped has its score and its
#'   variance row and column of that marker multiplied by -1 (compared without regard to
#'   case); a cohort whose allele pair differs is refused with an error naming the marker and
#'   the cohort. Alleles are compared only where both cohorts give them.
#' * Cohorts under different models (or, under Cox, different `ties`) are refused, naming
#'   the cohort. A set's definition is
#'   inconsistent when a cohort holds a marker (in any of its sets) but leaves it out of a set
#'   that another cohort's set of the same name holds: such a cohort is refused, naming it, the
#'   set and the marker. A cohort that lacks a marker altogether, or lacks a set altogether,
#'   is not inconsistent: it contributes to what it has.
#' * Under `"gaussian"` each cohort's variance carries its own dispersion \eqn{RSS_c /
#'   n_c}{RSS_c / n_c}; the combined variance replaces them by the pooled \eqn{\sum_c RSS_c /
#'   \sum_c n_c}{sum_c RSS_c / sum_c n_c}, which is what the pooled linear model with
#'   cohort-specific intercepts and covariates uses.
#'
#' The cohorts' tables are read whole (files are read with [utils::read.delim()]); each set's
#' combined \eqn{V} is formed and tested in turn. The calibration note of [quorvin()] applies
#' to the combined table as to the chi-square of the model-based variance of a pooled
#' analysis: each set's expected carriers come from its markers' carriers summed over the
#' cohorts that hold them and the summed numbers of cases or events, the message says which
#' notes apply, and the column `calibration` marks the sets each concerns. The note on skewed
#' residuals of the linear model needs the residuals and is not given.
#'
#' With the cohorts of one data set, the combined table is that of the pooled [quorvin()]
#' analysis with `variance = "model"` whose null model has cohort-specific intercepts and
#' covariates interacted with the cohort (gaussian, binomial), or the cohort as strata and
#' covariates interacted with the cohort (Cox, with the same `ties`), to rounding and to the
#' convergence of the null fits.
#'
#' @section Statistic and rank:
#' Columns whose combined variance is not positive are dropped. On the others \eqn{V} is
#' standardised to its correlation matrix \eqn{C = D^{-1/2} V D^{-1/2}}{C = D^-1/2 V D^-1/2}
#' and \eqn{s} to \eqn{t = D^{-1/2} s}{t = D^-1/2 s}; the eigenvalues of \eqn{C} above
#' `tolerance` times the largest are kept, their number is `rank` and \eqn{W = t^\top C^+
#' t}{W = t' C+ t}, as in [quorvin()] (whose column rule each cohort applied in
#' [quorvin_summaries()]). `p_value` is `pchisq(W, rank, lower.tail = FALSE)` and
#' `p_adjusted` is `p.adjust(p_value, adjust)` over the sets with a positive rank. The combined
#' table holds no resampling, saddlepoint or family-wise (`p_fwer`) p-value: see Limits in
#' [quorvin_summaries()].
#'
#' @param ... Summaries: objects of class `"quorvin_summaries"` or paths of directories
#'   written by [quorvin_summaries()], one per cohort. Their names (when given) name the
#'   cohorts; otherwise paths are named by themselves and objects `cohort 1`, `cohort 2`, ...
#' @param tolerance The relative eigenvalue cut-off, as in [quorvin()].
#' @param adjust The method of [stats::p.adjust()] for `p_adjusted`.
#' @return A data frame of class `c("quorvin_meta", "data.frame")`, one row per set (in the
#'   order the sets first appear among the cohorts), with `set`, `size` (the markers of the
#'   set over all cohorts), `W`, `rank`, `p_value`, `p_adjusted`, `coverage` (the share of the
#'   set's marker and cohort pairs, over the cohorts contributing, that are present),
#'   `cohorts` (the number of cohorts contributing to the set) and `calibration` (the
#'   calibration notes that concern the set, see Details). Its attributes: `model`, `n`
#'   (the observations over all cohorts), `cases` or `events`, `cohorts` (the cohorts' names),
#'   `tolerance` and `adjust`.
#' @seealso [quorvin_summaries()]; [tidy.quorvin_meta()] and [glance.quorvin_meta()].
#' @examples
#' data(quorvin_example)
#' cohort <- rep(1:3, length.out = length(quorvin_example$trait))
#' summaries <- lapply(1:3, function(k) {
#'   quorvin_summaries(quorvin_example$trait[cohort == k],
#'                     quorvin_example$genotypes[cohort == k, ],
#'                     quorvin_example$sets, model = "gaussian")
#' })
#' names(summaries) <- c("north", "south", "west")
#' combined <- do.call(quorvin_meta, summaries)
#' combined
#' @export
quorvin_meta <- function(..., tolerance = sqrt(.Machine$double.eps), adjust = "BH") {
  inputs <- list(...)
  if (length(inputs) == 0L) {
    stop_arg("`...` must hold the summaries of at least one cohort.")
  }
  tolerance <- check_tolerance(tolerance)
  adjust <- check_choice(adjust, stats::p.adjust.methods, "adjust")
  labels <- names(inputs) %||% rep("", length(inputs))
  cohorts <- lapply(seq_along(inputs), function(k) {
    input <- inputs[[k]]
    if (is.character(input) && length(input) == 1L && !is.na(input)) {
      if (!nzchar(labels[k])) labels[k] <<- input
      read_summaries(input)
    } else if (inherits(input, "quorvin_summaries")) {
      if (!nzchar(labels[k])) labels[k] <<- paste("cohort", k)
      input
    } else {
      stop_arg("Element ", k, " of `...` must be a \"quorvin_summaries\" object or the path ",
               "of a directory of summaries, not ", describe_type(input), ".")
    }
  })
  if (anyDuplicated(labels)) {
    stop_arg("The cohorts must have distinct names; repeated: ",
             enumerate(unique(labels[duplicated(labels)])), ".")
  }
  names(cohorts) <- labels
  model <- cohorts[[1L]]$header$model
  for (k in seq_along(cohorts)) {
    if (!identical(cohorts[[k]]$header$model, model)) {
      stop_arg("Cohort ", labels[k], " was summarised under model = \"",
               cohorts[[k]]$header$model, "\", cohort ", labels[1L], " under \"", model,
               "\": the cohorts must share the model.")
    }
  }
  ties <- cohorts[[1L]]$header$ties
  for (k in seq_along(cohorts)) {
    if (!identical(cohorts[[k]]$header$ties, ties)) {
      stop_arg("Cohort ", labels[k], " handled tied event times by the method \"",
               cohorts[[k]]$header$ties, "\", cohort ", labels[1L], " by \"", ties,
               "\": the cohorts must share `ties`.")
    }
  }
  signs <- allele_signs(cohorts)
  scale <- variance_scale(cohorts, model)
  # Per cohort and set, the columns of its two tables with the signs that align the markers
  # (matched once over each whole table, then split by set).
  pieces <- lapply(names(cohorts), function(label) {
    scores <- cohorts[[label]]$scores
    variance <- cohorts[[label]]$variance
    sign <- signs[[label]]
    sets <- unique(scores$set)
    by_set <- function(columns, set) {
      groups <- split(seq_along(set), factor(set, sets))
      lapply(groups, function(rows) lapply(columns, `[`, rows))
    }
    list(scores = by_set(list(marker = scores$marker, score = scores$score *
                                sign[match(scores$marker, names(sign))],
                              carriers = scores$carriers), scores$set),
         n = as.numeric(cohorts[[label]]$header$n),
         variance = by_set(list(marker_i = variance$marker_i, marker_j = variance$marker_j,
                                value = variance$value * scale[[label]] *
                                  sign[match(variance$marker_i, names(sign))] *
                                  sign[match(variance$marker_j, names(sign))]),
                           variance$set))
  })
  names(pieces) <- names(cohorts)
  check_set_definitions(cohorts)
  set_names <- unique(unlist(lapply(cohorts, function(cohort) cohort$scores$set)))
  rows <- lapply(set_names, function(set) {
    combine_set(set, pieces, tolerance)
  })
  result <- data.frame(set = set_names,
                       size = vapply(rows, `[[`, integer(1), "size"),
                       W = vapply(rows, `[[`, double(1), "W"),
                       rank = vapply(rows, `[[`, integer(1), "rank"),
                       stringsAsFactors = FALSE)
  tested <- result$rank > 0L
  result$p_value <- ifelse(tested, stats::pchisq(result$W, pmax(result$rank, 1L),
                                                 lower.tail = FALSE), NA_real_)
  result$p_adjusted <- NA_real_
  result$p_adjusted[tested] <- stats::p.adjust(result$p_value[tested], adjust)
  result$coverage <- vapply(rows, `[[`, double(1), "coverage")
  result$cohorts <- vapply(rows, `[[`, integer(1), "cohorts")
  total <- function(key) {
    values <- lapply(cohorts, function(cohort) cohort$header[[key]])
    if (any(vapply(values, is.null, logical(1)))) NULL else sum(unlist(values))
  }
  n <- total("n")
  result$calibration <- meta_calibration(model, n, total("cases"), total("events"), rows,
                                         tested)
  structure(result, class = c("quorvin_meta", "data.frame"), model = model, n = n,
            cases = total("cases"), events = total("events"), cohorts = labels,
            tolerance = tolerance, adjust = adjust)
}

# Reads a directory of summaries back into a "quorvin_summaries" object.
read_summaries <- function(path) {
  files <- file.path(path, c("header.txt", "scores.tsv.gz", "variance.tsv.gz"))
  if (!dir.exists(path) || !all(file.exists(files))) {
    stop_arg("`...`: ", path, " is not a directory of summaries (header.txt, scores.tsv.gz ",
             "and variance.tsv.gz written by quorvin_summaries()).")
  }
  lines <- readLines(files[1L], warn = FALSE)
  version <- sub("^# quorvin-summaries ", "", lines[1L])
  if (!grepl("^# quorvin-summaries ", lines[1L]) || version != "1") {
    stop_arg("`...`: ", files[1L], " is not the header of summaries of version 1 (its first ",
             "line is \"", lines[1L], "\").")
  }
  pairs <- lines[-1L][grepl("=", lines[-1L], fixed = TRUE)]
  keys <- sub("=.*$", "", pairs)
  values <- sub("^[^=]*=", "", pairs)
  header <- stats::setNames(as.list(values), keys)
  for (key in intersect(c("n", "cases", "events", "strata", "sets", "dispersion"), keys)) {
    header[[key]] <- as.numeric(header[[key]])
  }
  read <- function(file, classes) {
    utils::read.delim(gzfile(file), quote = "", na.strings = "NA", colClasses = classes,
                      comment.char = "")
  }
  scores <- read(files[2L], c("character", "character", "character", "character", "numeric",
                              "integer"))
  variance <- read(files[3L], c("character", "character", "character", "numeric"))
  structure(list(header = header, scores = scores, variance = variance),
            class = "quorvin_summaries")
}

# Per cohort, the sign (+1 or -1) of each of its markers that aligns its effect allele with
# the marker's first cohort that gives alleles.
allele_signs <- function(cohorts) {
  reference <- list(effect = character(0), other = character(0), cohort = character(0))
  known <- character(0)
  signs <- list()
  for (label in names(cohorts)) {
    scores <- cohorts[[label]]$scores
    first <- !duplicated(scores$marker)
    markers <- scores$marker[first]
    effect <- toupper(scores$effect[first])
    other <- toupper(scores$other[first])
    sign <- rep(1, length(markers))
    given <- !is.na(effect) & !is.na(other)
    at <- match(markers, known)
    compared <- given & !is.na(at)
    same <- compared & effect == reference$effect[at] & other == reference$other[at]
    swapped <- compared & effect == reference$other[at] & other == reference$effect[at]
    bad <- compared & !same & !swapped
    if (any(bad)) {
      j <- which(bad)[1L]
      stop_arg("Marker ", markers[j], " of cohort ", label, " has the alleles ", effect[j],
               "/", other[j], " (effect/other), cohort ", reference$cohort[at[j]], " ",
               reference$effect[at[j]], "/", reference$other[at[j]], ": they cannot be ",
               "aligned.")
    }
    sign[swapped] <- -1
    new <- given & is.na(at)
    known <- c(known, markers[new])
    reference$effect <- c(reference$effect, effect[new])
    reference$other <- c(reference$other, other[new])
    reference$cohort <- c(reference$cohort, rep(label, sum(new)))
    signs[[label]] <- stats::setNames(sign, markers)
  }
  signs
}

# The factor each cohort's variance is multiplied by: 1, but under the linear model the pooled
# dispersion over the cohort's own.
variance_scale <- function(cohorts, model) {
  scale <- stats::setNames(rep(1, length(cohorts)), names(cohorts))
  if (model != "gaussian") {
    return(scale)
  }
  dispersion <- vapply(cohorts, function(cohort) as.numeric(cohort$header$dispersion),
                       double(1))
  n <- vapply(cohorts, function(cohort) as.numeric(cohort$header$n), double(1))
  pooled <- sum(dispersion * n) / sum(n)
  ifelse(dispersion > 0, pooled / dispersion, 0)
}

# Refuses a cohort that holds a marker (in any of its sets) but leaves it out of a set whose
# namesake in another cohort holds it. One pass over all (set, marker) pairs.
check_set_definitions <- function(cohorts) {
  key <- function(set, marker) paste(set, marker, sep = "\r")
  pairs <- unique(do.call(rbind, lapply(names(cohorts), function(label) {
    data.frame(set = cohorts[[label]]$scores$set, marker = cohorts[[label]]$scores$marker,
               cohort = label, stringsAsFactors = FALSE)
  }))[c("set", "marker", "cohort")])
  first <- pairs[!duplicated(key(pairs$set, pairs$marker)), , drop = FALSE]
  for (label in names(cohorts)) {
    scores <- cohorts[[label]]$scores
    candidate <- first$set %in% scores$set & first$marker %in% scores$marker
    outside <- candidate & !(key(first$set, first$marker) %in% key(scores$set, scores$marker))
    if (any(outside)) {
      j <- which(outside)[1L]
      stop_arg("Cohort ", label, " defines set ", first$set[j], " differently: it holds marker ",
               first$marker[j], " but leaves it out of ", first$set[j], ", which cohort ",
               first$cohort[j], "'s set ", first$set[j], " holds.")
    }
  }
  invisible(NULL)
}

combine_set <- function(set, pieces, tolerance) {
  present <- vapply(pieces, function(piece) !is.null(piece$scores[[set]]) &&
                      length(piece$scores[[set]]$marker) > 0L, logical(1))
  labels <- names(pieces)[present]
  members <- lapply(pieces[present], function(piece) piece$scores[[set]]$marker)
  markers <- unique(unlist(members, use.names = FALSE))
  p <- length(markers)
  s <- numeric(p)
  V <- matrix(0, p, p)
  for (label in labels) {
    scores <- pieces[[label]]$scores[[set]]
    at <- match(scores$marker, markers)
    s[at] <- s[at] + scores$score
    entries <- pieces[[label]]$variance[[set]]
    i <- match(entries$marker_i, markers)
    j <- match(entries$marker_j, markers)
    value <- entries$value
    V[cbind(i, j)] <- V[cbind(i, j)] + value
    off <- i != j
    V[cbind(j, i)[off, , drop = FALSE]] <- V[cbind(j, i)[off, , drop = FALSE]] + value[off]
  }
  statistic <- summary_statistic(s, V, tolerance)
  # Each marker's carriers and observations summed over the cohorts that hold it.
  carriers <- numeric(p)
  observed <- numeric(p)
  for (label in labels) {
    scores <- pieces[[label]]$scores[[set]]
    at <- match(scores$marker, markers)
    carriers[at] <- carriers[at] + scores$carriers
    observed[at] <- observed[at] + pieces[[label]]$n
  }
  list(size = p, W = statistic$W, rank = statistic$rank,
       coverage = sum(lengths(members)) / (p * length(labels)),
       cohorts = length(labels), carriers = carriers, observed = observed)
}

# The calibration column of the combined table and its one message, as quorvin() gives them
# for the chi-square of the model-based variance (see calibration_notes()): each set's E is
# counted from its markers' carriers summed over the cohorts, and the outcome's shares from
# the summed cases (or events) and observations.
meta_calibration <- function(model, n, cases, events, rows, tested) {
  if (!any(tested)) {
    return(ifelse(tested, "", NA_character_))
  }
  share <- switch(model, binomial = min(cases, n - cases) / n, cox = events / n, 1)
  expected <- vapply(rows, function(row) {
    sparse <- !is.na(row$carriers) & row$carriers < sparse_share * row$observed
    if (any(sparse)) share * min(row$carriers[sparse]) else Inf
  }, double(1))
  # The rules read the outcome only through its shares and its length.
  count <- switch(model, binomial = cases, cox = events, 0)
  counts <- c(rep(1, count), rep(0, n - count))
  notes <- note_calibration(model, "model", "none", y = counts, status = counts,
                            markers = NULL, sets = lapply(rows[tested], function(row) {
                              seq_len(row$size)
                            }), rank = vapply(rows[tested], `[[`, integer(1), "rank"),
                            set_expected = expected[tested])
  calibration_column(notes, tested)
}

# W and its rank from a score vector and its variance, on the correlation scale.
summary_statistic <- function(s, V, tolerance) {
  d <- diag(V)
  keep <- d > 0
  if (!any(keep)) {
    return(list(W = 0, rank = 0L))
  }
  root <- sqrt(d[keep])
  t <- s[keep] / root
  C <- V[keep, keep, drop = FALSE] / outer(root, root)
  decomposition <- eigen(C, symmetric = TRUE)
  kept <- decomposition$values > tolerance * decomposition$values[1L]
  z <- crossprod(decomposition$vectors[, kept, drop = FALSE], t)
  list(W = sum(z^2 / decomposition$values[kept]), rank = sum(kept))
}

#' @rdname quorvin_meta
#' @param x A `"quorvin_meta"` table.
#' @param top The number of sets to print, smallest p-values first.
#' @param digits Significant digits.
#' @export
print.quorvin_meta <- function(x, top = 10, digits = 3, ...) {
  model <- attr(x, "model")
  count <- attr(x, "events") %||% attr(x, "cases")
  cat("Quorvin meta-analysis: ", length(attr(x, "cohorts")), " cohort",
      if (length(attr(x, "cohorts")) != 1L) "s", " (", paste(attr(x, "cohorts"),
                                                             collapse = ", "), "), ",
      model_label(model), " model, n = ", attr(x, "n"),
      if (!is.null(count)) paste0(", ", if (model == "cox") "events" else "cases", " = ", count),
      "\n", sep = "")
  tested <- sum(x$rank > 0L)
  cat(nrow(x), " set", if (nrow(x) != 1L) "s", ", ", tested, " tested; chi-square p-values ",
      "of the model-based variance, ", attr(x, "adjust"), " adjusted\n", sep = "")
  table <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  table <- table[order(table$p_value, na.last = TRUE), , drop = FALSE]
  shown <- utils::head(table, top)
  rownames(shown) <- NULL
  numeric_columns <- vapply(shown, is.double, logical(1))
  shown[numeric_columns] <- lapply(shown[numeric_columns], signif, digits = digits)
  print(shown)
  if (nrow(table) > top) {
    cat("... ", nrow(table) - top, " more set", if (nrow(table) - top != 1L) "s", "\n",
        sep = "")
  }
  invisible(x)
}

#' Tidy and glance a meta-analysis table
#'
#' `tidy()` gives the per-set table with the column names of broom (`statistic`, `df`,
#' `p.value`, `p.adjusted`); `glance()` a one-row summary of the meta-analysis.
#'
#' @param x A `"quorvin_meta"` table from [quorvin_meta()].
#' @param ... Not used.
#' @return A tibble when tibble is installed, otherwise a data frame. `glance()` has the
#'   columns `cohorts`, `nobs`, `cases`, `events`, `sets`, `tested` and `model`.
#' @examples
#' data(quorvin_example)
#' half <- rep(1:2, length.out = length(quorvin_example$trait))
#' combined <- quorvin_meta(
#'   a = quorvin_summaries(quorvin_example$trait[half == 1],
#'                         quorvin_example$genotypes[half == 1, ], quorvin_example$sets,
#'                         model = "gaussian"),
#'   b = quorvin_summaries(quorvin_example$trait[half == 2],
#'                         quorvin_example$genotypes[half == 2, ], quorvin_example$sets,
#'                         model = "gaussian"))
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(combined)
#'   generics::glance(combined)
#' }
#' @name quorvin_meta-tidiers
NULL

#' @rdname quorvin_meta-tidiers
#' @exportS3Method generics::tidy
tidy.quorvin_meta <- function(x, ...) {
  table <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  renamed <- c(W = "statistic", rank = "df", p_value = "p.value", p_adjusted = "p.adjusted")
  names(table) <- ifelse(names(table) %in% names(renamed), renamed[names(table)],
                         names(table))
  as_tibble_if_available(table)
}

#' @rdname quorvin_meta-tidiers
#' @exportS3Method generics::glance
glance.quorvin_meta <- function(x, ...) {
  out <- data.frame(cohorts = length(attr(x, "cohorts")), nobs = attr(x, "n") %||% NA_real_,
                    cases = attr(x, "cases") %||% NA_real_,
                    events = attr(x, "events") %||% NA_real_, sets = nrow(x),
                    tested = sum(x$rank > 0L), model = attr(x, "model"),
                    stringsAsFactors = FALSE)
  as_tibble_if_available(out)
}
