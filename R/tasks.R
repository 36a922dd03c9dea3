# Replicates as a grid of tasks, each one a chunk of sets by a chunk of replicates, run in this
# session or on the future backend (parallel = TRUE), and assembled into the K x B replicate
# matrix.
#
# Reproducibility. Every task of replicate chunk c starts from chunk c's stream (R/streams.R),
# whatever its sets, so a result depends on the seed, `replicates` and `chunk_size` only: not on
# the mode (sequential, threads, workers, checkpoint), the backend, the number of workers, the
# cutting of the sets, or how often the run was interrupted and resumed.
#
# Data sent to workers. The tasks are ordered by set chunk and dealt to the workers in
# contiguous groups, one future per worker (min(future::nbrOfWorkers(), tasks) futures, which
# on a batch scheduler is the number of jobs). Dense markers are written once per run to a file
# that the workers read (share_markers()), so that the calling session does not serialize the
# matrix once per future; the markers travel whole, because cutting them to the columns of a
# group's sets would change the native arithmetic at the level of rounding (its blocks follow
# the matrix layout), and a replicate must come out bit for bit the same wherever its set runs.
# A file-backed matrix, which a worker re-attaches from its backing file, is sent as it is.
#
# Progress and checkpoint. A worker reports each task as it finishes (an immediate condition
# that future relays while the calling session polls the futures) and writes it to the
# checkpoint when it sees the directory; the calling session writes the tasks of a group whose
# worker could not as soon as the group returns, and counts the task files that workers write
# (which a batch backend does not relay until the job is done).
#
# Failures. A worker catches the error of a task and goes on with its other tasks; a group
# whose worker died or whose job was lost (a FutureError) loses the tasks it had not yet handed
# back or written to the checkpoint. Unfinished tasks are run once more, with a message that
# counts them; a task that fails again stops the run with an error naming it. A failure that
# cannot be cured by running again is reported at once: Quorvin missing on the workers (the
# error names the workers' library paths), or the same failure of every group of a round with
# no task finished.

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

# The K x B matrix of replicates of the sets in `native` (as replicate_sets() passes them) by
# tasks, as list(matrix, checkpoint): with a checkpoint, c(held, tasks), how many of the tasks
# its directory holds (see checkpoint_summary()). `seed` is the state the run starts from;
# `labels` describe the sets in messages.
run_task_grid <- function(native, opts, seed, labels) {
  B <- opts$B
  grid <- task_grid(length(native$sets), B, opts$set_chunk_size, opts$chunk_size)
  store <- if (!is.null(opts$checkpoint)) {
    open_checkpoint(opts$checkpoint,
                    run_fingerprint(native, seed, B, opts$chunk_size, opts$set_chunk_size),
                    backing = if (is.list(native$markers)) native$markers$path)
  }
  streams <- replicate_streams()
  states <- lapply(grid$replicate_chunk, streams$get)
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
  work <- share_markers(native, opts, store)
  on.exit(work$remove(), add = TRUE)
  with_progress_mode(opts$progress, nrow(grid), function(tick) {
    if (any(done)) {
      tick(sum(done))
    }
    run_tasks(grid, done, states, work, opts, store, labels, tick,
              function(t, result) place(t, result$values))
  })
  kept <- NULL
  if (!is.null(store)) {
    tidy_checkpoint(store)
    kept <- checkpoint_summary(store, grid)
  }
  list(matrix = out, checkpoint = kept)
}

# Runs the tasks of `grid` that are not `done` on the native arguments that `work` (from
# share_markers()) holds, task t from the random-number state `states[[t]]`, and hands each
# finished task's list(values, state) to deliver(t, result) (in this session, as it comes
# back); tick(amount) reports tasks as they finish, each once. Unfinished tasks are run once
# more, unless nothing can come of it; then the run stops with an error naming a task
# (stop_task_failure()). In this session without a checkpoint a failure is simply an error.
run_tasks <- function(grid, done, states, work, opts, store, labels, tick, deliver) {
  failures <- list()
  retried <- FALSE
  counted <- done
  count_done <- function(ids) {
    ids <- ids[!counted[ids]]
    counted[ids] <<- TRUE
    if (length(ids) > 0L) {
      tick(length(ids))
    }
  }
  for (attempt in 1:2) {
    pending <- which(!done)
    if (length(pending) == 0L) {
      break
    }
    finish <- function(t, result) {
      deliver(t, result)
      done[t] <<- TRUE
    }
    retried <- attempt == 2L
    failures <- run_task_round(pending, grid, states, work, opts, store, count_done, finish)
    lost <- which(!done)
    if (length(lost) == 0L || attempt == 2L || is_hopeless(failures, pending, done)) {
      break
    }
    message(rerun_message(lost, nrow(grid), failures))
  }
  if (!all(done)) {
    stop_task_failure(grid, done, failures, store, labels, retried,
                      held = if (!is.null(store)) sum(held_tasks(store, grid)))
  }
  invisible(done)
}

