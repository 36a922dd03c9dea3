# Thin wrappers over the native routines, one per job (observed statistics, replicates,
# replicates in pieces), each of which takes the score model as one list and the job's options.
# They check nothing themselves: the native side converts and validates every argument.

# The score model as the native routines read it (src/model_factory.h): the plain models of
# quorvinRcpp ("gaussian", "binomial", "cox") of an outcome with its status and covariates, or
# a null model fitted in R (kind "linear" or "cox", `null` its pieces, see fit_null()).
plain_model <- function(model, outcome, status, covariates) {
  list(kind = "plain", model = model, outcome = outcome, status = status,
       covariates = covariates)
}

fitted_model <- function(kind, null) {
  list(kind = kind, null = null)
}

# The options of a job: quorvin()'s unit-free rank rule, the route log of the test hooks, and
# (observe job only) the pieces of the summaries with the row weights of their reference.
job_options <- function(unit_free = FALSE, routes = FALSE, pieces = FALSE, reference = NULL) {
  c(list(unit_free = unit_free, routes = routes),
    if (pieces) list(pieces = TRUE, reference = reference))
}

native_observe <- function(model, markers, sets, variance, tolerance, diagnostics, threads,
                           options) {
  .Call(quorvinObserve, model, markers, sets, variance, tolerance, diagnostics, threads,
        options)
}

native_replicate_job <- function(model, markers, sets, variance, resampling, tolerance,
                                 replicates, threads, options, states = NULL) {
  if (!is.null(states)) {
    return(.Call(quorvinReplicatePieces, model, markers, sets, variance, resampling, tolerance,
                 replicates, threads, states, options))
  }
  .Call(quorvinReplicates, model, markers, sets, variance, resampling, tolerance, replicates,
        threads, options)
}

# The observed statistics of all sets as a list of columns (W, rank, and d0..d4 with
# diagnostics): the values of quorvinRcpp(..., replicate = FALSE), without random draws, with
# the sets split over `threads` OpenMP threads (ignored when the package was built without
# OpenMP).
# With `unit_free`, under quorvin()'s rank rule instead (each column against its variance before
# the null model, the rank on the set's correlation scale), with a note for a set that has
# nothing left.
quorvin_observe <- function(outcome, status, markers, covariates, sets, model, variance,
                            tolerance, diagnostics, threads, unit_free = FALSE) {
  native_observe(plain_model(model, outcome, status, covariates), markers, sets, variance,
                 tolerance, diagnostics, threads, job_options(unit_free))
}

# A K x B matrix of replicate statistics: column b is the W column of the b-th of B successive
# quorvinRcpp(..., replicate = TRUE, resampling = resampling) calls from the current RNG state,
# which it advances exactly as those calls would. Results do not depend on `threads`.
# With `states` (a list of .Random.seed vectors of one generator kind) the replicates come in
# pieces, `replicates[j]` of them from `states[[j]]`, in one call that does the work shared by
# all replicates once: list(values = the K x sum(replicates) matrix, its columns those of one
# call per piece from that piece's state, states = the state each piece left). .Random.seed is
# then the last of those states; the caller puts its own back.
quorvin_replicates <- function(outcome, status, markers, covariates, sets, model, variance,
                               resampling, tolerance, replicates, threads, unit_free = FALSE,
                               states = NULL) {
  native_replicate_job(plain_model(model, outcome, status, covariates), markers, sets,
                       variance, resampling, tolerance, replicates, threads,
                       job_options(unit_free), states)
}

# Test hooks: the value of quorvin_observe() or quorvin_replicates() beside the route each set
# took and the sizes the run chose, as the native code decided them: list(value, routes), where
# routes holds per set `columns`, `variance` and `solve` (observed runs), `route`, `kept`,
# `pair_rows` and `pair_group` (replicate runs), NA where the run did not decide them, and per
# run `block_width`, `panel_columns`, `panel_tile`, `ahead` and `two_levels` (src/route_log.h).
quorvin_observe_routes <- function(outcome, status, markers, covariates, sets, model, variance,
                                   tolerance, diagnostics, threads) {
  native_observe(plain_model(model, outcome, status, covariates), markers, sets, variance,
                 tolerance, diagnostics, threads, job_options(routes = TRUE))
}

quorvin_replicate_routes <- function(outcome, status, markers, covariates, sets, model,
                                     variance, resampling, tolerance, replicates, threads) {
  native_replicate_job(plain_model(model, outcome, status, covariates), markers, sets,
                       variance, resampling, tolerance, replicates, threads,
                       job_options(routes = TRUE))
}

# The observed statistics of all sets at a null fit (kind "linear" or "cox", `null` its pieces,
# see fit_null()), as quorvin_observe() gives them.
quorvin_adjusted_observe <- function(kind, markers, sets, null, variance, tolerance,
                                     diagnostics, threads, unit_free = FALSE) {
  native_observe(fitted_model(kind, null), markers, sets, variance, tolerance, diagnostics,
                 threads, job_options(unit_free))
}

# Every set's score vector and model-based variance at a null fit, those the observe pass
# forms (see src/route_observe.h, PiecesRequest): the value of quorvin_adjusted_observe()
# (quorvinRcpp's rank rule) with `pieces` = list(score, variance, reference), flat vectors
# over the sets in their order: the score vectors; the lower triangles of the variances,
# column by column; and sum_i w_i g_ij^2 of each set's columns for the row weights w in
# `reference` (one for all rows, or one per row; NULL: none).
quorvin_observe_pieces <- function(kind, markers, sets, null, tolerance, threads,
                                   reference = NULL) {
  native_observe(fitted_model(kind, null), markers, sets, "model", tolerance, FALSE, threads,
                 job_options(pieces = TRUE, reference = reference))
}

# Test hook: quorvin_adjusted_observe(unit_free = TRUE) beside the route each set took, as
# quorvin_observe_routes() gives them.
quorvin_adjusted_observe_routes <- function(kind, markers, sets, null, variance, tolerance,
                                            diagnostics, threads) {
  native_observe(fitted_model(kind, null), markers, sets, variance, tolerance, diagnostics,
                 threads, job_options(unit_free = TRUE, routes = TRUE))
}

# The K x B replicate matrix at a null fit: resampling "monte carlo", "permutation" (residual
# permutations of a gaussian fit; (time, status) permutations of a Cox fit without covariates
# or strata) or "bootstrap" (a logistic fit: its refit taken to the first Newton step, or
# refitted per replicate where the fit has few observations per design column; "bootstrap
# first order" and "bootstrap refit" force one route). `states` as for quorvin_replicates().
quorvin_adjusted_replicates <- function(kind, markers, sets, null, variance, resampling,
                                        tolerance, replicates, threads, unit_free = FALSE,
                                        states = NULL) {
  native_replicate_job(fitted_model(kind, null), markers, sets, variance, resampling,
                       tolerance, replicates, threads, job_options(unit_free), states)
}

# Test hook: quorvin_adjusted_replicates(unit_free = TRUE) beside the route of every set and
# the sizes the run chose, as quorvin_replicate_routes() gives them.
quorvin_adjusted_replicate_routes <- function(kind, markers, sets, null, variance, resampling,
                                              tolerance, replicates, threads) {
  native_replicate_job(fitted_model(kind, null), markers, sets, variance, resampling,
                       tolerance, replicates, threads,
                       job_options(unit_free = TRUE, routes = TRUE))
}
