#' Make sets from a long table
#'
#' Turns a table with one row per (set, marker) pair, as set-membership files and gene-set
#' databases give them, into the named list of sets that [quorvin()] takes.
#'
#' Rows with a missing set or marker are left out with one warning. A marker listed twice in
#' a set is kept once. Sets come in the order of their first row, markers in the order of
#' their rows. Factors are read as their labels; numbers stay numbers (column numbers of the
#' markers).
#'
#' `quorvin()` reads a data frame given as `sets` by the same rule when its columns are named
#' `set` and `marker`; call `sets_from_table()` for any other column names.
#'
#' @param table A data frame (or a matrix with column names) with one row per pair.
#' @param set,marker The columns holding the set names and the markers (column names or
#'   numbers of marker columns), by name or position.
#' @return A named list of vectors, one per set.
#' @seealso [sets_from_windows()] for sets of neighbouring positions, [read_gmt()] for GMT
#'   files.
#' @examples
#' table <- data.frame(gene = c("A", "A", "B", "B", "B"),
#'                     snp = c("rs1", "rs2", "rs2", "rs3", "rs4"))
#' sets_from_table(table, set = "gene", marker = "snp")
#' @export
sets_from_table <- function(table, set = 1L, marker = 2L) {
  if (is.matrix(table)) {
    table <- as.data.frame(table, stringsAsFactors = FALSE)
  }
  if (!is.data.frame(table)) {
    stop_arg("`table` must be a data frame, not ", describe_type(table), ".")
  }
  set_column <- table_column(table, set, "set")
  marker_column <- table_column(table, marker, "marker")
  if (identical(set_column, marker_column)) {
    stop_arg("`set` and `marker` name the same column of `table`.")
  }
  labels <- table[[set_column]]
  members <- table[[marker_column]]
  if (is.factor(labels)) labels <- as.character(labels)
  if (is.factor(members)) members <- as.character(members)
  if (!is.null(dim(labels)) || !is.atomic(labels)) {
    stop_arg("`set` must name a column of set names, not ", describe_type(labels), ".")
  }
  if (!(is.character(members) || is.numeric(members)) || !is.null(dim(members))) {
    stop_arg("`marker` must name a column of marker names or column numbers, not ",
             describe_type(members), ".")
  }
  missing_row <- is.na(labels) | is.na(members)
  if (is.character(labels)) missing_row <- missing_row | !nzchar(labels)
  if (any(missing_row)) {
    warn_arg("`table` has ", sum(missing_row), " row", if (sum(missing_row) > 1L) "s",
             " without a set or a marker; ", if (sum(missing_row) > 1L) "they are" else "it is",
             " left out.")
    labels <- labels[!missing_row]
    members <- members[!missing_row]
  }
  labels <- as.character(labels)
  sets <- split(members, factor(labels, levels = unique(labels)))
  lapply(sets, unique)
}

table_column <- function(table, which, name) {
  ok <- length(which) == 1L && !is.na(which) &&
    ((is.character(which) && which %in% names(table)) ||
       (is.numeric(which) && which == round(which) && which >= 1 && which <= ncol(table)))
  if (!ok) {
    stop_arg("`", name, "` must be one column name or number of `table` (",
             enumerate(names(table), max = 10L), ").")
  }
  if (is.character(which)) which else names(table)[which]
}