# Whether running the tasks again cannot help: Quorvin is missing on a worker, or every group
# of the round (two or more) failed as a whole with the same message and none of its tasks
# finished.
is_hopeless <- function(failures, pending, done) {
  if (any(vapply(failures, function(f) !is.null(f$unavailable), logical(1)))) {
    return(TRUE)
  }
  whole <- vapply(failures, function(f) isTRUE(f$worker), logical(1))
  length(failures) > 1L && all(whole) && !any(done[pending]) &&
    length(unique(failure_kind(failures))) == 1L
}

# The failures' messages without the numbers (process ids, times, future labels) that differ
# from worker to worker.
failure_kind <- function(failures) {
  gsub("[0-9a-f]{8,}|[0-9]+", "#", vapply(failures, `[[`, "", "message"))
}

rerun_message <- function(lost, total, failures) {
  reasons <- unique(vapply(failures, function(f) f$message, ""))
  structure(class = c("quorvin_rerun", "message", "condition"), list(
    message = paste0("Quorvin: ", length(lost), " of ", total, " tasks did not finish (",
                     if (any(vapply(failures, function(f) isTRUE(f$worker), logical(1))))
                       "a worker or job was lost, or hit its time limit: " else "",
                     shorten(reasons[1], 200L),
                     if (length(reasons) > 1L) paste0("; and ", length(reasons) - 1L,
                                                      " other failures"),
                     "); they are run again.\n"),
    call = NULL
  ))
}

