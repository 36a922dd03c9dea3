# Replicates as a grid of tasks, each one a chunk of sets by a chunk of replicates, run on the
# future backend (parallel = TRUE) or in this session (with a checkpoint), and assembled into
# the K x B replicate matrix.
#
# Reproducibility. The native routine draws replicate b's permutation or multipliers from the
# random-number stream alone, whatever sets it is given, so every task of replicate chunk c
# starts from the same stream: the c-th of a sequence of parallel L'Ecuyer-CMRG streams derived
# from the state at the start, exactly as future.apply derives one stream per element with
# future.seed = TRUE (one stream per chunk of `chunk_size` replicates was the parallel route
# before the sets were split, and its results are kept). A result therefore depends on the
# seed, `replicates` and `chunk_size` only: not on the backend, the number of workers, the
# cutting of the sets, or how often the run was interrupted and resumed.
#
# Data sent to workers. The tasks are ordered by set chunk and dealt to the workers in
# contiguous groups, one future per worker, so that the markers travel once per worker and not
# once per task. They travel whole: cutting dense markers to the columns of a group's sets
# would change the native arithmetic at the level of rounding (its blocks follow the matrix
# layout), and a replicate must come out bit for bit the same wherever its set runs. An object
# that is cheap to send, such as a file-backed matrix that a worker re-attaches from its
# backing file, costs nothing either way.
#
# Failures. A worker catches the error of a task and goes on with its other tasks; a group
# whose worker died (a FutureError) loses the tasks it had not yet handed back or written to
# the checkpoint. All unfinished tasks are run once more; a task that fails again stops the
# run with an error naming it.

# The tasks for `n_sets` sets and B replicates, ordered by set chunk: one row per task with the
# chunk numbers and the ranges of sets (positions among the sets run) and of replicates.
task_grid <- function(n_sets, B, set_chunk_size, chunk_size) {
  set_ends <- as.integer(cumsum(chunk_lengths(n_sets, if (is.null(set_chunk_size)) n_sets else
    set_chunk_size)))
  replicate_ends <- as.integer(cumsum(chunk_lengths(B, chunk_size)))
  grid <- expand.grid(replicate_chunk = seq_along(replicate_ends),
                      set_chunk = seq_along(set_ends))
  data.frame(
    set_chunk = grid$set_chunk, replicate_chunk = grid$replicate_chunk,
    set_from = c(1L, set_ends + 1L)[grid$set_chunk], set_to = set_ends[grid$set_chunk],
    replicate_from = c(1L, replicate_ends + 1L)[grid$replicate_chunk],
    replicate_to = replicate_ends[grid$replicate_chunk]
  )
}

# One random-number state per replicate chunk, derived from the current state as
# future.apply::future_lapply(future.seed = TRUE) derives them (the same sequence of
# L'Ecuyer-CMRG streams, one substream step into each), and with the same effect on the
# session's own stream: it moves on by two one-draw samples, as it does there.
replicate_streams <- function(count) {
  env <- globalenv()
  if (!exists(".Random.seed", envir = env, inherits = FALSE)) {
    stats::runif(1)
  }
  session <- get(".Random.seed", envir = env, inherits = FALSE)
  start <- session
  if (!(length(start) == 7L && start[1] %% 10000L == 407L)) {
    # Switching the kind seeds the new generator from one draw of the old; the session's
    # state is then put back.
    kind <- RNGkind("L'Ecuyer-CMRG")[1]
    start <- get(".Random.seed", envir = env, inherits = FALSE)
    RNGkind(kind)
    assign(".Random.seed", session, envir = env)
  }
  sample.int(1L, 1L)
  sample.int(1L, 1L)
  streams <- vector("list", count)
  for (c in seq_len(count)) {
    streams[[c]] <- parallel::nextRNGSubStream(start)
    start <- parallel::nextRNGStream(start)
  }
  streams
}

