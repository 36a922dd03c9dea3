# progressr's convention: a package signals progress through a progressor, and the user decides
# where it is shown, with progressr::with_progress() around a call or with progressr's global
# handlers. quorvin() creates a progressor whenever progress is not switched off and leaves the
# rest to progressr: with `progress` not given it only signals (shown inside with_progress() or
# with global handlers, dropped otherwise); `progress = TRUE` also opens a with_progress()
# context of its own, so that a bar shows in a plain call, unless progressr's global handlers
# already show it. progressr does not nest such contexts, so inside the user's own
# with_progress() `progress` is best left unset.

# How quorvin() reports progress: FALSE (not at all), NA (signals only) or TRUE (signals inside
# a with_progress() context of its own). `progress` is the checked argument, `given` whether
# the caller gave it, `steps` the replicates to report.
progress_mode <- function(progress, given, steps) {
  if (steps == 0L || (given && !progress)) {
    return(FALSE)
  }
  if (!requireNamespace("progressr", quietly = TRUE)) {
    if (given) {
      need_package("progressr", "progress = TRUE")
    }
    return(FALSE)
  }
  if (given && !progress_global()) TRUE else NA
}

# Whether progressr's global handlers are on (progressr::handlers(global = NA)).
progress_global <- function() {
  isTRUE(tryCatch(progressr::handlers(global = NA), error = function(e) FALSE))
}

# Runs `run(tick)` with progress reported as `mode` (from progress_mode()) says, over `steps`
# steps: tick(amount) advances it by `amount` steps. Every route of the replicates reports
# through here, in the calling session (from workers, finished tasks are reported as they
# come back).
with_progress_mode <- function(mode, steps, run) {
  if (isFALSE(mode)) {
    return(run(function(amount = 1) invisible(NULL)))
  }
  if (is.na(mode)) {
    # Signal only: the user's progressr handlers, if any, show it.
    bar <- progressr::progressor(steps = steps)
    return(run(function(amount = 1) bar(amount = amount)))
  }
  # progress = TRUE: a context of our own, so that the bar shows in a plain call too.
  progressr::with_progress({
    bar <- progressr::progressor(steps = steps)
    run(function(amount = 1) bar(amount = amount))
  }, enable = TRUE)
}
