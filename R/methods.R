# Methods for "quorvin" results.

model_label <- function(model) {
  switch(model, cox = "Cox", binomial = "Logistic", gaussian = "Linear", model)
}

# The p-value column the analysis leans on: resampling when there is any.
main_pvalue <- function(x) {
  if ("p_resampling" %in% names(x)) "p_resampling" else "p_value"
}

header_text <- function(x) {
  K <- nrow(x)
  tested <- sum(!is.na(x$rank) & x$rank > 0L)
  B <- attr(x, "B")
  events <- attr(x, "events")
  resampling <- attr(x, "resampling")
  replicates <- if (B > 0L) {
    kind <- if (resampling == "monte carlo") "Monte Carlo multiplier" else resampling
    adaptive <- attr(x, "adaptive")
    paste0(if (!is.null(adaptive)) "up to ", B, " ", kind, " replicates",
           if (!is.null(adaptive)) {
             paste0(" (adaptive: each set stops after ", adaptive$exceedances,
                    " exceedances; p_fwer over the ", adaptive$min_replicates,
                    " replicates all sets share)")
           },
           if (isTRUE(attr(x, "midp"))) " (mid-p)",
           # Every run draws its replicates chunk by chunk, each chunk on its own stream.
           if (!is.null(attr(x, "chunk_size"))) {
             paste0(" (streams of ", attr(x, "chunk_size"), " replicates)")
           })
  } else {
    "no resampling"
  }
  dropped <- attr(x, "dropped")
  run_sets <- attr(x, "run_sets")
  # A table filtered by rows (with `[` or dplyr's filter(), which keep the attributes) holds
  # fewer sets than the run it came from.
  part <- !is.null(run_sets) && run_sets != K
  paste0(
    "Quorvin set-based score test of ",
    if (part) paste0(run_sets, " sets, of which this table holds ", K) else
      paste0(K, " set", if (K != 1L) "s"),
    " (", tested, " tested) over ", attr(x, "p"), " markers; n = ", attr(x, "n"),
    if (!is.null(events)) paste0(" (", events, " events)"),
    if (!is.null(dropped) && dropped > 0L) paste0(", ", dropped, " dropped for missing values"),
    ". ", model_text(x), mixed_text(attr(x, "mixed")), ", ", attr(x, "variance"), " variance, ",
    replicates, ". p_value refers W to chi-square on rank df; p_adjusted is ",
    attr(x, "adjust"), " over ", main_pvalue(x), "."
  )
}

# The working model and what it adjusts for: "Cox model (Efron ties) adjusted for age, sex,
# with 3 strata and prior weights".
model_text <- function(x) {
  covariates <- attr(x, "covariates")
  strata <- attr(x, "strata")
  ties <- attr(x, "ties")
  with <- c(if (!is.null(strata)) paste(strata, "strata"),
            if (isTRUE(attr(x, "weighted"))) "prior weights")
  paste0(
    model_label(attr(x, "model")), " model",
    if (!is.null(ties)) paste0(" (", tools::toTitleCase(ties), " ties)"),
    if (length(covariates) > 0L) {
      paste0(" adjusted for ", enumerate(covariates, max = 8L, quote = FALSE))
    },
    if (length(with) > 0L) paste0(", with ", paste(with, collapse = " and "))
  )
}

# The mixed-model null of a run with a kinship: " under a mixed-model null (grm 0.61,
# dispersion 0.39, heritability 0.61; REML, 6 iterations, converged)", or "" without one.
mixed_text <- function(mixed) {
  if (is.null(mixed)) {
    return("")
  }
  paste0(" under a mixed-model null (", mixed_components_text(mixed),
         if (!is.null(mixed$heritability)) {
           paste0(", heritability ", signif(mixed$heritability, 3))
         },
         "; ", if (mixed$family == "gaussian") "REML" else "PQL", ", ", mixed$iterations,
         " iteration", if (mixed$iterations != 1L) "s", ", ",
         if (mixed$converged) "converged" else "NOT converged",
         if (length(mixed$notes) > 0L) {
           # The fit's notes as clauses: "; the variance component ... at its bound".
           clauses <- paste0(tolower(substring(mixed$notes, 1, 1)), substring(mixed$notes, 2))
           paste0("; ", paste(sub("\\.$", "", clauses), collapse = "; "))
         },
         ")")
}