# Runs the tasks `pending` of `grid` once: through future when `opts$parallel`, in this session
# otherwise; count_done(ids) reports finished tasks. Returns the failures, in the order of
# their first task: a list of the task numbers each failure may have cost with its message,
# and for a group that did not run as a whole whether its future started and where its
# backend keeps the logs.
run_task_round <- function(pending, grid, states, work, opts, store, count_done, finish) {
  native <- if (work$state$shared) work$native else work$inline
  if (!opts$parallel) {
    # The values go straight into the matrix, so that they are never held twice.
    return(run_task_group(grid[pending, , drop = FALSE], pending, native, states[pending],
                          store, opts$threads, deliver = function(t, result) {
                            finish(t, result)
                            count_done(t)
                          }, catch = !is.null(store),
                          per_call = tasks_per_call(length(pending), opts, store))$failures)
  }
  workers <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  count <- if (is.finite(workers)) min(max(1, workers), length(pending)) else length(pending)
  groups <- unname(split(pending, ceiling(seq_along(pending) * count / length(pending))))
  relay <- function(expr) {
    withCallingHandlers(expr, quorvin_task_done = function(c) count_done(c$task))
  }
  failures <- list()
  # Takes in the tasks `ids` of a group that came back: those in `values` (by task number),
  # and those that its worker wrote to the checkpoint but did not hand back (it died, its
  # task failed after it wrote, or its job was lost).
  take <- function(ids, values) {
    found <- lapply(as.character(ids), function(t) values[[t]])
    missing <- which(vapply(found, is.null, logical(1)))
    if (!is.null(store) && length(missing) > 0L) {
      saved <- read_checkpoint_tasks(store, grid[ids[missing], , drop = FALSE])
      found[missing] <- lapply(saved, function(v) if (!is.null(v)) list(values = v))
    }
    for (i in seq_along(ids)) {
      t <- ids[i]
      if (is.null(found[[i]])) {
        next
      }
      if (!is.null(store) && !held_tasks(store, grid[t, , drop = FALSE])) {
        # The worker could not see the directory: the calling session writes the group's
        # tasks as soon as the group is back.
        keep_task(store, grid[t, , drop = FALSE], found[[i]]$values)
      }
      finish(t, found[[i]])
      count_done(t)
    }
  }
  # Takes in the result of group g's future; FALSE when the group was launched again.
  collect <- function(g, future) {
    result <- if (inherits(future, "Future")) {
      tryCatch(relay(future::value(future)), error = function(e) e)
    } else {
      future
    }
    if (inherits(result, "error")) {
      # The worker is gone, or the future never started: the tasks it wrote to the checkpoint
      # before it went are done, the others of its group are lost.
      take(groups[[g]], list())
      failures[[length(failures) + 1L]] <<- list(
        tasks = groups[[g]], message = conditionMessage(result), worker = TRUE,
        started = inherits(future, "Future"), logs = backend_logs(future)
      )
      return(TRUE)
    }
    if (!is.null(result$unavailable$unseen)) {
      # The workers do not see the markers' file: from now on the markers go with every
      # future, and this group (launched with the file) runs again at once.
      if (work$state$shared) {
        work$state$shared <- FALSE
        message(structure(class = c("quorvin_markers_sent", "message", "condition"), list(
          message = paste0("Quorvin: the workers cannot read the markers' file \"",
                           result$unavailable$unseen, "\"; the markers are sent with every ",
                           "future instead.\n"), call = NULL)))
      }
      ids <- groups[[g]]
      futures[[g]] <<- launch_group(grid[ids, , drop = FALSE], ids, work$inline, states[ids],
                                    store, opts$threads)
      return(FALSE)
    }
    if (!is.null(result$unavailable)) {
      failures[[length(failures) + 1L]] <<- list(
        tasks = groups[[g]], message = unavailable_message(result$unavailable), worker = TRUE,
        started = TRUE, unavailable = result$unavailable
      )
      return(TRUE)
    }
    take(groups[[g]], result$values)
    failures <<- c(failures, result$failures)
    TRUE
  }
  futures <- lapply(seq_along(groups), function(g) {
    ids <- groups[[g]]
    launch_group(grid[ids, , drop = FALSE], ids, native, states[ids], store, opts$threads)
  })
  open <- seq_along(futures)
  checked <- Sys.time()
  wait <- 0.02
  while (length(open) > 0L) {
    ready <- vapply(open, function(g) {
      !inherits(futures[[g]], "Future") ||
        isTRUE(tryCatch(relay(future::resolved(futures[[g]])), error = function(e) TRUE))
    }, logical(1))
    closed <- vapply(open[ready], function(g) collect(g, futures[[g]]), logical(1))
    futures[open[ready][closed]] <- list(NULL)
    open <- setdiff(open, open[ready][closed])
    if (length(open) == 0L) {
      break
    }
    if (!is.null(store) && difftime(Sys.time(), checked, units = "secs") > 1) {
      # Tasks that workers wrote count as finished before their job returns.
      checked <- Sys.time()
      waiting <- unlist(groups[open])
      count_done(waiting[held_tasks(store, grid[waiting, , drop = FALSE])])
    }
    if (any(ready)) {
      wait <- 0.02
    } else {
      Sys.sleep(wait)
      wait <- min(0.5, wait * 1.5)
    }
  }
  # In the order of the tasks, not of the groups' return, so that the messages name the same
  # failure whichever worker came back first.
  failures[order(vapply(failures, function(f) min(f$tasks, Inf), numeric(1)))]
}

# The future of one group of tasks, or the error that kept it from starting. The expression
# looks Quorvin up on the worker itself, so that a worker without it says where it looked
# instead of failing to attach the package; its globals hold data only (a function of the
# namespace would take the namespace along, and a closure the caller's environment).
launch_group <- function(tasks, ids, native, states, checkpoint, threads) {
  expression <- quote({
    if (!requireNamespace("Quorvin", quietly = TRUE) ||
        as.character(utils::packageVersion("Quorvin")) != version) {
      list(unavailable = list(
        node = Sys.info()[["nodename"]], library = .libPaths(),
        version = if (requireNamespace("Quorvin", quietly = TRUE))
          as.character(utils::packageVersion("Quorvin")),
        expected = version
      ))
    } else {
      get("run_task_group", envir = asNamespace("Quorvin"))(
        tasks, ids, native, states, checkpoint, threads
      )
    }
  })
  tryCatch(
    future::future(expression, substitute = FALSE,
                   globals = list(tasks = tasks, ids = ids, native = native, states = states,
                                  checkpoint = checkpoint, threads = threads,
                                  version = as.character(utils::packageVersion("Quorvin"))),
                   packages = character(0), seed = FALSE),
    error = function(e) e
  )
}

