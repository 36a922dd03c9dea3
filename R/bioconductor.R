# Objects that Bioconductor users hold, turned into what quorvin() takes: a GeneSetCollection
# (GSEABase) as sets, a SummarizedExperiment as markers (its first assay, features x samples,
# transposed) and as the data of a formula (its colData). The packages are suggested only: the
# objects are recognised by their class and read with the packages' own accessors, looked up
# when needed. The converters take the accessors as arguments so that they can be checked
# where those packages are not installed.

# An exported function of a package that is only suggested, or an error that names it.
bioc_function <- function(package, name, what) {
  if (!requireNamespace(package, quietly = TRUE)) {
    stop_arg(what, " needs the package ", package, " (from Bioconductor), which is not ",
             "installed.")
  }
  getExportedValue(package, name)
}

is_gene_set_collection <- function(x) {
  # inherits() follows the class hierarchy of S4 objects, subclasses included.
  isS4(x) && inherits(x, "GeneSetCollection")
}

is_experiment <- function(x) {
  isS4(x) && inherits(x, "SummarizedExperiment")
}

# A GeneSetCollection as a named list of gene identifiers, one element per gene set.
# (names() dispatches to the collection's own method, which gives the set names.)
sets_from_collection <- function(x, gene_ids = NULL) {
  gene_ids <- gene_ids %||%
    bioc_function("GSEABase", "geneIds", "`sets` of class GeneSetCollection")
  ids <- gene_ids(x)
  if (!is.list(ids)) {
    ids <- list(ids)
  }
  labels <- names(x)
  ids <- lapply(ids, as.character)
  names(ids) <- if (length(labels) == length(ids)) as.character(labels) else names(ids)
  if (length(ids) == 0L) {
    stop_arg("`sets` is an empty GeneSetCollection; give at least one gene set.")
  }
  ids
}

# The first assay of a SummarizedExperiment as samples x features (the samples named by its
# column names, the markers by its row names); a sparse assay stays a sparse Matrix.
markers_from_experiment <- function(x, assay = NULL, assay_names = NULL) {
  what <- "`markers` of class SummarizedExperiment"
  assay <- assay %||% bioc_function("SummarizedExperiment", "assay", what)
  assay_names <- assay_names %||% bioc_function("SummarizedExperiment", "assayNames", what)
  available <- assay_names(x)
  if (length(available) == 0L) {
    stop_arg("`markers` is a SummarizedExperiment without an assay.")
  }
  values <- assay(x, 1L)
  if (!is.matrix(values) && !is_sparse_markers(values)) {
    values <- as.matrix(values)
  }
  # Matrix's own t(): base::t() does not know the S4 classes of a sparse assay.
  out <- if (is_sparse_markers(values)) Matrix::t(values) else t(values)
  dimnames(out) <- list(colnames(x), rownames(x))
  if (length(available) > 1L) {
    message("`markers`: the first of the SummarizedExperiment's ", length(available),
            " assays, \"", available[1], "\", is used (its rows as markers, its columns as ",
            "samples); give t(assay(x, \"name\")) for another.")
  }
  out
}

# The colData of a SummarizedExperiment as a data frame whose row names are its samples.
data_from_experiment <- function(x, col_data = NULL, as_data_frame = NULL) {
  what <- "`data` of class SummarizedExperiment"
  col_data <- col_data %||% bioc_function("SummarizedExperiment", "colData", what)
  as_data_frame <- as_data_frame %||% bioc_function("BiocGenerics", "as.data.frame", what)
  frame <- as_data_frame(col_data(x), optional = TRUE)
  if (!is.null(colnames(x))) {
    rownames(frame) <- colnames(x)
  }
  frame
}
