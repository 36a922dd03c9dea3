# The relationship matrices of a mixed-model null: a `kinship` argument read, checked and
# matched to the analysed samples. A kinship is a dense symmetric matrix, a sparse symmetric
# matrix of the Matrix package (dsCMatrix, or a dgCMatrix that is symmetric), or a named list of
# them, one variance component each (a genetic relationship matrix and a household matrix, say).
#
# Matrix stays in Suggests and is reached through requireNamespace(): a sparse kinship is a
# Matrix object, so whoever gives one has Matrix installed (it is a recommended package that
# ships with R), while a dense kinship or none needs nothing of it; Imports would load it for
# every analysis.

# The components of `kinship` matched to the analysed samples: a list of components, each a list
# with `name`, `kind` ("dense" or "sparse") and `matrix` (n x n, its rows and columns in the order
# of `samples`; a dsCMatrix when sparse). A single dense component also carries `eigen`, its
# eigen-decomposition (values in decreasing order, negative rounding set to 0), which the
# positive semi-definite check computes and the fit's eigen route uses (unless `eigen` is FALSE,
# for a fit that takes the dense route, as the binomial does). `samples` are the names of the
# analysed samples in their order (NULL when they have none), `n` their number.
read_kinship <- function(kinship, samples, n, arg = "kinship", eigen = TRUE) {
  if (is.null(kinship)) {
    return(NULL)
  }
  parts <- kinship_parts(kinship, arg)
  dense_count <- sum(vapply(parts, function(part) !is_sparse_kinship(part$matrix), logical(1)))
  components <- lapply(parts, function(part) {
    read_kinship_component(part$matrix, part$label, part$name, samples, n,
                           decompose = eigen && dense_count == 1L && length(parts) == 1L)
  })
  names(components) <- vapply(parts, `[[`, character(1), "name")
  components
}

# `kinship` as a list of list(matrix, name, label), each checked to be a kinship matrix.
kinship_parts <- function(kinship, arg) {
  label <- paste0("`", arg, "`")
  if (is_kinship_matrix(kinship)) {
    return(list(list(matrix = kinship, name = arg, label = label)))
  }
  if (!is.list(kinship) || is.data.frame(kinship)) {
    stop_arg(label, " must be a symmetric numeric matrix, a sparse symmetric matrix of the ",
             "Matrix package (dsCMatrix or dgCMatrix), or a named list of them, not ",
             describe_type(kinship), ".")
  }
  if (length(kinship) == 0L) {
    stop_arg(label, " is an empty list; give at least one relationship matrix.")
  }
  given <- names(kinship)
  if (is.null(given) || anyNA(given) || !all(nzchar(given))) {
    stop_arg(label, " is a list of ", length(kinship), " matrices, but not every one is named; ",
             "name each (for example list(grm = K, household = H)): the variance components ",
             "are reported by these names.")
  }
  if (anyDuplicated(given)) {
    stop_arg(label, " has repeated names (", enumerate(unique(given[duplicated(given)])),
             "); each variance component needs a name of its own.")
  }
  lapply(seq_along(kinship), function(k) {
    part_label <- paste0("`", arg, "$", given[k], "`")
    if (!is_kinship_matrix(kinship[[k]])) {
      stop_arg(part_label, " must be a symmetric numeric matrix or a sparse symmetric matrix ",
               "of the Matrix package (dsCMatrix or dgCMatrix), not ",
               describe_type(kinship[[k]]), ".")
    }
    list(matrix = kinship[[k]], name = given[k], label = part_label)
  })
}

is_kinship_matrix <- function(x) {
  (is.matrix(x) && (is.double(x) || is.integer(x))) ||
    (isS4(x) && inherits(x, c("dsCMatrix", "dgCMatrix", "dsyMatrix", "dgeMatrix",
                              "dpoMatrix")))
}

is_sparse_kinship <- function(x) {
  isS4(x) && inherits(x, "sparseMatrix")
}

