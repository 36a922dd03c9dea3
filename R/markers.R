# The markers as the native routines read them. A numeric or integer matrix is read in place
# (integer genotypes are never copied to doubles), a file-backed matrix of the bigstatsr package
# (an FBM, or the FBM.code256 genotypes that bigsnpr makes from PLINK files) straight from its
# backing file. Observations left out and imputed values are applied as the columns are read,
# so no copy of the markers is ever made in R.

# A marker source: `native` is what the routines take (the matrix itself, or a list describing
# the file, the rows to read and the fill values), `names` the column names (or NULL), `p` the
# number of columns and `n` the number of rows read.
marker_source <- function(markers, n) {
  if (inherits(markers, "bigSNP")) {
    genotypes <- markers$genotypes
    ids <- markers$map$marker.ID
    source <- marker_source(genotypes, n)
    if (!is.null(ids) && length(ids) == source$p) {
      source$names <- as.character(ids)
    }
    return(source)
  }
  if (inherits(markers, "FBM")) {
    return(file_source(markers, n))
  }
  if (inherits(markers, "integer64")) {
    markers <- from_integer64(markers, "markers")
  }
  if (is.data.frame(markers)) {
    markers <- data_frame_markers(markers)
  } else if (!is.matrix(markers) || !(is.integer(markers) || is.double(markers))) {
    stop_arg("`markers` must be a numeric or integer matrix, a numeric data frame, a ",
             "Matrix or a file-backed matrix (bigstatsr FBM, bigsnpr bigSNP), not ",
             describe_type(markers), ".")
  }
  check_marker_shape(markers, n)
  list(native = markers, names = colnames(markers), p = ncol(markers), n = nrow(markers),
       file = FALSE)
}

data_frame_markers <- function(markers) {
  if (any(lengths(markers) != nrow(markers))) {
    stop_arg("`markers` is a damaged data frame: its columns are not all ", nrow(markers),
             " rows long.")
  }
  markers[] <- lapply(markers, from_integer64, name = "markers")
  numeric_col <- vapply(markers, function(col) {
    is.numeric(col) && !is.factor(col) && is.null(dim(col))
  }, logical(1))
  if (!all(numeric_col)) {
    stop_arg("`markers` must have numeric columns only; not numeric: ",
             enumerate(names(markers)[!numeric_col]), ".")
  }
  names_kept <- names(markers)
  out <- if (ncol(markers) > 0L) {
    matrix(unlist(markers, use.names = FALSE), nrow = nrow(markers))
  } else {
    matrix(0, nrow(markers), 0L)
  }
  colnames(out) <- names_kept
  out
}

# (A dim that its values do not fill is refused before, by check_dim_length().)
check_marker_shape <- function(markers, n) {
  if (ncol(markers) == 0L) {
    stop_arg("`markers` has no columns.")
  }
  if (nrow(markers) != n) {
    stop_arg("`markers` has ", nrow(markers), " rows but `outcome` has ", n,
             " observations.")
  }
}

file_source <- function(markers, n) {
  type <- names(markers$type)
  supported <- c("double", "float", "integer", "unsigned short", "unsigned char", "raw")
  if (!type %in% supported) {
    stop_arg("`markers` is a file-backed matrix of type \"", type, "\", which is not ",
             "supported (", enumerate(supported), ").")
  }
  path <- markers$backingfile
  if (!file.exists(path)) {
    stop_arg("`markers` has no backing file at \"", path, "\".")
  }
  if (markers$ncol == 0L) {
    stop_arg("`markers` has no columns.")
  }
  if (markers$nrow != n) {
    stop_arg("`markers` has ", markers$nrow, " rows but `outcome` has ", n, " observations.")
  }
  code <- if (inherits(markers, "FBM.code256")) as.double(markers$code256)
  native <- list(path = normalizePath(path), nrow = markers$nrow, ncol = markers$ncol,
                 type = type, code256 = code)
  list(native = native, names = NULL, p = markers$ncol, n = markers$nrow, file = TRUE)
}