# "grm 0.61, household 0.1, dispersion 0.39": the variance components by name.
mixed_components_text <- function(mixed) {
  values <- c(mixed$tau, if (mixed$family == "gaussian") c(dispersion = mixed$dispersion))
  paste(names(values), signif(values, 3), collapse = ", ")
}

# The call as printed: "Call:" and the call, broken between its arguments into lines of at
# most `width` characters where the arguments allow; nothing when there is no call.
call_lines <- function(call, width = 72L) {
  if (is.null(call)) {
    return(character(0))
  }
  if (!is.call(call)) {
    return(paste("Call:", paste(deparse(call), collapse = " ")))
  }
  args <- as.list(call)[-1]
  labels <- names(args) %||% rep("", length(args))
  pieces <- vapply(seq_along(args), function(k) {
    value <- paste(trimws(deparse(args[[k]], width.cutoff = 500L)), collapse = " ")
    if (nzchar(labels[k])) paste(labels[k], "=", value) else value
  }, character(1))
  pieces <- paste0(pieces, c(rep(",", max(length(pieces) - 1L, 0L)), ")"))
  head <- paste0("Call: ", paste(deparse(call[[1]]), collapse = ""), "(")
  if (length(pieces) == 0L) {
    return(paste0(head, ")"))
  }
  lines <- character(0)
  line <- paste0(head, pieces[1])
  for (piece in pieces[-1]) {
    if (nchar(line) + 1L + nchar(piece) > width) {
      lines <- c(lines, line)
      line <- paste0("  ", piece)
    } else {
      line <- paste(line, piece)
    }
  }
  c(lines, line)
}

# The call as one line of text, or NULL when there is none.
call_text <- function(x) {
  call <- attr(x, "call")
  if (is.null(call)) {
    return(NULL)
  }
  paste(trimws(deparse(call, width.cutoff = 500L)), collapse = " ")
}

format_table <- function(x, digits) {
  out <- as.data.frame(x)
  for (name in names(out)) {
    column <- out[[name]]
    if (is.double(column)) {
      out[[name]] <- if (startsWith(name, "p_")) {
        vapply(column, format.pval, character(1), digits = digits, na.form = "NA")
      } else {
        format(signif(column, digits), digits = digits)
      }
    }
  }
  out
}

# Which sets of `x` carry a calibration note (the column is "" for a tested set without one and
# NA for an untested set; older results have no column).
has_calibration_note <- function(x) {
  notes <- x$calibration
  if (is.null(notes)) {
    return(logical(nrow(x)))
  }
  !is.na(notes) & nzchar(notes)
}

# Rows of tested sets, most significant first; resampling p-values tie often (all sets beyond
# every replicate get 1 / (B + 1)), and the chi-square p-value breaks such ties.
ranked_sets <- function(x) {
  order(x[[main_pvalue(x)]], x$p_value, na.last = NA)
}

#' Print, summarise and convert quorvin results
#'
#' `print()` shows a one-paragraph description of the analysis (the model with its tie method,
#' covariates, strata and weights, the variance, the resampling and its replicates), the call,
#' and the sets with the smallest p-values (the `calibration` column only when a set shown has
#' a calibration note, and the number of the other sets with one below; the table itself always
#' has the column); `summary()` gives the same description and counts
#' the sets below common significance levels; `as.data.frame()` returns the plain table
#' without the attributes. Taking or reordering rows with `[` (as in
#' `fit[order(fit$p_value), ]` or `head(fit)`) keeps the class, the attributes and the
#' replicates of the rows taken; taking columns gives a plain data frame. A table that holds
#' fewer sets than its run (after `[` or dplyr's `filter()`) says so: "of 22 sets, of which
#' this table holds 3".
#'
#' @param x,object A result of [quorvin()].
#' @param top The number of sets to show, ordered by their main p-value (`p_resampling` when
#'   there is resampling, `p_value` otherwise), ties broken by `p_value`; `0` prints the
#'   description alone and `Inf` every tested set.
#' @param digits Significant digits of the numbers shown.
#' @param row.names,optional Ignored; for compatibility with [as.data.frame()].
#' @param ... Ignored.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `"summary.quorvin"`; `as.data.frame()` a data frame.
#' @examples
#' data(quorvin_example)
#' fit <- quorvin(quorvin_example$trait, quorvin_example$genotypes, quorvin_example$sets)
#' print(fit, top = 3)
#' summary(fit)
#' str(as.data.frame(fit))
#' @name quorvin-methods
NULL