# The K x B matrix of replicates of the sets in `native` (as replicate_sets() passes them) by
# tasks. `seed` is the state the run starts from; `labels` describe the sets in messages.
run_task_grid <- function(native, opts, seed, labels) {
  B <- opts$B
  grid <- task_grid(length(native$sets), B, opts$set_chunk_size, opts$chunk_size)
  store <- if (!is.null(opts$checkpoint)) {
    open_checkpoint(opts$checkpoint,
                    run_fingerprint(native, seed, B, opts$chunk_size, opts$set_chunk_size),
                    backing = if (is.list(native$markers)) native$markers$path)
  }
  streams <- replicate_streams(max(grid$replicate_chunk))
  out <- matrix(NA_real_, length(native$sets), B)
  place <- function(t, values) {
    out[grid$set_from[t]:grid$set_to[t], grid$replicate_from[t]:grid$replicate_to[t]] <<-
      values
  }
  done <- rep(FALSE, nrow(grid))
  if (!is.null(store)) {
    saved <- read_checkpoint_tasks(store, grid)
    for (t in which(!vapply(saved, is.null, logical(1)))) {
      place(t, saved[[t]])
      done[t] <- TRUE
    }
  }
  failures <- list()
  for (attempt in 1:2) {
    pending <- which(!done)
    if (length(pending) == 0L) {
      break
    }
    # In this session a task's values go straight into the matrix, so that they are never
    # held twice; from workers they come back with their group.
    deliver <- function(t, values) {
      place(t, values)
      done[t] <<- TRUE
    }
    results <- run_task_groups(pending, grid, native, streams, store, opts, deliver)
    for (t in pending[!done[pending]]) {
      values <- results$values[[as.character(t)]]
      if (is.null(values) && !is.null(store)) {
        # A worker that died after writing a task has still done it.
        values <- read_checkpoint_tasks(store, grid[t, , drop = FALSE])[[1]]
      }
      if (is.null(values)) {
        next
      }
      if (!is.null(store) && !file.exists(task_file(store$dir, grid$set_chunk[t],
                                                    grid$replicate_chunk[t]))) {
        write_checkpoint_task(store, grid[t, , drop = FALSE], values)
      }
      place(t, values)
      done[t] <- TRUE
    }
    failures <- results$failures
  }
  if (!all(done)) {
    stop_task_failure(grid, done, failures, store, labels)
  }
  if (!is.null(store)) {
    tidy_checkpoint(store)
  }
  out
}

# Runs the tasks `pending` of `grid`: through future when `opts$parallel`, in this session
# otherwise. Returns the values of the tasks that finished, by task number, and the failures:
# a list of the task numbers each failure may have cost with its message.
run_task_groups <- function(pending, grid, native, streams, store, opts, deliver) {
  groups <- if (opts$parallel) {
    workers <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
    count <- if (is.finite(workers)) min(max(1, workers), length(pending)) else
      length(pending)
    split(pending, ceiling(seq_along(pending) * count / length(pending)))
  } else {
    list(pending)
  }
  checkpoint <- store
  threads <- opts$threads
  run <- function(tick) {
    if (!opts$parallel) {
      return(list(run_task_group(grid[pending, , drop = FALSE], pending, native, streams,
                                 checkpoint, threads, tick, deliver)))
    }
    futures <- lapply(groups, function(group) {
      tasks <- grid[group, , drop = FALSE]
      tryCatch(
        future::future(
          run_task_group(tasks, group, native, streams, checkpoint, threads, tick),
          globals = list(run_task_group = run_task_group, tasks = tasks, group = group,
                         native = native, streams = streams, checkpoint = checkpoint,
                         threads = threads, tick = tick),
          packages = "Quorvin", seed = FALSE
        ),
        error = function(e) e
      )
    })
    lapply(seq_along(futures), function(g) {
      launched <- inherits(futures[[g]], "Future")
      result <- if (launched) {
        tryCatch(future::value(futures[[g]]), error = function(e) e)
      } else {
        futures[[g]]
      }
      if (inherits(result, "error")) {
        # The worker is gone, or the future never started: every task of its group may be
        # lost.
        result <- list(values = list(), failures = list(list(
          tasks = groups[[g]], message = conditionMessage(result), worker = TRUE,
          started = launched
        )))
      }
      result
    })
  }
  pieces <- if (isFALSE(opts$progress)) {
    run(NULL)
  } else if (is.na(opts$progress)) {
    # Signal only: the user's progressr handlers, if any, show it.
    run(progressr::progressor(steps = length(pending)))
  } else {
    progressr::with_progress({
      tick <- progressr::progressor(steps = length(pending))
      run(tick)
    }, enable = TRUE)
  }
  list(values = do.call(c, lapply(pieces, `[[`, "values")),
       failures = do.call(c, lapply(pieces, `[[`, "failures")))
}