#' Make sets from genomic positions
#'
#' Cuts the markers into windows of neighbouring positions, such as 50 kb windows moved by
#' 25 kb along each chromosome, for a region-based analysis with [quorvin()].
#'
#' On each chromosome the first window starts at the smallest position and covers
#' `[start, start + width)`; the next starts `step` further on, until a window reaches the
#' largest position. Windows without a marker are left out, and so is a window whose markers
#' are all in the window before it (which happens only where markers are sparse). A set is
#' named `"chromosome:start-end"`, or `"start-end"` without chromosomes, with `end = start +
#' width - 1`.
#'
#' @param positions The markers' positions (numbers, `bit64::integer64` too), one per marker
#'   column. Names, when present, are used as the markers in the sets (the column names of
#'   `markers`); otherwise the sets hold column numbers, in the order of `positions`.
#' @param width The length of a window, in the unit of `positions`.
#' @param step The distance between the starts of consecutive windows; `width` (no overlap)
#'   by default.
#' @param chromosome `NULL` (one sequence), or one chromosome label per marker: windows never
#'   cross chromosomes.
#' @return A named list of sets, by chromosome (in order of first appearance) and position.
#' @seealso [sets_from_table()].
#' @examples
#' positions <- c(snp1 = 100, snp2 = 900, snp3 = 1500, snp4 = 4200, snp5 = 150)
#' sets_from_windows(positions, width = 1000, step = 500,
#'                   chromosome = c("1", "1", "1", "1", "2"))
#' @export
sets_from_windows <- function(positions, width, step = width, chromosome = NULL) {
  positions <- from_integer64(positions, "positions")
  if (!is.numeric(positions) || !is.null(dim(positions)) || length(positions) == 0L) {
    stop_arg("`positions` must be a non-empty numeric vector, not ", describe_type(positions),
             ".")
  }
  if (anyNA(positions) || any(!is.finite(positions))) {
    stop_arg("`positions` must not hold missing or infinite values.")
  }
  check_length <- function(x, name) {
    if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) || x <= 0) {
      stop_arg("`", name, "` must be a single positive number, not ",
               if (is.numeric(x) && length(x) == 1L) format(x) else describe_type(x), ".")
    }
    as.double(x)
  }
  width <- check_length(width, "width")
  step <- check_length(step, "step")
  if (!is.null(chromosome)) {
    if (is.factor(chromosome)) chromosome <- as.character(chromosome)
    if (!is.atomic(chromosome) || length(chromosome) != length(positions) ||
        anyNA(chromosome)) {
      stop_arg("`chromosome` must give one label (not missing) for each of the ",
               length(positions), " `positions`.")
    }
  }
  members <- if (is.null(names(positions))) seq_along(positions) else names(positions)
  groups <- if (is.null(chromosome)) list(seq_along(positions)) else
    split(seq_along(positions), factor(chromosome, levels = unique(chromosome)))
  out <- list()
  for (g in seq_along(groups)) {
    rows <- groups[[g]]
    rows <- rows[order(positions[rows])]
    at <- positions[rows]
    starts <- window_starts(at, width, step, label = names(groups)[g])
    # The first row at or after each start, and the last row before its end.
    first <- findInterval(starts, at, left.open = TRUE) + 1L
    last <- findInterval(starts + width, at, left.open = TRUE)
    # Ends never decrease, so a window adds a marker exactly when it ends later than the last
    # window kept before it.
    keep <- first <= last
    keep[keep] <- last[keep] > c(0L, cummax(last[keep]))[seq_len(sum(keep))]
    prefix <- if (is.null(chromosome)) "" else paste0(names(groups)[g], ":")
    label <- paste0(prefix, format_position(starts), "-", format_position(starts + width - 1))
    windows <- lapply(which(keep), function(w) members[rows[first[w]:last[w]]])
    names(windows) <- label[keep]
    out <- c(out, windows)
  }
  out
}

# The starts at[1] + k * step (k = 0, 1, ... up to the largest position) of the windows that can
# hold a marker: on a long chromosome with a small step most windows are empty, and listing
# them all could take more memory than the markers themselves. Each marker is covered by the
# windows k in (at - width - at[1]) / step .. (at - at[1]) / step, widened by one on each side
# against rounding; findInterval() then decides membership exactly.
window_starts <- function(at, width, step, label) {
  last_k <- floor((at[length(at)] - at[1]) / step)
  high <- pmin(floor((at - at[1]) / step) + 1, last_k)
  low <- pmax(floor((at - width - at[1]) / step), 0)
  if (sum(pmax(high - low + 1, 0)) > 1e7) {
    stop_arg("`width` and `step` give more than 10 million windows",
             if (!is.null(label)) paste0(" on chromosome \"", label, "\""),
             "; use a larger `step`.")
  }
  k <- sort(unique(unlist(lapply(seq_along(at), function(i) {
    if (high[i] >= low[i]) seq(low[i], high[i]) else numeric(0)
  }), use.names = FALSE)))
  at[1] + k * step
}

format_position <- function(x) {
  format(x, scientific = FALSE, trim = TRUE, drop0trailing = TRUE)
}