# Cells (sets x replicates) of one native call's replicate matrix, at most, where a call runs
# several tasks.
call_budget <- 2^23

# How many tasks of a run in this session one native call may take: the tasks of a set chunk
# share the work that does not change between replicates (reading the inputs, the score model,
# each set's variance and its pseudo-inverse), which a call does once. A run with a checkpoint
# keeps one task per call, so that a failure or a kill costs one task; a run that shows its
# progress makes at least ten calls, for the bar to move.
tasks_per_call <- function(count, opts, store) {
  if (!is.null(store)) {
    return(1)
  }
  if (isFALSE(opts$progress)) Inf else max(1, ceiling(count / 10))
}

# The tasks one after the other cut into the calls that run them: consecutive tasks of the same
# sets, at most `per_call` of them and call_budget cells (but one task at least) a call.
task_calls <- function(tasks, per_call) {
  call <- integer(nrow(tasks))
  current <- 0L
  taken <- 0
  cells <- 0
  for (i in seq_len(nrow(tasks))) {
    size <- (tasks$set_to[i] - tasks$set_from[i] + 1) *
      (tasks$replicate_to[i] - tasks$replicate_from[i] + 1)
    same <- i > 1L && tasks$set_from[i] == tasks$set_from[i - 1L] &&
      tasks$set_to[i] == tasks$set_to[i - 1L]
    if (!same || taken >= per_call || cells + size > call_budget) {
      current <- current + 1L
      taken <- 0
      cells <- 0
    }
    call[i] <- current
    taken <- taken + 1
    cells <- cells + size
  }
  unname(split(seq_len(nrow(tasks)), call))
}

# Runs a group of tasks one after the other (on a worker or in this session): each from its
# random-number state, written to the checkpoint when the directory is at hand. The error of
# one task is kept and the others still run (unless `catch` is FALSE). `ids` are the task
# numbers in the grid; `deliver(id, result)`, when given, takes each task's list(values,
# state) instead of the returned list; without it each finished task is reported to the
# calling session by a condition that future relays as it happens. Up to `per_call`
# consecutive tasks of the same sets run in one native call (task_calls()), each from its own
# state, with the same values and states as one call each.
run_task_group <- function(tasks, ids, native, states, checkpoint, threads, deliver = NULL,
                           catch = TRUE, per_call = 1) {
  native <- open_shared_markers(native)
  if (!is.null(native$unseen)) {
    return(list(unavailable = list(node = Sys.info()[["nodename"]], unseen = native$unseen)))
  }
  # A worker writes the tasks when it sees the directory, and leaves them to the calling
  # session otherwise; the calling session (which delivers) writes them itself.
  writable <- !is.null(checkpoint) && (!is.null(deliver) || dir.exists(checkpoint$dir))
  values <- list()
  failures <- list()
  counts <- tasks$replicate_to - tasks$replicate_from + 1L
  # The results of the tasks of one call, list(values, state) each, or the error of the call.
  run_call <- function(call) {
    first <- tasks[call[1], , drop = FALSE]
    sets <- native$sets[first$set_from:first$set_to]
    if (length(call) == 1L) {
      return(list(stream_replicates(native, counts[call], threads, sets, states[[call]])))
    }
    piece <- stream_piece_replicates(native, counts[call], threads, sets, states[call])
    starts <- cumsum(counts[call]) - counts[call]
    lapply(seq_along(call), function(j) {
      list(values = piece$values[, starts[j] + seq_len(counts[call[j]]), drop = FALSE],
           state = piece$states[[j]])
    })
  }
  for (call in task_calls(tasks, per_call)) {
    results <- if (catch) tryCatch(run_call(call), error = function(e) e) else run_call(call)
    for (j in seq_along(call)) {
      i <- call[j]
      task <- tasks[i, , drop = FALSE]
      if (inherits(results, "error")) {
        failures[[length(failures) + 1L]] <- list(tasks = ids[i],
                                                  message = conditionMessage(results),
                                                  worker = FALSE)
        next
      }
      result <- results[[j]]
      if (writable && is.null(deliver)) {
        # The main session writes what a worker could not.
        try(write_checkpoint_task(checkpoint, task, result$values), silent = TRUE)
      } else if (writable) {
        keep_task(checkpoint, task, result$values)
      }
      if (is.null(deliver)) {
        values[[as.character(ids[i])]] <- result
        signalCondition(structure(class = c("quorvin_task_done", "immediateCondition",
                                            "condition"),
                                  list(message = "task done", call = NULL, task = ids[i])))
      } else {
        deliver(ids[i], result)
      }
    }
    results <- NULL
  }
  list(values = values, failures = failures)
}