#' @rdname quorvin-methods
#' @export
print.quorvin <- function(x, top = 10, digits = 3, ...) {
  if (is.null(attr(x, "model"))) {
    return(NextMethod())
  }
  if (!is.numeric(top) || length(top) != 1L || is.na(top) || top < 0) {
    stop_arg("`top` must be a single number of at least 0 (Inf shows every set).")
  }
  cat(strwrap(header_text(x)), sep = "\n")
  cat(call_lines(attr(x, "call")), sep = "\n")
  cat("\n")
  main <- main_pvalue(x)
  order_main <- ranked_sets(x)
  shown <- utils::head(order_main, min(top, length(order_main)))
  if (length(order_main) == 0L) {
    cat("No set could be tested.\n")
    return(invisible(x))
  }
  if (length(shown) == 0L) {
    cat(nrow(x), " set", if (nrow(x) != 1L) "s", " (none shown with top = ", top,
        "); as.data.frame() gives the full table.\n", sep = "")
    return(invisible(x))
  }
  cat("Top ", length(shown), " set", if (length(shown) != 1L) "s", " by ", main, ":\n",
      sep = "")
  table <- format_table(x[shown, , drop = FALSE], digits)
  rownames(table) <- NULL
  # An empty column would wrap every table onto a block of blank lines; the data frame keeps it.
  if (!any(has_calibration_note(x[shown, , drop = FALSE]))) {
    table$calibration <- NULL
  }
  print(table, right = TRUE, row.names = FALSE)
  rest <- nrow(x) - length(shown)
  untested <- sum(is.na(x[[main]]))
  noted <- sum(has_calibration_note(x)) - sum(has_calibration_note(x[shown, , drop = FALSE]))
  if (rest > 0L) {
    aside <- c(if (untested > 0L) paste0(untested, " not tested"),
               if (noted > 0L) paste0(noted, " with a calibration note"))
    cat("... and ", rest, " more set", if (rest != 1L) "s",
        if (length(aside) > 0L) paste0(" (", paste(aside, collapse = ", "), ")"),
        "; as.data.frame() gives the full table.\n", sep = "")
  }
  invisible(x)
}

#' @rdname quorvin-methods
#' @export
summary.quorvin <- function(object, ...) {
  main <- main_pvalue(object)
  p <- object[[main]]
  levels <- c(0.001, 0.01, 0.05)
  counts <- rbind(
    vapply(levels, function(a) sum(p <= a, na.rm = TRUE), integer(1)),
    vapply(levels, function(a) sum(object$p_adjusted <= a, na.rm = TRUE), integer(1))
  )
  dimnames(counts) <- list(c(main, "p_adjusted"), paste0("<= ", levels))
  if ("p_fwer" %in% names(object)) {
    counts <- rbind(counts, p_fwer = vapply(levels, function(a) {
      sum(object$p_fwer <= a, na.rm = TRUE)
    }, integer(1)))
  }
  tested <- !is.na(object$rank) & object$rank > 0L
  structure(
    list(
      header = header_text(object),
      call = attr(object, "call"),
      sets = nrow(object),
      tested = sum(tested),
      untested = object$set[!tested],
      size = summary(object$size[tested]),
      rank = summary(object$rank[tested]),
      counts = counts,
      best = if (any(tested)) object$set[ranked_sets(object)[1]],
      best_p = if (any(tested)) min(p, na.rm = TRUE),
      diagnostics = if ("d0" %in% names(object)) {
        vapply(paste0("d", 0:4), function(d) max(object[[d]], na.rm = TRUE), numeric(1))
      }
    ),
    class = "summary.quorvin"
  )
}

#' @rdname quorvin-methods
#' @export
print.summary.quorvin <- function(x, digits = 3, ...) {
  cat(strwrap(x$header), sep = "\n")
  cat(call_lines(x$call), sep = "\n")
  cat("\nSets tested: ", x$tested, " of ", x$sets, sep = "")
  if (length(x$untested) > 0L) {
    cat(" (not tested: ", enumerate(x$untested, max = 10L, quote = FALSE), ")", sep = "")
  }
  cat("\n")
  if (x$tested > 0L) {
    cat("Set size: ", paste(names(x$size), format(x$size, digits = digits), collapse = ", "),
        "\n", sep = "")
    cat("Rank:     ", paste(names(x$rank), format(x$rank, digits = digits), collapse = ", "),
        "\n", sep = "")
    cat("Smallest p-value: ", format.pval(x$best_p, digits = digits), " (", x$best, ")\n",
        sep = "")
  }
  cat("\nNumber of sets at or below each level:\n")
  print(x$counts)
  if (!is.null(x$diagnostics)) {
    cat("\nLargest pseudo-inverse diagnostics over the sets:\n")
    print(signif(x$diagnostics, digits))
  }
  invisible(x)
}