# Only the rows `keep` (logical) are read from now on.
keep_marker_rows <- function(source, keep) {
  rows <- which(keep)
  if (length(rows) == source$n) {
    return(source)
  }
  source$native <- with_native(source$native, rows = rows)
  source$n <- length(rows)
  source
}

with_native <- function(native, ...) {
  if (!is.list(native)) {
    native <- list(matrix = native)
  }
  changes <- list(...)
  if (!is.null(native$rows) && !is.null(changes$rows)) {
    changes$rows <- native$rows[changes$rows]
  }
  native[names(changes)] <- changes
  native
}

# Per-column facts of the 1-based `columns` (see quorvinMarkerStats): missing and infinite
# counts, the mean, the smallest and largest value, and with `group` the counts of rows away
# from those values inside and outside the group.
marker_stats <- function(markers, columns, group = NULL, threads = 1L) {
  native <- if (is.list(markers) && !is.null(markers$native)) markers$native else markers
  .Call(quorvinMarkerStats, native, as.integer(columns),
        if (!is.null(group)) as.double(group), as.integer(threads))
}

# Refuses infinite values in the columns the sets use, and missing values unless they are to be
# imputed by their column means (over the rows used), which the routines then fill in as they
# read. The columns are read on as many threads as the statistics will be.
check_marker_values <- function(source, columns, impute, threads = 1L) {
  if (length(columns) == 0L) {
    return(source)
  }
  # With every row in the group the pass also counts each column's carriers, which the
  # calibration note reads (see fewest_carriers()) without a second pass.
  stats <- marker_stats(source, columns, rep(1, source$n), threads)
  labels <- function(j) if (is.null(source$names)) as.character(j) else source$names[j]
  bad <- columns[stats$infinite > 0L]
  if (length(bad) > 0L) {
    stop_arg("`markers` has infinite values in column", if (length(bad) > 1L) "s", " ",
             enumerate(labels(bad)), ".")
  }
  # Columns whose squares would overflow or underflow are read times a power of two.
  factors <- marker_factors(stats, columns, source$p)
  if (!is.null(factors)) {
    source$native <- with_native(source$native, scale = factors)
  }
  missing <- stats$missing > 0L
  if (!any(missing)) {
    source$carriers <- structure(list(columns = columns, stats = stats, n = source$n),
                                 class = "quorvin_carriers")
    return(source)
  }
  bad <- columns[missing]
  if (impute == "none") {
    stop_arg("`markers` has missing values in ", length(bad), " column",
             if (length(bad) > 1L) "s", ": ", enumerate(labels(bad), max = 10L),
             ". Remove them, or use impute = \"mean\" to replace them by column means.")
  }
  empty <- columns[stats$missing == source$n]
  if (length(empty) > 0L) {
    stop_arg("`markers` has no observed value in column", if (length(empty) > 1L) "s", " ",
             enumerate(labels(empty)), ", which cannot be imputed.")
  }
  fill <- rep(NA_real_, source$p)
  fill[bad] <- stats$mean[missing]
  source$native <- with_native(source$native, fill = fill)
  source
}

# The number of rows the native routines read from `native` (a matrix or a marker list).
native_rows <- function(native) {
  if (is.list(native) && !is.null(native$native)) {
    return(native$n)
  }
  if (!is.list(native)) {
    return(NROW(native))
  }
  if (!is.null(native$rows)) {
    return(length(native$rows))
  }
  if (!is.null(native$matrix)) NROW(native$matrix) else native$nrow
}

# The 1-based `columns` of the markers as a double matrix, read as the native routines read
# them (rows left out, missing values filled). Only for the few R-side steps that need values.
marker_columns <- function(native, columns) {
  .Call(quorvinMarkerColumns, native, as.integer(columns))
}