# ---- markers for the workers -------------------------------------------------------------------

# Dense markers written once, for a parallel run, to a file the workers read, instead of inside
# every future: in a directory of this session's temporary directory when the backend runs its
# workers as other R sessions on this machine (multisession, callr), in the checkpoint
# directory (which a cluster run keeps on a shared disk) on other backends. Nothing is written
# for futures that run in this session or in its forks (sequential, multicore), which see the
# markers as they are, for other backends without a checkpoint, or for file-backed markers. Any
# markers held in memory (a matrix of any type, a sparse matrix) are
# written as they are. Returns what the tasks run on: `native` (with the markers replaced by the
# file's description when one was written), `inline` (the native arguments as given), `state`
# (an environment whose `shared` says whether `native` is still to be used: it is switched off
# when a worker cannot read the file) and remove(), which removes the file.
share_markers <- function(native, opts, store) {
  state <- new.env(parent = emptyenv())
  state$shared <- FALSE
  keep <- list(native = native, inline = native, state = state,
               remove = function() invisible(NULL))
  markers <- native$markers
  # A file-backed matrix is a plain list that describes its backing file: cheap to send.
  backed <- is.list(markers) && !is.object(markers)
  if (!isTRUE(opts$parallel) || is.null(markers) || backed) {
    return(keep)
  }
  strategy <- future::plan("next")
  # Futures evaluated in this session or in forks of it see the markers without a copy.
  if (inherits(strategy, c("sequential", "multicore"))) {
    return(keep)
  }
  local <- inherits(strategy, c("multisession", "callr"))
  if (!local && is.null(store)) {
    return(keep)
  }
  dir <- if (local) tempfile("quorvin-markers-") else store$dir
  if (local && !dir.create(dir)) {
    return(keep)
  }
  path <- file.path(dir, "markers.bin")
  partial <- tempfile("partial-", tmpdir = dir, fileext = ".tmp")
  connection <- file(partial, "wb")
  written <- tryCatch({
    # Native byte order, no compression: written and read at the speed of the disk.
    serialize(markers, connection, xdr = FALSE)
    TRUE
  }, error = function(e) FALSE, finally = close(connection))
  if (!written || !file.rename(partial, path)) {
    unlink(partial)
    if (local) unlink(dir, recursive = TRUE)
    return(keep)
  }
  state$shared <- TRUE
  keep$native$markers <- NULL
  keep$native$shared_markers <- list(path = path, size = file.size(path))
  keep$remove <- function() {
    unlink(if (local) dir else path, recursive = TRUE)
    invisible(NULL)
  }
  keep
}

# `work` (from share_markers()) for the sets `sets` only.
work_on_sets <- function(work, sets) {
  work$native$sets <- sets
  work$inline$sets <- sets
  work
}

# The markers from the shared file on a worker; `native` as it is when it carries them, and
# list(unseen = path) when the worker cannot read the file.
open_shared_markers <- function(native) {
  shared <- native$shared_markers
  if (is.null(shared)) {
    return(native)
  }
  markers <- if (file.exists(shared$path) && file.size(shared$path) == shared$size) {
    tryCatch(readRDS(shared$path), error = function(e) NULL)
  }
  if (is.null(markers)) {
    return(list(unseen = shared$path))
  }
  native$shared_markers <- NULL
  native$markers <- markers
  native
}

# ---- messages ----------------------------------------------------------------------------------

# Where the backend of `future` keeps what its worker printed, as a sentence: future.batchtools'
# registry directory (with the job logs under logs/) when that backend ran it, NULL otherwise.
backend_logs <- function(future) {
  # A future of that class exists only where future.batchtools is loaded.
  if (!inherits(future, "BatchtoolsFuture")) {
    return(NULL)
  }
  dir <- tryCatch(future$config$reg$file.dir, error = function(e) NULL)
  if (!is.character(dir) || length(dir) != 1L) {
    return(NULL)
  }
  paste0("The job logs are in \"", file.path(dir, "logs"), "\" (future.batchtools keeps the ",
         "registry \"", dir, "\" of a failed job).")
}

