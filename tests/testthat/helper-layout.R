# The block and chunk sizes of the native loops, read from the package itself, so that a test
# meant to cross a boundary still crosses it when a constant changes.
native_layout <- function() {
  as.list(.Call("quorvinLayout", PACKAGE = "Quorvin"))
}

# Which route each set took, and the sizes the run chose, as the native code decided them
# (R/rcpp.R: quorvin_observe_routes, quorvin_replicate_routes; src/route_log.h names the routes):
# a test that aims at a route asserts it by name from here, so that it fails when a change of
# the rules sends its sets elsewhere. `d` holds the arguments by name (outcome, markers, sets,
# model, variance; status, covariates and tolerance have defaults).
route_arguments <- function(d) {
  n <- length(d$outcome)
  list(outcome = d$outcome, status = if (is.null(d$status)) rep(1, n) else d$status,
       markers = d$markers, covariates = if (is.null(d$covariates)) matrix(0, 0, 0) else
         d$covariates,
       sets = d$sets, model = d$model, variance = d$variance,
       tolerance = if (is.null(d$tolerance)) 1e-8 else d$tolerance)
}

observed_routes <- function(d, diagnostics = FALSE, threads = 1L) {
  a <- route_arguments(d)
  quorvin_observe_routes(a$outcome, a$status, a$markers, a$covariates, a$sets, a$model,
                         a$variance, a$tolerance, diagnostics, threads)
}

replicate_routes <- function(d, resampling, B, threads = 1L) {
  a <- route_arguments(d)
  quorvin_replicate_routes(a$outcome, a$status, a$markers, a$covariates, a$sets, a$model,
                           a$variance, resampling, a$tolerance, B, threads)
}
