# The markers as the native routines read them. A numeric or integer matrix is read in place
# (integer genotypes are never copied to doubles), a file-backed matrix of the bigstatsr package
# (an FBM, or the FBM.code256 genotypes that bigsnpr makes from PLINK files) straight from its
# backing file. Observations left out and imputed values are applied as the columns are read,
# so no copy of the markers is ever made in R.

# A marker source: `native` is what the routines take (the matrix itself, or a list describing
# the file, the rows to read and the fill values), `names` the column names (or NULL), `p` the
# number of columns and `n` the number of rows read. `n` NA leaves the rows unchecked (the
# samples are then matched by name). `ind_row` and `ind_col` (file-backed markers only) are
# the rows and columns of the file that are read, in place, as bigstatsr's `ind.row` and
# `ind.col`: the markers are then the file's subset.
marker_source <- function(markers, n, ind_row = NULL, ind_col = NULL) {
  if (inherits(markers, "bigSNP")) {
    genotypes <- bigsnp_genotypes(markers)
    ids <- markers$map$marker.ID
    source <- marker_source(genotypes, n, ind_row, ind_col)
    if (!is.null(ids) && length(ids) == genotypes$ncol) {
      source$names <- as.character(if (is.null(ind_col)) ids else ids[ind_col])
    }
    return(source)
  }
  if (inherits(markers, "FBM")) {
    return(file_source(markers, n, ind_row, ind_col))
  }
  if (!is.null(ind_row) || !is.null(ind_col)) {
    stop_arg("`ind.row` and `ind.col` are for file-backed markers (a bigstatsr FBM or a ",
             "bigsnpr bigSNP); subset ", describe_type(markers), " with ",
             "markers[ind.row, ind.col] instead.")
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

# The genotypes of a bigSNP, an FBM, or an error that says how to get them.
bigsnp_genotypes <- function(markers) {
  genotypes <- markers$genotypes
  if (!inherits(genotypes, "FBM")) {
    stop_arg("`markers` is a bigSNP whose `genotypes` is ", describe_type(genotypes),
             ", not a file-backed FBM.code256; read it with bigsnpr::snp_attach() on the .rds ",
             "file that bigsnpr::snp_readBed() wrote, or give the genotypes themselves.")
  }
  genotypes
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
  if (!is.na(n) && nrow(markers) != n) {
    stop_arg("`markers` has ", nrow(markers), " rows but `outcome` has ", n,
             " observations.", transposed_hint(markers, n))
  }
}

file_source <- function(markers, n, ind_row = NULL, ind_col = NULL) {
  type <- names(markers$type)
  supported <- c("double", "float", "integer", "unsigned short", "unsigned char", "raw")
  if (!type %in% supported) {
    stop_arg("`markers` is a file-backed matrix of type \"", type, "\", which is not ",
             "supported (", enumerate(supported), ").")
  }
  path <- markers$backingfile
  if (!is.character(path) || length(path) != 1L || is.na(path) || !file.exists(path)) {
    stop_arg("`markers` has no backing file at ",
             if (is.character(path) && length(path) == 1L) paste0("\"", path, "\"") else
               describe_type(path), ".")
  }
  dims <- c(markers$nrow, markers$ncol)
  if (!is.numeric(dims) || length(dims) != 2L || anyNA(dims) || any(dims < 0) ||
      any(dims != round(dims))) {
    stop_arg("`markers` is a damaged file-backed matrix: its dimensions are not two whole ",
             "numbers.")
  }
  if (markers$ncol == 0L) {
    stop_arg("`markers` has no columns.")
  }
  # A file shorter than the matrix is refused here, with the sizes, before anything reads it
  # (a file that shrinks later, while it is read, is an error of the native reader).
  kind <- .Call(quorvinFileKind, path)
  if (!identical(kind, "file")) {
    stop_arg("`markers` has a backing file \"", path, "\" that is ",
             if (is.na(kind)) "not readable" else paste("a", kind), ", not a regular file.")
  }
  width <- c(double = 8, float = 4, integer = 4, "unsigned short" = 2, "unsigned char" = 1,
             raw = 1)[[type]]
  # In doubles: a genome-scale matrix holds more values than an integer can count.
  needed <- as.double(dims[1]) * as.double(dims[2]) * width
  size <- file.size(path)
  if (is.na(size) || size < needed) {
    stop_arg("`markers` has a backing file \"", path, "\" of ", format_bytes(size),
             ", but its ", dims[1], " x ", dims[2], " values of type \"", type, "\" need ",
             format_bytes(needed), ": the file is cut short or belongs to another matrix.")
  }
  rows <- check_subset(ind_row, markers$nrow, "ind.row", "row")
  cols <- check_subset(ind_col, markers$ncol, "ind.col", "column")
  n_read <- if (is.null(rows)) markers$nrow else length(rows)
  if (!is.na(n) && n_read != n) {
    stop_arg("`markers` has ", n_read, " rows", if (!is.null(rows)) " in `ind.row`",
             " but `outcome` has ", n, " observations.",
             if (is.null(rows)) transposed_hint(markers, n))
  }
  code <- if (inherits(markers, "FBM.code256")) as.double(markers$code256)
  native <- list(path = normalizePath(path), nrow = markers$nrow, ncol = markers$ncol,
                 type = type, code256 = code, rows = rows, cols = cols)
  list(native = native, names = NULL, p = if (is.null(cols)) markers$ncol else length(cols),
       n = n_read, file = TRUE)
}

# `ind.row` or `ind.col` as 1-based integers in 1..extent (repeats allowed, as in bigstatsr),
# or NULL for all of them.
check_subset <- function(index, extent, name, what) {
  if (is.null(index)) {
    return(NULL)
  }
  if (!is.numeric(index) || is.object(index) || !is.null(dim(index)) || length(index) == 0L ||
      anyNA(index) || any(index != round(index))) {
    stop_arg("`", name, "` must be a vector of ", what, " numbers of `markers` (1 to ",
             extent, "), not ", describe_type(index), if (anyNA(index)) " with missing values",
             ".")
  }
  if (any(index < 1 | index > extent)) {
    stop_arg("`", name, "` must hold ", what, " numbers from 1 to ", extent, " (the ", what,
             "s of `markers`); it holds ",
             enumerate(utils::head(unique(index[index < 1 | index > extent]), 5L),
                       quote = FALSE), ".")
  }
  as.integer(index)
}

# A hint for markers given as markers x samples where samples x markers was meant.
transposed_hint <- function(markers, n) {
  columns <- if (inherits(markers, "FBM")) markers$ncol else NCOL(markers)
  if (identical(as.double(columns), as.double(n))) {
    paste0(" It has ", n, " columns: if its rows are markers and its columns samples, give ",
           "t(markers) (one row per observation).")
  } else {
    ""
  }
}

# Only the rows `keep` (logical, or row numbers in the order to read them) are read from now on.
keep_marker_rows <- function(source, keep) {
  rows <- if (is.logical(keep)) which(keep) else as.integer(keep)
  if (identical(rows, seq_len(source$n))) {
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
  # Columns that hold one value over the rows used (after imputation), and columns with no
  # observed value at all, which the sets leave out (see informative_sets()).
  empty <- stats$missing == source$n
  source$constant <- columns[!empty & stats$low == stats$high]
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
  source$empty <- columns[empty]
  fill <- rep(NA_real_, source$p)
  # A column with nothing to impute from is read as zeros: it then adds nothing to any score,
  # wherever it is read.
  fill[bad] <- ifelse(empty[missing], 0, stats$mean[missing])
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

format_bytes <- function(bytes) {
  if (is.na(bytes)) "unknown size" else
    paste(format(bytes, big.mark = ",", scientific = FALSE, trim = TRUE), "bytes")
}