#' @rdname quorvin-methods
#' @export
as.data.frame.quorvin <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(unclass(x)[names(x)], stringsAsFactors = FALSE, check.names = FALSE)
}

# Rows taken or reordered keep the analysis and the replicates of the rows kept, so that plots
# find a set's replicates; a subset of the columns is a plain data frame.
#' @export
`[.quorvin` <- function(x, i, j, ..., drop = TRUE) {
  out <- NextMethod()
  if (!is.data.frame(out)) {
    return(out)
  }
  if (!identical(names(out), names(x)) || is.null(attr(x, "model"))) {
    class(out) <- setdiff(class(out), "quorvin")
    return(out)
  }
  rows <- seq_len(nrow(x))
  names(rows) <- row.names(x)
  # x[i] selects columns, as for any data frame; x[i, ] and x[i, j] select rows.
  if (!missing(i) && nargs() - !missing(drop) > 2L) {
    rows <- unname(rows[i])
  }
  keep <- setdiff(names(attributes(x)), c("names", "row.names", "class"))
  for (a in keep) {
    attr(out, a) <- attr(x, a)
  }
  replicates <- attr(x, "replicates")
  if (!is.null(replicates) && identical(rownames(replicates), x$set)) {
    attr(out, "replicates") <- replicates[rows, , drop = FALSE]
  }
  class(out) <- class(x)
  out
}

#' Plot quorvin results
#'
#' `type = "qq"` plots the sets' p-values against the uniform distribution on the
#' \eqn{-\log_{10}}{-log10} scale with a pointwise confidence band: under the null hypothesis the
#' \eqn{i}-th smallest of \eqn{K} p-values follows a Beta(\eqn{i}, \eqn{K - i + 1})
#' distribution, whose `level` quantile range forms the band. `type = "null"` shows one set's
#' replicate statistics as a histogram on the density scale, with the observed `W` as a
#' vertical line and the chi-square density on `rank` degrees of freedom over it.
#'
#' `type = "position"` draws \eqn{-\log_{10}}{-log10} p of every set at its chromosome and
#' position (Manhattan style): chromosomes side by side in their natural order (1 to 22, X, Y,
#' MT; a `"chr"` prefix is ignored, other labels follow alphabetically) in alternating colours,
#' the genome-wide line at 0.05 divided by the number of sets tested, and the `label` sets with
#' the smallest p-values named. A set's position comes from
#' * its name, when the sets come from [sets_from_windows()], which names them
#'   `"chromosome:start-end"` (or `"start-end"`): the window's midpoint (`positions = NULL`);
#' * a bigSNP object of bigsnpr (or its `map`, a data frame with columns `chromosome`,
#'   `marker.ID` and `physical.pos`) with the `sets` of the analysis: the midpoint of the
#'   positions of the set's markers on the map (named by `marker.ID`, or rows of the map by
#'   number);
#' * a data frame `positions` with columns `set`, `chromosome` and `position`.
#'
#' Sets with a p-value but no position (a pathway whose markers lie on several chromosomes,
#' a set missing from `positions`) are left out with a warning that names them.
#' `autoplot()` draws the same plot with ggplot2 (registered where ggplot2 is installed).
#'
#' @param x A result of [quorvin()].
#' @param type `"qq"`, `"null"` or `"position"`.
#' @param set For `type = "null"`: the set, by name or row number; by default the first set
#'   that `print()` shows (the smallest main p-value).
#' @param pvalue For `type = "qq"` and `"position"`: the p-value column to plot; by default
#'   `p_resampling` with resampling and `p_value` otherwise.
#' @param level The coverage of the pointwise band.
#' @param label For `type = "qq"` and `"position"`: the number of smallest p-values labelled
#'   with their set name.
#' @param positions For `type = "position"`: `NULL` (positions from the set names of
#'   [sets_from_windows()]), a bigSNP object or its map, or a data frame with columns `set`,
#'   `chromosome` and `position`.
#' @param sets For `type = "position"` with a bigSNP object or map: the sets of the analysis,
#'   as given to [quorvin()] (a named list of marker names or column numbers, or a data frame
#'   with columns `set` and `marker`).
#' @param ... Further graphical parameters for [plot()] or [hist()]; ignored by `autoplot()`.
#' @return `type = "qq"` and `"null"`: `x`, invisibly. `type = "position"`: invisibly, the data
#'   frame drawn, one row per set in the order of the axis, with columns `set`, `chromosome`
#'   (`NA` for windows of one unnamed sequence), `position`, `p`, `minus_log10_p`, `coordinate`
#'   (the place on the horizontal axis) and `labelled`, and the attributes `pvalue` (the column
#'   drawn), `tested` and `threshold` (the genome-wide line, `0.05 / tested`). `autoplot()`: a
#'   ggplot object of the same data.
#' @examples
#' data(quorvin_example)
#' ex <- quorvin_example
#' set.seed(2)
#' fit <- quorvin(ex$trait, ex$genotypes, ex$sets, covariates = ex$covariates,
#'                resampling = "monte carlo", replicates = 199)
#' plot(fit)
#' plot(fit, type = "null")
#'
#' # Sets by position: windows of neighbouring markers, placed by their names.
#' positions <- setNames(seq(1000, by = 2500, length.out = 200), colnames(ex$genotypes))
#' chromosome <- rep(c("1", "2", "X"), c(80, 70, 50))
#' windows <- sets_from_windows(positions, width = 25000, step = 12500, chromosome = chromosome)
#' window_fit <- quorvin(ex$trait, ex$genotypes, windows, covariates = ex$covariates)
#' drawn <- plot(window_fit, type = "position")
#' head(drawn)
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   print(ggplot2::autoplot(window_fit))
#' }
#' @export
plot.quorvin <- function(x, type = c("qq", "null", "position"), set = NULL, pvalue = NULL,
                         level = 0.95, label = 3, positions = NULL, sets = NULL, ...) {
  type <- resolve_choice(type, c("qq", "null", "position"), "type")
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    stop_arg("`level` must be a single number between 0 and 1.")
  }
  if (type == "position") {
    return(plot_position(x, positions, sets, pvalue, label, ...))
  }
  if (type == "qq") {
    plot_qq(x, pvalue, level, label, ...)
  } else {
    plot_null(x, set, ...)
  }
  invisible(x)
}

