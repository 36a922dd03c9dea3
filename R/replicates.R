# Runs the B resampling replicates as tasks (chunks of sets by chunks of replicates; see
# R/tasks.R), in this session or on future workers, every chunk of replicates from its own
# random-number stream (R/streams.R), so that a seed gives the same matrix in every mode.

# The K x B replicate matrix (rows named by set, NA rows for sets without a column) and the
# generator state it started from; both NULL without resampling. With `opts$adaptive` the
# replicates run in rounds (adaptive_replicates(), which needs the `observed` statistics) and
# the matrix holds only the replicates that all sets share.
replicate_sets <- function(data, opts, observed = NULL) {
  B <- opts$B
  if (B == 0L) {
    return(list(seed = NULL, matrix = NULL, checkpoint = NULL))
  }
  if (isTRUE(opts$adaptive)) {
    # An adaptive run keeps no checkpoint.
    return(c(adaptive_replicates(data, opts, observed), list(checkpoint = NULL)))
  }
  seed <- session_seed()
  testable <- lengths(data$sets) > 0L
  out <- matrix(NA_real_, length(data$sets), B, dimnames = list(names(data$sets), NULL))
  kept <- NULL
  if (any(testable)) {
    native <- native_arguments(data, opts, unname(data$sets[testable]))
    run <- run_task_grid(native, opts, seed, list(number = which(testable),
                                                  name = names(data$sets)[testable]))
    out[testable, ] <- run$matrix
    kept <- run$checkpoint
  }
  list(seed = seed, matrix = out, checkpoint = kept)
}

# The session's generator state, seeded first when it has none (as R does on a first draw).
session_seed <- function() {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    stats::runif(1)
  }
  get(".Random.seed", envir = globalenv(), inherits = FALSE)
}

# What the native replicate routines take for `sets`: at the fitted null model when there is
# one, otherwise the standard route's outcome, markers and covariates.
native_arguments <- function(data, opts, sets) {
  if (!is.null(data$null)) {
    return(list(kind = data$null$kind, markers = data$G, sets = sets, null = data$null$pieces,
                variance = fit_variance(opts$variance), resampling = opts$resampling,
                tolerance = opts$tolerance))
  }
  outcome <- data$y
  if (opts$model == "gaussian" && opts$resampling == "permutation" && ncol(data$X) > 0L) {
    # Freedman-Lane: the native route permutes what it is given and takes the residuals of
    # the permuted values on the design, so handing it the null residuals permutes those.
    outcome <- qr.resid(qr(data$X), data$y)
  }
  list(outcome = outcome, status = data$status, markers = data$G, covariates = data$X,
       sets = sets, model = opts$model, variance = plain_variance(opts$model, opts$variance),
       resampling = opts$resampling, tolerance = opts$tolerance)
}

chunk_lengths <- function(B, size) {
  size <- min(size, B)
  c(rep(size, B %/% size), if (B %% size > 0) B %% size)
}

# `count` successive replicates of the sets in `data$sets` (or of `sets`), from the native
# route that `data` describes: at a fitted null model when it carries one (`kind`), otherwise
# the standard one, under quorvin()'s rank rule. Every route of the package draws its
# replicates here. With `states`, `count` is a count per state and the value list(values,
# states), as quorvin_replicates() gives it.
native_replicates <- function(data, count, threads, sets = data$sets, states = NULL) {
  if (!is.null(data$kind)) {
    return(quorvin_adjusted_replicates(data$kind, data$markers, sets, data$null, data$variance,
                                       data$resampling, data$tolerance, count, threads,
                                       unit_free = TRUE, states = states))
  }
  quorvin_replicates(data$outcome, data$status, data$markers, data$covariates, sets,
                     data$model, data$variance, data$resampling, data$tolerance, count,
                     threads, unit_free = TRUE, states = states)
}

# ---- adaptive rounds ---------------------------------------------------------------------------
#
# A sequential rule in the style of Besag and Clifford (1991). Every set gets the first
# `min_replicates` replicates (B0); they are what all sets share, and the family-wise p-value
# rests on them. A set with `exceedances` (h) or more replicates at least as large as its
# observed W among those B0 stops there. Every other set continues, replicate by replicate,
# until its h-th exceedance (at replicate L, which stops it) or the maximum B.
#
# The replicates run in rounds: each round is one native call (or one set of futures) for the
# replicates b + 1 .. b + size, shared by all sets still running, with the marker matrix cut
# down to their columns (a replicate's draws depend on n only and its value on the set's own
# columns only, so replicate b of a set is the same value as in a fixed run of B replicates).
# A set's result depends on where its h-th exceedance falls, never on where a round ends: the
# rounds (their sizes double, within a memory budget) only decide how much is computed that is
# not needed. Under a seed the result is therefore that of the fixed run, read as the rule
# says, for any round sizes, threads, workers and chunk sizes that leave the replicates
# unchanged.
#
# The replicate sequence is cut into chunks of `chunk_size` exactly as in a fixed run, each chunk
# on its own random-number stream (R/streams.R), in this session as on workers. A round cuts its
# replicates at chunk ends; a chunk that a round ends inside continues, in the next round, from
# the generator state that its piece left. So replicate b is the same value as in a fixed run
# with the same seed and chunk size, in every mode.

