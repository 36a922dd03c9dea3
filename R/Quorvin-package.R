#' Quorvin: fast set-based score tests
#'
#' Quorvin tests sets of marker columns (genes, pathways, regions) for association with a
#' survival, binary or continuous outcome. Start with [quorvin()] and `vignette("quorvin")`;
#' [read_gmt()] reads gene-set files, [sets_from_table()] and [sets_from_windows()] make sets
#' from long tables and genomic positions, [p_minp()] adjusts replicates run elsewhere, and
#' [quorvin_example] is a small simulated data set to try it on.
#'
#' @keywords internal
#' @useDynLib Quorvin, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
