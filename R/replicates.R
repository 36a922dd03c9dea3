# Runs the B resampling replicates, either as successive native calls in this session or as
# chunks of a fixed size handed to the future framework.
#
# Sequentially, the native routine continues the session's random-number stream, so a split
# into several calls (done only to let a progress bar advance) gives the same matrix as one call.
# Through future, every chunk gets its own reproducible stream (future.seed = TRUE); the chunks
# are cut by `chunk_size` alone, never by the number of workers, so that a seed gives the same
# matrix on any backend with any number of workers.

# The K x B replicate matrix (rows named by set, NA rows for sets without a column) and the
# generator state it started from; both NULL without resampling. With `opts$adaptive` the
# replicates run in rounds (adaptive_replicates(), which needs the `observed` statistics) and
# the matrix holds only the replicates that all sets share.
replicate_sets <- function(data, opts, observed = NULL) {
  B <- opts$B
  if (B == 0L) {
    return(list(seed = NULL, matrix = NULL))
  }
  if (isTRUE(opts$adaptive)) {
    return(adaptive_replicates(data, opts, observed))
  }
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    stats::runif(1)
  }
  seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  testable <- lengths(data$sets) > 0L
  out <- matrix(NA_real_, length(data$sets), B, dimnames = list(names(data$sets), NULL))
  if (any(testable)) {
    native <- native_arguments(data, opts, unname(data$sets[testable]))
    out[testable, ] <- if (opts$parallel || !is.null(opts$checkpoint)) {
      run_task_grid(native, opts, seed, list(number = which(testable),
                                             name = names(data$sets)[testable]))
    } else {
      run_replicates(native, B, opts$progress, opts$threads)
    }
  }
  list(seed = seed, matrix = out)
}

# The B replicates in this session, continuing its random-number stream; in about 20 native
# calls when a progress bar is to advance (the split gives the same matrix as one call).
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

run_replicates <- function(data, B, progress, threads) {
  chunks <- if (!isFALSE(progress)) chunk_lengths(B, max(10L, ceiling(B / 20))) else B
  run <- function(tick) {
    do.call(cbind, lapply(chunks, replicate_chunk, data = data, threads = threads, tick = tick))
  }
  if (isFALSE(progress)) {
    return(run(NULL))
  }
  if (is.na(progress)) {
    return(run(progressr::progressor(steps = length(chunks))))
  }
  # progress = TRUE: a context of our own, so that the bar shows in a plain call too.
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
  out <- native_replicates(data, replicates, threads)
  if (!is.null(tick)) {
    tick()
  }
  out
}

# `count` successive replicates of the sets in `data$sets` (or of `sets`), from the native
# route that `data` describes: at a fitted null model when it carries one (`kind`), otherwise
# the standard one, under quorvin()'s rank rule. Every route of the package draws its
# replicates here.
native_replicates <- function(data, count, threads, sets = data$sets) {
  if (!is.null(data$kind)) {
    return(quorvin_adjusted_replicates(data$kind, data$markers, sets, data$null, data$variance,
                                       data$resampling, data$tolerance, count, threads,
                                       unit_free = TRUE))
  }
  quorvin_replicates(data$outcome, data$status, data$markers, data$covariates, sets,
                     data$model, data$variance, data$resampling, data$tolerance, count,
                     threads, unit_free = TRUE)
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
# With parallel = TRUE the replicate sequence is cut into chunks of `chunk_size` exactly as in a
# fixed run: chunk c gets the c-th random-number stream that future.apply gives the c-th
# element of future_lapply(future.seed = TRUE). A round cuts its replicates at chunk ends; a
# chunk that a round ends inside continues, in the next round, from the generator state its
# future returned. So replicate b is the same value as in a fixed parallel run with the same
# seed and chunk size, for any number of workers.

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
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    stats::runif(1)
  }
  seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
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
    source$finish()
    list(seed = seed, matrix = shared, used = as.integer(used), strict = strict, ties = ties,
         stopped = stopped, rounds = rounds)
  }
  if (isFALSE(opts$progress)) {
    return(run(function(amount) NULL))
  }
  if (is.na(opts$progress)) {
    # Signal only: the user's progressr handlers, if any, show it.
    bar <- progressr::progressor(steps = B)
    return(run(function(amount) bar(amount = amount)))
  }
  progressr::with_progress({
    bar <- progressr::progressor(steps = B)
    run(function(amount) bar(amount = amount))
  }, enable = TRUE)
}

