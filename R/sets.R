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