read_kinship_component <- function(K, label, name, samples, n, decompose) {
  sparse <- is_sparse_kinship(K)
  if (isS4(K)) {
    if (!requireNamespace("Matrix", quietly = TRUE)) {
      stop_arg(label, " is a Matrix object, but the Matrix package cannot be loaded.")
    }
    if (!sparse) {
      K <- as.matrix(K)
    }
  }
  dims <- dim(K)
  if (dims[1] != dims[2]) {
    stop_arg(label, " must be square (one row and one column per sample), but it is ",
             dims[1], " x ", dims[2], ".")
  }
  values <- if (sparse) K@x else K
  if (anyNA(values)) {
    stop_arg(label, " has ", sum(is.na(values)), " missing (NA) entr",
             if (sum(is.na(values)) > 1L) "ies" else "y", "; a relationship matrix must be ",
             "complete (set unknown relationships to 0).")
  }
  if (!all(is.finite(values))) {
    stop_arg(label, " has infinite entries; a relationship matrix must be finite.")
  }
  ids <- kinship_names(K, label)
  rows <- kinship_rows(ids, samples, nrow(K), n, label)
  if (!is.null(rows)) {
    K <- K[rows, rows, drop = FALSE]
  }
  check_kinship_symmetric(K, label, sparse)
  if (sparse) {
    K <- Matrix::forceSymmetric(K, uplo = "U")
    dimnames(K) <- list(NULL, NULL)
  } else {
    K <- (K + t(K)) / 2
    dimnames(K) <- NULL
    storage.mode(K) <- "double"
  }
  scale <- max(abs(if (sparse) K@x else K), 0)
  if (scale == 0) {
    stop_arg(label, " is zero for the analysed samples: it gives its variance component ",
             "nothing to be estimated from.")
  }
  out <- list(name = name, kind = if (sparse) "sparse" else "dense", matrix = K)
  if (sparse) {
    check_sparse_psd(K, label, samples)
  } else if (decompose) {
    out$eigen <- kinship_eigen(K, label)
  } else {
    check_dense_psd(K, label, samples)
  }
  out
}

# The sample names of a kinship's rows (its row names, or its column names where it has only
# those); row and column names that differ are an error.
kinship_names <- function(K, label) {
  row_ids <- rownames(K)
  col_ids <- colnames(K)
  if (!is.null(row_ids) && !is.null(col_ids) && !identical(row_ids, col_ids)) {
    stop_arg(label, " has row names that differ from its column names; a relationship ",
             "matrix names the same samples in the same order along both.")
  }
  as_sample_ids(row_ids %||% col_ids)
}

# The rows of the kinship, in the order of the analysed samples, or NULL to take them as given.
# Samples are matched by name as the markers are (match_samples()); every analysed sample needs a
# row, and rows of samples that are not analysed are left out.
kinship_rows <- function(ids, samples, size, n, label) {
  if (!is.null(ids) && !is.null(samples)) {
    missing <- samples[!samples %in% ids]
    if (length(missing) > 0L) {
      stop_arg(label, " has no row for ", length(missing), " of the ", length(samples),
               " analysed samples (", enumerate(missing, max = 3L), "); every analysed ",
               "sample needs a row, matched by the row names.")
    }
  }
  rows <- match_samples(list(kinship = ids, markers = samples),
                        c(kinship = label, markers = "the analysed samples"))
  if (is.list(rows) && !inherits(rows, "condition")) {
    return(rows$kinship)
  }
  if (size != n) {
    stop_arg(label, " is ", size, " x ", size, " but there are ", n, " analysed samples",
             if (is.null(ids)) "; without row names its rows must be the samples, in order" else
               ", and the samples have no names to match its row names by", ".")
  }
  if (inherits(rows, "condition")) {
    warning(rows)
  }
  NULL
}

check_kinship_symmetric <- function(K, label, sparse) {
  if (sparse && inherits(K, "symmetricMatrix")) {
    return(invisible())
  }
  gap <- if (sparse) {
    difference <- K - Matrix::t(K)
    if (length(difference@x) == 0L) 0 else max(abs(difference@x))
  } else {
    max(abs(K - t(K)))
  }
  scale <- max(abs(if (sparse) K@x else K), 0)
  if (gap > sqrt(.Machine$double.eps) * scale) {
    where <- if (sparse) {
      entry <- which.max(abs(difference@x))
      c(difference@i[entry] + 1L, findInterval(entry - 1L, difference@p))
    } else {
      which(abs(K - t(K)) == gap, arr.ind = TRUE)[1L, ]
    }
    where <- sort(unname(where))
    stop_arg(label, " is not symmetric: its entries [", where[[1]], ", ", where[[2]], "] and [",
             where[[2]], ", ", where[[1]], "] (in the order of the analysed samples) differ by ",
             signif(gap, 3), "; a relationship matrix is symmetric.")
  }
  invisible()
}