# The successive replicates of a run as a source of blocks: next_block(rows, size) gives the
# size x ... replicates that follow the ones given so far, for the sets `rows` of data$sets,
# as a length(rows) x size matrix; finish() restores what the parallel streams changed.
replicate_source <- function(data, opts) {
  native <- native_arguments(data, opts, list())
  subset <- function(rows) {
    # The native routines read only the columns of these sets: the values do not change (see
    # above), and no copy of the markers is made.
    piece <- native
    piece$sets <- unname(data$sets[rows])
    piece
  }
  if (!opts$parallel) {
    return(list(
      next_block = function(rows, size) {
        replicate_chunk(size, subset(rows), opts$threads, NULL)
      },
      finish = function() invisible(NULL)
    ))
  }
  streams <- chunk_streams()
  chunk <- opts$chunk_size
  done <- 0
  list(
    next_block = function(rows, size) {
      piece <- subset(rows)
      # The round cut at chunk ends: chunk c holds replicates (c - 1) * chunk + 1 .. c * chunk.
      first_end <- ceiling((done + 1) / chunk) * chunk
      ends <- c(if (first_end < done + size) seq(first_end, done + size - 1, by = chunk),
                done + size)
      starts <- c(done, ends[-length(ends)])
      chunks <- ceiling(ends / chunk)
      seeds <- lapply(chunks, streams$get)
      pieces <- future.apply::future_lapply(
        as.list(ends - starts), replicate_piece, data = piece, threads = opts$threads,
        future.seed = seeds, future.packages = "Quorvin"
      )
      for (i in seq_along(pieces)) {
        streams$set(chunks[i], pieces[[i]]$state)
      }
      done <<- done + size
      do.call(cbind, lapply(pieces, `[[`, "values"))
    },
    finish = function() streams$restore()
  )
}

# One piece of a parallel round, run in a future: `count` replicates from the stream the future
# was given, and the generator state they leave, from which the chunk's next piece goes on. A
# function of the namespace, so that a future carries the piece's data and nothing of the
# caller's (a closure would take the whole marker matrix along to every worker).
replicate_piece <- function(count, data, threads) {
  out <- native_replicates(data, count, threads)
  list(values = out, state = get(".Random.seed", envir = globalenv()))
}

# The random-number streams that future.apply's future_lapply(X, future.seed = TRUE) gives
# the elements of X, in order, from the session's generator: from the session's L'Ecuyer-CMRG
# state (or, under another generator, the state that switching to L'Ecuyer-CMRG makes), seed
# c is the first substream of the c-th stream. get(c) gives chunk c's state (its last saved
# one, once set(c, state) has stored it); restore() puts back the session's generator, which
# future_lapply leaves as it found it.
chunk_streams <- function() {
  original <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (length(original) == 7L && original[1] %% 10000L == 407L) {
    base <- original
  } else {
    RNGkind("L'Ecuyer-CMRG")
    base <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
    # The saved state holds the generator kinds too.
    assign(".Random.seed", original, envir = globalenv())
  }
  # An environment, so that storing the state of chunk c does not copy the others.
  states <- new.env(hash = TRUE, parent = emptyenv())
  key <- function(c) sprintf("%.0f", c)
  cursor <- base
  made <- 0L
  list(
    get = function(c) {
      while (made < c) {
        made <<- made + 1L
        assign(key(made), parallel::nextRNGSubStream(cursor), envir = states)
        cursor <<- parallel::nextRNGStream(cursor)
      }
      get(key(c), envir = states, inherits = FALSE)
    },
    set = function(c, state) {
      assign(key(c), state, envir = states)
    },
    restore = function() {
      assign(".Random.seed", original, envir = globalenv())
    }
  )
}

need_package <- function(pkg, why) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop_arg("The package \"", pkg, "\" is needed for ", why, "; install it with ",
             "install.packages(\"", pkg, "\").")
  }
}