# The p-value column a plot draws: `pvalue`, or by default the main one.
pvalue_column <- function(x, pvalue) {
  if (is.null(pvalue)) {
    return(main_pvalue(x))
  }
  if (!is.character(pvalue) || length(pvalue) != 1L || !(pvalue %in% names(x)) ||
      !startsWith(pvalue, "p_")) {
    stop_arg("`pvalue` must name a p-value column of `x`: ",
             enumerate(grep("^p_", names(x), value = TRUE)), ".")
  }
  pvalue
}

plot_qq <- function(x, pvalue, level, label, ...) {
  pvalue <- pvalue_column(x, pvalue)
  p <- x[[pvalue]]
  keep <- !is.na(p)
  p <- p[keep]
  names_kept <- x$set[keep]
  K <- length(p)
  if (K == 0L) {
    stop_arg("`x` has no p-values to plot.")
  }
  ord <- order(p)
  observed <- -log10(pmax(p[ord], .Machine$double.xmin))
  expected <- -log10(stats::ppoints(K))
  i <- seq_len(K)
  alpha <- 1 - level
  lower <- -log10(stats::qbeta(1 - alpha / 2, i, K - i + 1))
  upper <- -log10(stats::qbeta(alpha / 2, i, K - i + 1))
  limit <- max(c(observed, expected, upper), na.rm = TRUE) * 1.05
  args <- list(...)
  defaults <- list(
    x = expected, y = observed, type = "n", xlim = c(0, max(expected) * 1.05),
    ylim = c(0, limit),
    xlab = expression(Expected ~ ~ -log[10](p)), ylab = expression(Observed ~ ~ -log[10](p)),
    main = paste0("Q-Q plot of ", pvalue, " (", K, " sets)")
  )
  do.call(graphics::plot, utils::modifyList(defaults, args))
  graphics::polygon(c(expected, rev(expected)), c(lower, rev(upper)), col = "grey88",
                    border = NA)
  graphics::abline(0, 1, col = "grey40", lty = 2)
  graphics::points(expected, observed, pch = 19, cex = 0.7, col = "navy")
  label <- min(as.integer(label), K)
  if (label > 0L) {
    graphics::text(expected[seq_len(label)], observed[seq_len(label)],
                   names_kept[ord][seq_len(label)], pos = 2, cex = 0.75)
  }
  graphics::legend("topleft", c("sets", paste0(round(100 * level), "% pointwise band")),
                   pch = c(19, 15), col = c("navy", "grey88"), bty = "n", cex = 0.85)
}

