#' Quorvin: fast set-based score tests
#'
#' Quorvin tests sets of marker columns (genes, pathways, regions) for association with a
#' survival, binary or continuous outcome. Start with [quorvin()]; [read_gmt()] reads gene-set
#' files, and [quorvin_example] is a small simulated data set to try it on.
#'
#' @keywords internal
#' @useDynLib Quorvin, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
