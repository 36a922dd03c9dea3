# Thin wrappers over the batched native routines, argument for argument. They check nothing
# themselves: the native side converts and validates every argument.

# The observed statistics of all sets as a list of columns (W, rank, and d0..d4 with
# diagnostics): the values of quorvinRcpp(..., replicate = FALSE), without random draws, with
# the sets split over `threads` OpenMP threads (ignored when the package was built without
# OpenMP).
# With `unit_free`, under quorvin()'s rank rule instead (each column against its variance before
# the null model, the rank on the set's correlation scale), with a note for a set that has
# nothing left.
quorvin_observe <- function(outcome, status, markers, covariates, sets, model, variance,
                            tolerance, diagnostics, threads, unit_free = FALSE) {
  if (unit_free) {
    return(.Call(quorvinObserveUnitFree, outcome, status, markers, covariates, sets, model,
                 variance, tolerance, diagnostics, threads))
  }
  .Call(quorvinObserve, outcome, status, markers, covariates, sets, model, variance,
        tolerance, diagnostics, threads)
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
  if (!is.null(states)) {
    return(.Call(quorvinReplicatePieces, outcome, status, markers, covariates, sets, model,
                 variance, resampling, tolerance, replicates, threads, states, unit_free))
  }
  if (unit_free) {
    return(.Call(quorvinReplicatesUnitFree, outcome, status, markers, covariates, sets, model,
                 variance, resampling, tolerance, replicates, threads))
  }
  .Call(quorvinReplicates, outcome, status, markers, covariates, sets, model, variance,
        resampling, tolerance, replicates, threads)
}

# Test hooks: the value of quorvin_observe() or quorvin_replicates() beside the route each set
# took and the sizes the run chose, as the native code decided them: list(value, routes), where
# routes holds per set `columns`, `variance` and `solve` (observed runs), `route`, `kept`,
# `pair_rows` and `pair_group` (replicate runs), NA where the run did not decide them, and per
# run `block_width`, `panel_columns`, `panel_tile`, `ahead` and `two_levels` (src/route_log.h).
quorvin_observe_routes <- function(outcome, status, markers, covariates, sets, model, variance,
                                   tolerance, diagnostics, threads) {
  .Call(quorvinObserveRoutes, outcome, status, markers, covariates, sets, model, variance,
        tolerance, diagnostics, threads)
}

quorvin_replicate_routes <- function(outcome, status, markers, covariates, sets, model,
                                     variance, resampling, tolerance, replicates, threads) {
  .Call(quorvinReplicateRoutes, outcome, status, markers, covariates, sets, model, variance,
        resampling, tolerance, replicates, threads)
}

# The observed statistics of all sets at a null fit (kind "linear" or "cox", `null` its pieces,
# see fit_null()), as quorvin_observe() gives them.
quorvin_adjusted_observe <- function(kind, markers, sets, null, variance, tolerance,
                                     diagnostics, threads, unit_free = FALSE) {
  if (unit_free) {
    return(.Call(quorvinAdjustedObserveUnitFree, kind, markers, sets, null, variance, tolerance,
                 diagnostics, threads))
  }
  .Call(quorvinAdjustedObserve, kind, markers, sets, null, variance, tolerance, diagnostics,
        threads)
}

# Test hook: quorvin_adjusted_observe(unit_free = TRUE) beside the route each set took, as
# quorvin_observe_routes() gives them.
quorvin_adjusted_observe_routes <- function(kind, markers, sets, null, variance, tolerance,
                                            diagnostics, threads) {
  .Call(quorvinAdjustedObserveRoutes, kind, markers, sets, null, variance, tolerance,
        diagnostics, threads)
}

# The K x B replicate matrix at a null fit: resampling "monte carlo", "permutation" (residual
# permutations of a gaussian fit; (time, status) permutations of a Cox fit without covariates
# or strata) or "bootstrap" (a logistic fit: its refit taken to the first Newton step, or
# refitted per replicate where the fit has few observations per design column; "bootstrap
# first order" and "bootstrap refit" force one route). `states` as for quorvin_replicates().
quorvin_adjusted_replicates <- function(kind, markers, sets, null, variance, resampling,
                                        tolerance, replicates, threads, unit_free = FALSE,
                                        states = NULL) {
  if (!is.null(states)) {
    return(.Call(quorvinAdjustedReplicatePieces, kind, markers, sets, null, variance,
                 resampling, tolerance, replicates, threads, states, unit_free))
  }
  if (unit_free) {
    return(.Call(quorvinAdjustedReplicatesUnitFree, kind, markers, sets, null, variance,
                 resampling, tolerance, replicates, threads))
  }
  .Call(quorvinAdjustedReplicates, kind, markers, sets, null, variance, resampling, tolerance,
        replicates, threads)
}

# Test hook: quorvin_adjusted_replicates(unit_free = TRUE) beside the route of every set and
# the sizes the run chose, as quorvin_replicate_routes() gives them.
quorvin_adjusted_replicate_routes <- function(kind, markers, sets, null, variance, resampling,
                                              tolerance, replicates, threads) {
  .Call(quorvinAdjustedReplicateRoutes, kind, markers, sets, null, variance, resampling,
        tolerance, replicates, threads)
}
