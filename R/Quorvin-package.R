#' @keywords internal
#' @useDynLib Quorvin, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