# Eigenvalues below this share of the largest (in absolute value) are taken for rounding.
kinship_psd_tolerance <- sqrt(.Machine$double.eps)

# The eigen-decomposition of a dense kinship, which must be positive semi-definite.
kinship_eigen <- function(K, label) {
  decomposition <- eigen(K, symmetric = TRUE)
  values <- decomposition$values
  limit <- kinship_psd_tolerance * max(abs(values))
  if (values[length(values)] < -limit) {
    stop_psd(label, values, limit)
  }
  decomposition$values <- pmax(values, 0)
  decomposition
}

stop_psd <- function(label, values, limit, where = "") {
  negative <- sum(values < -limit)
  stop_arg(label, " is not positive semi-definite: its most negative eigenvalue is ",
           signif(min(values), 4), ", beyond the -", signif(limit, 3), " that rounding ",
           "explains next to its largest, ", signif(max(abs(values)), 4), " (", negative,
           " eigenvalue", if (negative > 1L) "s", " below it)", where, "; a relationship ",
           "matrix is a covariance and has no negative eigenvalue.")
}

# A dense kinship is positive semi-definite when K + ridge I has a Cholesky factor, the ridge
# the rounding allowed (kinship_psd_tolerance times the largest entry). On failure the most
# negative eigenvalue is reported, and the row whose pivot failed.
check_dense_psd <- function(K, label, samples) {
  ridge <- kinship_psd_tolerance * max(abs(K))
  failed <- tryCatch({
    chol(K + diag(ridge, nrow(K)))
    NULL
  }, error = function(e) conditionMessage(e))
  if (!is.null(failed)) {
    row <- suppressWarnings(as.integer(sub(".*order ([0-9]+).*", "\\1", failed)))
    where <- if (is.na(row)) "" else paste0(
      "; its Cholesky factor fails at row ", row,
      if (!is.null(samples)) paste0(" (sample \"", samples[row], "\")"))
    stop_psd(label, eigen(K, symmetric = TRUE, only.values = TRUE)$values, ridge, where)
  }
  invisible()
}

# A sparse kinship is positive semi-definite when the LDL' factor of K + ridge I (CHOLMOD,
# simplicial, fill-reducing ordering) has no negative pivot: by Sylvester's law of inertia the
# factor has as many negative pivots as K + ridge I has negative eigenvalues. Nothing n x n is
# formed.
check_sparse_psd <- function(K, label, samples) {
  ridge <- kinship_psd_tolerance * max(abs(K@x))
  factor <- Matrix::Cholesky(K, perm = TRUE, LDL = TRUE, super = FALSE, Imult = ridge)
  pivots <- ldl_pivots(factor)
  if (any(!is.finite(pivots)) || min(pivots) < 0) {
    first <- which(!is.finite(pivots) | pivots < 0)[1L]
    row <- factor@perm[first] + 1L
    who <- if (!is.null(samples)) paste0(", sample \"", samples[row], "\"") else ""
    stop_arg(label, " is not positive semi-definite: its LDL' factor (with a ridge of ",
             signif(ridge, 3), ") has ", sum(!is.finite(pivots) | pivots < 0), " negative ",
             "pivot", if (sum(pivots < 0) > 1L) "s", ", the first ", signif(pivots[first], 4),
             " at row ", row, who, "; a relationship matrix is a covariance and has no ",
             "negative eigenvalue.")
  }
  invisible()
}

# The pivots D of a simplicial LDL' factor of CHOLMOD, which stores D on L's diagonal, the
# first entry of each column.
ldl_pivots <- function(factor) {
  factor@x[factor@p[-length(factor@p)] + 1L]
}