# Runs a group of tasks one after the other (on a worker or in this session): each from the
# stream of its replicate chunk, written to the checkpoint when the directory is at hand. The
# error of one task is kept and the others still run. `ids` are the task numbers in the grid;
# `deliver(id, values)`, when given, takes each task's values instead of the returned list.
run_task_group <- function(tasks, ids, native, streams, checkpoint, threads, tick,
                           deliver = NULL) {
  writable <- !is.null(checkpoint) && dir.exists(checkpoint$dir)
  values <- list()
  failures <- list()
  for (i in seq_len(nrow(tasks))) {
    task <- tasks[i, , drop = FALSE]
    result <- tryCatch(
      with_stream(streams[[task$replicate_chunk]], native_replicates(
        native, task$replicate_to - task$replicate_from + 1L, threads,
        sets = native$sets[task$set_from:task$set_to]
      )),
      error = function(e) e
    )
    if (inherits(result, "error")) {
      failures[[length(failures) + 1L]] <- list(tasks = ids[i],
                                                message = conditionMessage(result),
                                                worker = FALSE)
    } else {
      if (writable) {
        # The main session writes what a worker could not.
        try(write_checkpoint_task(checkpoint, task, result), silent = TRUE)
      }
      if (is.null(deliver)) {
        values[[as.character(ids[i])]] <- result
      } else {
        deliver(ids[i], result)
      }
    }
    if (!is.null(tick)) {
      tick()
    }
  }
  list(values = values, failures = failures)
}

# Evaluates `expr` from the random-number state `seed` and puts the caller's state back, so
# that neither this session's stream nor a worker's is changed by a task.
with_stream <- function(seed, expr) {
  env <- globalenv()
  old <- if (exists(".Random.seed", envir = env, inherits = FALSE)) {
    get(".Random.seed", envir = env, inherits = FALSE)
  }
  on.exit(if (is.null(old)) {
    rm(".Random.seed", envir = env)
  } else {
    assign(".Random.seed", old, envir = env)
  })
  assign(".Random.seed", seed, envir = env)
  expr
}

# The error for tasks that failed twice: it names the first of them (its sets and replicates)
# and says what the checkpoint keeps.
stop_task_failure <- function(grid, done, failures, store, labels) {
  unfinished <- which(!done)
  hit <- Find(function(f) any(f$tasks %in% unfinished) && !f$worker, failures)
  if (is.null(hit)) {
    hit <- Find(function(f) any(f$tasks %in% unfinished), failures)
  }
  t <- if (is.null(hit)) unfinished[1] else intersect(hit$tasks, unfinished)[1]
  what <- paste0("sets ", describe_range(labels, grid$set_from[t], grid$set_to[t]),
                 " with replicates ", grid$replicate_from[t], " to ", grid$replicate_to[t])
  reason <- if (is.null(hit)) "" else paste0(": ", sub("[.[:space:]]+$", "", hit$message))
  after <- if (is.null(hit)) 0L else length(intersect(hit$tasks, unfinished)) - 1L
  cause <- if (!is.null(hit) && hit$worker && !isTRUE(hit$started)) {
    paste0("The future for the task of ", what,
           if (after > 0L) paste0(" and the ", after, " tasks after it"),
           " could not be started")
  } else if (!is.null(hit) && hit$worker) {
    paste0("The worker running the task of ", what,
           if (after > 0L) paste0(" (or one of the ", after, " unfinished tasks after it in ",
                                  "its group)"))
  } else {
    paste0("The task of ", what)
  }
  kept <- if (!is.null(store)) {
    paste0(" The checkpoint \"", store$dir, "\" keeps the ", sum(done), " of ", length(done),
           " tasks that finished; the same call resumes from them.")
  } else {
    " Give `checkpoint` a directory to keep the finished tasks across failures."
  }
  failed <- if (!is.null(hit) && hit$worker && !isTRUE(hit$started)) ", twice" else
    " failed twice"
  stop(cause, failed, reason, ".", kept, call. = FALSE)
}

describe_range <- function(labels, from, to) {
  if (from == to) {
    return(paste0(labels$number[from], " (\"", labels$name[from], "\")"))
  }
  paste0(labels$number[from], " to ", labels$number[to], " (\"", labels$name[from],
         "\" to \"", labels$name[to], "\")")
}