unavailable_message <- function(info) {
  found <- if (is.null(info$version)) "cannot load Quorvin" else
    paste0("has Quorvin ", info$version, " where this session has ", info$expected)
  paste0("the worker on \"", info$node, "\" ", found, " from its library paths ",
         paste0("\"", info$library, "\"", collapse = ", "), ": install Quorvin ",
         info$expected, " into one of them, or give the workers the library that holds it ",
         "(for a batch scheduler, the library paths of the job template: with Quorvin's Slurm ",
         "template, `r_libs = .libPaths()` in `resources`; for multisession, plan()'s ",
         "`rscript_libs`)")
}

# Cuts `text` to at most `max` characters, at a word.
shorten <- function(text, max) {
  text <- gsub("[[:space:]]+", " ", trimws(text))
  if (nchar(text) <= max) {
    return(text)
  }
  paste0(sub("[[:space:]]+[^[:space:]]*$", "", substr(text, 1L, max - 4L)), " ...")
}

# The error for tasks that did not finish: what the checkpoint keeps comes first (R cuts a
# printed error at 1000 bytes, and a backend's failure report is long), then the first of them
# (its sets and replicates), what stopped it, and where the backend keeps its logs. `held` is
# the number of task files in the checkpoint (with `store`): the count on disk, which is less
# than the tasks done when some could not be written.
stop_task_failure <- function(grid, done, failures, store, labels, retried = TRUE,
                              held = NULL) {
  unfinished <- which(!done)
  concerns <- function(f) any(f$tasks %in% unfinished)
  hit <- Find(function(f) concerns(f) && !is.null(f$unavailable), failures)
  if (is.null(hit)) {
    hit <- Find(function(f) concerns(f) && !f$worker, failures)
  }
  if (is.null(hit)) {
    hit <- Find(concerns, failures)
  }
  kept <- if (!is.null(store)) {
    paste0("The checkpoint \"", store$dir, "\" keeps ",
           if (held == sum(done)) {
             paste0("the ", held, " of ", length(done), " tasks that finished")
           } else {
             paste0(held, " of the ", length(done), " tasks (", sum(done) - held, " more ",
                    "finished but could not be written to it)")
           }, "; the same call resumes from them. ")
  } else {
    ""
  }
  if (!is.null(hit$unavailable)) {
    stop(kept, "The tasks cannot run on the future workers, so they were not run again: ",
         hit$message, ".", call. = FALSE)
  }
  t <- if (is.null(hit)) unfinished[1] else intersect(hit$tasks, unfinished)[1]
  what <- paste0("sets ", describe_range(labels, grid$set_from[t], grid$set_to[t]),
                 " with replicates ", grid$replicate_from[t], " to ", grid$replicate_to[t])
  after <- if (is.null(hit)) 0L else length(intersect(hit$tasks, unfinished)) - 1L
  whole <- !is.null(hit) && hit$worker
  started <- !whole || isTRUE(hit$started)
  cause <- if (!started) {
    paste0("The future for the task of ", what,
           if (after > 0L) paste0(" and the ", after, " tasks after it"),
           " could not be started")
  } else if (whole) {
    paste0("The worker running the task of ", what,
           if (after > 0L) paste0(" (or one of the ", after, " unfinished tasks after it in ",
                                  "its group)"))
  } else {
    paste0("The task of ", what)
  }
  failed <- if (retried) {
    if (started) " failed twice" else ", twice"
  } else if (started) {
    " failed, as did every other group (none was run again)"
  } else {
    ", nor could any other group's (none was tried again)"
  }
  reason <- if (is.null(hit)) "" else paste0(": ", shorten(sub("[.[:space:]]+$", "",
                                                                 hit$message), 400L))
  logs <- if (!is.null(hit$logs)) {
    paste0(" ", hit$logs)
  } else if (whole) {
    " The backend's own logs say more (on a batch scheduler, the jobs' output files)."
  }
  advice <- if (is.null(store) && !whole) {
    " Give `checkpoint` a directory to keep the finished tasks across failures."
  }
  stop(kept, cause, failed, reason, ".", logs, advice, call. = FALSE)
}

describe_range <- function(labels, from, to) {
  if (from == to) {
    return(paste0(labels$number[from], " (\"", labels$name[from], "\")"))
  }
  paste0(labels$number[from], " to ", labels$number[to], " (\"", labels$name[from],
         "\" to \"", labels$name[to], "\")")
}