# Cells (sets x replicates) of one round's replicate matrix, at most.
adaptive_budget <- 2^23

# list(seed, matrix = K x B0 shared replicates, used, strict, ties, stopped): per set the
# replicates used (L), the counts among them of replicates above W and tied with it (within
# the tie tolerance; the observed W is not counted), and whether the set stopped by the rule
# after its first B0 (its p-value is then h / L). NA for sets not tested.
adaptive_replicates <- function(data, opts, observed) {
  B <- opts$B
  B0 <- opts$min_replicates
  h <- opts$exceedances
  seed <- session_seed()
  K <- length(data$sets)
  testable <- lengths(data$sets) > 0L
  shared <- matrix(NA_real_, K, B0, dimnames = list(names(data$sets), NULL))
  used <- rep(NA_integer_, K)
  strict <- rep(NA_real_, K)
  ties <- rep(NA_real_, K)
  stopped <- rep(NA, K)
  tested <- observed$tested
  out <- list(seed = seed, matrix = shared, used = used, strict = strict, ties = ties,
              stopped = stopped, rounds = 0L)
  if (!any(testable)) {
    return(out)
  }
  source <- replicate_source(data, opts)
  on.exit(source$finish(), add = TRUE)
  W <- observed$W
  low <- W - tie_tolerance * abs(W)
  high <- W + tie_tolerance * abs(W)
  run <- function(tick) {
    # The first round: B0 replicates of every set that has a column, as a fixed run makes them.
    first <- source$next_block(which(testable), B0)
    shared[testable, ] <- first
    tick(B0)
    rounds <- 1L
    running <- which(tested)
    for (k in running) {
      x <- shared[k, ]
      strict[k] <- sum(x > high[k], na.rm = TRUE)
      ties[k] <- sum(x >= low[k] & x <= high[k], na.rm = TRUE)
    }
    used[running] <- B0
    stopped[running] <- FALSE
    running <- running[strict[running] + ties[running] < h]
    done <- B0
    size <- B0
    while (length(running) > 0L && done < B) {
      size <- min(B - done, 2 * size, max(1, floor(adaptive_budget / length(running))))
      block <- source$next_block(running, size)
      rounds <- rounds + 1L
      tick(size)
      finished <- logical(length(running))
      for (i in seq_along(running)) {
        k <- running[i]
        x <- block[i, ]
        above <- !is.na(x) & x > high[k]
        tied <- !is.na(x) & x >= low[k] & !above
        need <- h - strict[k] - ties[k]
        hits <- which(above | tied)
        if (length(hits) >= need) {
          L <- hits[need]
          strict[k] <- strict[k] + sum(above[seq_len(L)])
          ties[k] <- ties[k] + sum(tied[seq_len(L)])
          used[k] <- done + L
          stopped[k] <- TRUE
          finished[i] <- TRUE
        } else {
          strict[k] <- strict[k] + sum(above)
          ties[k] <- ties[k] + sum(tied)
          used[k] <- done + size
        }
      }
      running <- running[!finished]
      done <- done + size
    }
    list(seed = seed, matrix = shared, used = as.integer(used), strict = strict, ties = ties,
         stopped = stopped, rounds = rounds)
  }
  with_progress_mode(opts$progress, B, run)
}

# The successive replicates of a run as a source of blocks: next_block(rows, size) gives the
# `size` replicates that follow the ones given so far, for the sets `rows` of data$sets, as a
# length(rows) x size matrix; finish() removes what the run left for the workers. The streams
# are derived, and the session's generator moved on, when the source is made.
replicate_source <- function(data, opts) {
  native <- native_arguments(data, opts, list())
  work <- share_markers(native, opts, NULL)
  streams <- replicate_streams()
  round_opts <- utils::modifyList(opts, list(progress = FALSE))
  done <- 0
  list(
    next_block = function(rows, size) {
      # The native routines read only the columns of these sets: the values do not change (see
      # above), and no copy of the markers is made.
      piece <- work_on_sets(work, unname(data$sets[rows]))
      pieces <- stream_pieces(done, size, opts$chunk_size)
      grid <- data.frame(set_chunk = 1L, replicate_chunk = pieces$chunk, set_from = 1L,
                         set_to = length(rows), replicate_from = pieces$first,
                         replicate_to = pieces$first + pieces$count - 1)
      block <- matrix(NA_real_, length(rows), size)
      # A round reports its progress itself: its pieces may all run in one call.
      run_tasks(grid, rep(FALSE, nrow(grid)), lapply(pieces$chunk, streams$get), piece,
                round_opts, NULL, list(number = rows, name = names(data$sets)[rows]),
                function(amount) NULL, function(t, result) {
                  block[, grid$replicate_from[t]:grid$replicate_to[t] - done] <<- result$values
                  streams$set(grid$replicate_chunk[t], result$state)
                })
      done <<- done + size
      block
    },
    finish = function() work$remove()
  )
}

need_package <- function(pkg, why) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop_arg("The package \"", pkg, "\" is needed for ", why, "; install it with ",
             "install.packages(\"", pkg, "\").")
  }
}
