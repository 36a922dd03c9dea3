# Thin wrapper over the native routine, argument for argument.
quorvin_rcpp <- function(outcome, status, markers, covariates, sets, replicate, model,
                         variance, resampling, diagnostics, tolerance) {
  .Call(quorvinRcpp, outcome, status, markers, covariates, sets, replicate, model,
        variance, resampling, diagnostics, tolerance)
}