plot_null <- function(x, set, ...) {
  replicates <- attr(x, "replicates")
  if (is.null(replicates)) {
    stop_arg("`x` holds no replicates: run quorvin() with resampling and ",
             "keep_replicates = TRUE for type = \"null\".")
  }
  if (is.null(set)) {
    row <- ranked_sets(x)[1]
    if (is.na(row)) {
      stop_arg("`x` has no tested set to plot.")
    }
  } else if (is.character(set) && length(set) == 1L) {
    row <- match(set, x$set)
    if (is.na(row)) {
      stop_arg("`set` \"", set, "\" is not a set of `x`.")
    }
  } else if (is.numeric(set) && length(set) == 1L && set >= 1 && set <= nrow(x) &&
             set == round(set)) {
    row <- as.integer(set)
  } else {
    stop_arg("`set` must be one set name or row number of `x`.")
  }
  W <- x$W[row]
  rank <- x$rank[row]
  values <- replicates[replicate_row(x, replicates, row), ]
  if (is.na(W) || all(is.na(values))) {
    stop_arg("Set \"", x$set[row], "\" was not tested; there is nothing to plot.")
  }
  values <- values[is.finite(values)]
  range_x <- range(c(0, values, W * 1.04))
  args <- list(...)
  defaults <- list(
    x = values, breaks = 40, freq = FALSE, col = "grey85", border = "white",
    xlim = range_x, xlab = "W",
    main = paste0("Replicates of set ", x$set[row], " (B = ", length(values), ")")
  )
  do.call(graphics::hist, utils::modifyList(defaults, args))
  if (!is.na(rank) && rank > 0L) {
    grid <- seq(range_x[1], range_x[2], length.out = 401)
    grid <- grid[grid > 0]
    graphics::lines(grid, stats::dchisq(grid, df = rank), col = "navy", lwd = 2)
  }
  graphics::abline(v = W, col = "firebrick", lwd = 2)
  # Far out in the tail the observed line would cross a legend in the corner.
  graphics::legend(if (W > max(values)) "top" else "topright",
                   c("replicates", paste0("chi-square, ", rank, " df"),
                     paste0("observed W = ", format(signif(W, 3)))),
                   fill = c("grey85", NA, NA), border = c("white", NA, NA),
                   lty = c(NA, 1, 1), col = c(NA, "navy", "firebrick"), lwd = c(NA, 2, 2),
                   bty = "n", cex = 0.85)
}

# The row of the replicate matrix that belongs to row `row` of `x`. The matrix rows are named by
# set: after a row operation that copied the attributes unchanged (dplyr's filter() and
# arrange() do), positions no longer agree, and only the name identifies the set.
replicate_row <- function(x, replicates, row) {
  if (identical(rownames(replicates), x$set)) {
    return(row)
  }
  candidates <- which(rownames(replicates) == x$set[row])
  if (length(candidates) == 1L) {
    return(candidates)
  }
  if (length(candidates) == 0L) {
    stop_arg("`x` holds no replicates of set \"", x$set[row], "\".")
  }
  stop_arg("Set \"", x$set[row], "\" names more than one set of the analysis and the rows of ",
           "`x` were reordered, so its replicates cannot be told apart; plot the result of ",
           "quorvin() itself, by row number.")
}

