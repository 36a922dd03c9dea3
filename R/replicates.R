# Runs the B resampling replicates, either as successive native calls in this session or as
# chunks of a fixed size handed to the future framework.
#
# Sequentially, the native routine continues the session's random-number stream, so a split
# into several calls (done only to let a progress bar advance) gives the same matrix as one call.
# Through future, every chunk gets its own reproducible stream (future.seed = TRUE); the chunks
# are cut by `chunk_size` alone, never by the number of workers, so that a seed gives the same
# matrix on any backend with any number of workers.

# The K x B replicate matrix (rows named by set, NA rows for sets without a column) and the
# generator state it started from; both NULL without resampling.
replicate_sets <- function(data, opts) {
  B <- opts$B
  if (B == 0L) {
    return(list(seed = NULL, matrix = NULL))
  }
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    stats::runif(1)
  }
  seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  testable <- lengths(data$sets) > 0L
  out <- matrix(NA_real_, length(data$sets), B, dimnames = list(names(data$sets), NULL))
  if (any(testable) && !is.null(data$null)) {
    native <- list(kind = data$null$kind, markers = data$G, sets = unname(data$sets[testable]),
                   null = data$null$pieces, variance = fit_variance(opts$variance),
                   resampling = opts$resampling, tolerance = opts$tolerance)
    out[testable, ] <- run_replicates(native, B, opts$parallel, opts$chunk_size,
                                      opts$progress, opts$threads)
  } else if (any(testable)) {
    outcome <- data$y
    if (opts$model == "gaussian" && opts$resampling == "permutation" && ncol(data$X) > 0L) {
      # Freedman-Lane: the native route permutes what it is given and takes the residuals of
      # the permuted values on the design, so handing it the null residuals permutes those.
      outcome <- qr.resid(qr(data$X), data$y)
    }
    native <- list(outcome = outcome, status = data$status, markers = data$G,
                   covariates = data$X, sets = unname(data$sets[testable]),
                   model = opts$model, variance = plain_variance(opts$model, opts$variance),
                   resampling = opts$resampling, tolerance = opts$tolerance)
    out[testable, ] <- run_replicates(native, B, opts$parallel, opts$chunk_size,
                                      opts$progress, opts$threads)
  }
  list(seed = seed, matrix = out)
}

run_replicates <- function(data, B, parallel, chunk_size, progress, threads) {
  if (parallel) {
    chunks <- chunk_lengths(B, chunk_size)
  } else if (progress) {
    # About 20 steps are enough for a bar; smaller calls would only repeat set-up work.
    chunks <- chunk_lengths(B, max(10L, ceiling(B / 20)))
  } else {
    chunks <- B
  }
  run <- function(tick) {
    if (parallel) {
      pieces <- future.apply::future_lapply(
        chunks, replicate_chunk, data = data, threads = threads, tick = tick,
        future.seed = TRUE, future.packages = "Quorvin"
      )
    } else {
      pieces <- lapply(chunks, replicate_chunk, data = data, threads = threads, tick = tick)
    }
    do.call(cbind, pieces)
  }
  if (!progress) {
    return(run(NULL))
  }
  # Asked for explicitly, the bar shows in scripts too (progressr would stay quiet there).
  progressr::with_progress({
    tick <- progressr::progressor(steps = length(chunks))
    run(tick)
  }, enable = TRUE)
}

chunk_lengths <- function(B, size) {
  size <- min(size, B)
  c(rep(size, B %/% size), if (B %% size > 0) B %% size)
}

replicate_chunk <- function(replicates, data, threads, tick) {
  out <- if (!is.null(data$kind)) {
    quorvin_adjusted_replicates(data$kind, data$markers, data$sets, data$null, data$variance,
                                data$resampling, data$tolerance, replicates, threads)
  } else {
    quorvin_replicates(data$outcome, data$status, data$markers, data$covariates, data$sets,
                       data$model, data$variance, data$resampling, data$tolerance, replicates,
                       threads)
  }
  if (!is.null(tick)) {
    tick()
  }
  out
}

need_package <- function(pkg, why) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop_arg("The package \"", pkg, "\" is needed for ", why, "; install it with ",
             "install.packages(\"", pkg, "\").")
  }
}