#' Tidy, glance and count quorvin results
#'
#' Methods for the generics of the broom family (package generics, re-exported by broom):
#' `tidy()` gives one row per set with the statistic and p-values under the usual broom
#' column names, `glance()` one row describing the analysis, and `nobs()` the number of
#' observations used. They are registered when generics or broom is loaded; neither is needed
#' otherwise.
#'
#' @param x,object A result of [quorvin()].
#' @param ... Ignored.
#' @return `tidy()`: a data frame (a tibble when the tibble package is installed) with every
#'   column of the table, under broom's names: `set`, `size`, `statistic` (`W`), `df`
#'   (`rank`), `p.value`, `p.chisq` (`p_value`), then as the run has them `p.spa`,
#'   `p.spa.set`, `p.resampling`, `p.fwer`, `replicates.used`, `resolution`, `p.adjusted`,
#'   `d0` to `d4`, `coverage` and `calibration`. `p.value` is the p-value that print() ranks the sets by and `p_adjusted`
#'   adjusts: `p_resampling` with resampling, the chi-square `p_value` otherwise; its source is
#'   in the attribute `"p.value"` and in `glance()`. `glance()`: one row with `nobs`, `events`
#'   (Cox only, else `NA`), `markers`, `sets` (rows of the table), `tested`, `model`,
#'   `variance`, `resampling`, `replicates`, `adjust`, `ties` (Cox only), `covariates` (the
#'   design columns adjusted for, comma-separated, or `NA`), `strata` (their number, or `NA`),
#'   `weighted`, `adaptive`, `p.value` (the column `tidy()`'s `p.value` comes from),
#'   `sets.run` (the sets of the run, more than `sets` in a filtered table), `call`, and
#'   with a `kinship` `variance.components` (name and value of each, the dispersion
#'   last under `"gaussian"`), `heritability` (one matrix, else `NA`), `iterations` and
#'   `converged`.
#'   `nobs()`: an integer.
#' @examples
#' data(quorvin_example)
#' fit <- quorvin(quorvin_example$trait, quorvin_example$genotypes, quorvin_example$sets)
#' nobs(fit)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   head(generics::tidy(fit))
#'   generics::glance(fit)
#' }
#' @name quorvin-tidiers
NULL

#' @rdname quorvin-tidiers
#' @exportS3Method generics::tidy
tidy.quorvin <- function(x, ...) {
  table <- as.data.frame(x)
  renamed <- c(W = "statistic", rank = "df", p_value = "p.chisq", p_spa = "p.spa",
               p_spa_set = "p.spa.set", p_resampling = "p.resampling", p_fwer = "p.fwer", p_adjusted = "p.adjusted",
               replicates_used = "replicates.used")
  names(table) <- ifelse(names(table) %in% names(renamed), renamed[names(table)],
                         names(table))
  main <- main_pvalue(x)
  # p.value is the p-value that print() ranks by, right after the statistic and its df.
  at <- match("df", names(table))
  out <- data.frame(table[seq_len(at)], p.value = x[[main]], table[-seq_len(at)],
                    stringsAsFactors = FALSE, check.names = FALSE)
  out <- as_tibble_if_available(out)
  attr(out, "p.value") <- main
  out
}

#' @rdname quorvin-tidiers
#' @exportS3Method generics::glance
glance.quorvin <- function(x, ...) {
  events <- attr(x, "events")
  out <- data.frame(
    nobs = attr(x, "n"), events = if (is.null(events)) NA_integer_ else events,
    markers = attr(x, "p"), sets = nrow(x), tested = sum(!is.na(x$rank) & x$rank > 0L),
    model = attr(x, "model"), variance = attr(x, "variance"),
    resampling = attr(x, "resampling"), replicates = attr(x, "B"), adjust = attr(x, "adjust"),
    ties = attr(x, "ties") %||% NA_character_,
    covariates = if (length(attr(x, "covariates")) > 0L) {
      paste(attr(x, "covariates"), collapse = ", ")
    } else {
      NA_character_
    },
    strata = attr(x, "strata") %||% NA_integer_,
    weighted = isTRUE(attr(x, "weighted")), adaptive = !is.null(attr(x, "adaptive")),
    p.value = main_pvalue(x), sets.run = attr(x, "run_sets") %||% nrow(x),
    call = call_text(x) %||% NA_character_,
    stringsAsFactors = FALSE
  )
  mixed <- attr(x, "mixed")
  if (!is.null(mixed)) {
    out$variance.components <- mixed_components_text(mixed)
    out$heritability <- mixed$heritability %||% NA_real_
    out$iterations <- as.integer(mixed$iterations)
    out$converged <- mixed$converged
  }
  as_tibble_if_available(out)
}

#' @rdname quorvin-tidiers
#' @importFrom stats nobs
#' @export
nobs.quorvin <- function(object, ...) {
  attr(object, "n")
}

as_tibble_if_available <- function(x) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(x) else x
}
