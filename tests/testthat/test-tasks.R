# Replicates split into tasks (chunks of sets x chunks of replicates) on future workers, and the
# checkpoint directory that lets an interrupted run resume.

tasks_fixture <- function(n = 50, p = 10, seed = 21) {
  set.seed(seed)
  G <- matrix(rbinom(n * p, 2, 0.3), n, p, dimnames = list(NULL, paste0("m", seq_len(p))))
  list(
    G = G, trait = 0.5 * G[, 1] + rnorm(n), case = rbinom(n, 1, plogis(0.7 * G[, 2] - 0.5)),
    time = round(rexp(n, exp(0.3 * G[, 3])), 2), status = rbinom(n, 1, 0.75),
    sets = list(a = 1:3, b = c(2, 4, 5), c = 6:10, d = 7, e = c(1, 10))
  )
}

quiet_tasks <- function(...) {
  suppressMessages(quorvin(..., progress = FALSE), classes = "quorvin_calibration")
}

# The replicates that the parallel route gave before the sets were split: one
# future.apply::future_lapply() element per chunk of replicates, each on its own stream
# (future.seed = TRUE), every chunk one native call over all the sets (the entry that
# quorvin() calls, under its unit-free rank rule).
chunked_reference <- function(native, B, chunk_size, seed) {
  set.seed(seed)
  chunks <- c(rep(chunk_size, B %/% chunk_size), if (B %% chunk_size > 0) B %% chunk_size)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  pieces <- future.apply::future_lapply(chunks, function(b) {
    .Call("quorvinReplicatesUnitFree", native$y, native$status, native$G, matrix(0, 0, 0),
          native$sets, native$model, "empirical", native$resampling,
          sqrt(.Machine$double.eps), b, 1L, PACKAGE = "Quorvin")
  }, future.seed = TRUE)
  structure(do.call(cbind, pieces), after = get(".Random.seed", envir = globalenv()))
}

# Traces the native wrapper in this session so that `fails(sets, replicates)` decides, call by
# call, whether it stops with an error (futures on the sequential plan run here too).
with_failing_task <- function(fails, code) {
  hook <- function(sets, replicates) {
    if (fails(sets, replicates)) stop("injected task failure")
  }
  suppressMessages(trace("quorvin_replicates", tracer = bquote(.(hook)(sets, replicates)),
                         where = asNamespace("Quorvin"), print = FALSE))
  on.exit(suppressMessages(untrace("quorvin_replicates", where = asNamespace("Quorvin"))))
  force(code)
}

# A fresh directory in the session's temporary directory (removed with it).
new_checkpoint_dir <- function() {
  dir <- tempfile("checkpoint-")
  dir.create(dir)
  dir
}

checkpoint_digests <- function(dir) {
  files <- list.files(dir, full.names = TRUE)
  stats::setNames(unname(tools::md5sum(files)), basename(files))
}

test_that("a seed gives the replicates of the chunk streams whatever the workers and set chunks", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  d <- tasks_fixture()
  models <- list(
    gaussian = list(outcome = d$trait, y = d$trait + 0, status = rep(1, 50), model = "gaussian",
                    resampling = "monte carlo"),
    binomial = list(outcome = d$case, y = d$case + 0, status = rep(1, 50), model = "binomial",
                    resampling = "permutation"),
    cox = list(outcome = survival::Surv(d$time, d$status), y = d$time, status = d$status + 0,
               model = "cox", resampling = "permutation")
  )
  splits <- list(
    list(workers = 1, set_chunk_size = NULL),
    list(workers = 2, set_chunk_size = NULL),
    list(workers = 2, set_chunk_size = 1),
    list(workers = 2, set_chunk_size = 2),
    list(workers = 1, set_chunk_size = 3),
    list(workers = 2, set_chunk_size = 4)
  )
  B <- 47
  chunk_size <- 10
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  references <- lapply(models, function(m) {
    chunked_reference(list(y = m$y, status = m$status, G = d$G + 0, model = m$model,
                           resampling = m$resampling, sets = lapply(unname(d$sets), as.integer)),
                      B, chunk_size, seed = 5)
  })
  for (workers in c(1, 2)) {
    if (workers == 2) {
      future::plan(future::multisession, workers = 2)
    }
    for (split in Filter(function(s) s$workers == workers, splits)) {
      for (name in names(models)) {
        m <- models[[name]]
        label <- paste(name, workers, "workers, set chunks of",
                       if (is.null(split$set_chunk_size)) "all" else split$set_chunk_size)
        set.seed(5)
        fit <- quiet_tasks(m$outcome, d$G, d$sets, model = m$model, variance = "empirical",
                           resampling = m$resampling, replicates = B, parallel = TRUE,
                           chunk_size = chunk_size, set_chunk_size = split$set_chunk_size)
        expect_identical(.Random.seed, attr(references[[name]], "after"), label = label)
        expect_identical(unname(attr(fit, "replicates")),
                         structure(references[[name]], after = NULL), label = label)
        # The table is the one that the sequential route builds from the same replicates.
        plain <- quiet_tasks(m$outcome, d$G, d$sets, model = m$model, variance = "empirical")
        W <- plain$W
        p_res <- vapply(seq_along(W), function(k) {
          (1 + sum(references[[name]][k, ] >= W[k] * (1 - sqrt(.Machine$double.eps)))) /
            (B + 1)
        }, numeric(1))
        expect_equal(fit$W, W, label = label)
        expect_equal(fit$p_resampling, p_res, label = label)
      }
    }
  }
})

test_that("sets without a column stay NA rows and p_fwer counts every set of every chunk", {
  skip_if_not_installed("future")
  d <- tasks_fixture()
  sets <- c(d$sets[1:2], none = "zz", d$sets[3:5])
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  run <- function(...) {
    set.seed(8)
    suppressWarnings(quiet_tasks(d$trait, d$G, sets, resampling = "permutation",
                                 replicates = 30, parallel = TRUE, chunk_size = 7, ...))
  }
  whole <- run()
  for (size in c(1, 2, 5)) {
    cut <- run(set_chunk_size = size)
    expect_identical(as.data.frame(cut), as.data.frame(whole), label = paste("chunks of", size))
    expect_identical(attr(cut, "replicates"), attr(whole, "replicates"))
  }
  if (requireNamespace("progressr", quietly = TRUE)) {
    # The bar advances task by task, through progressr from the futures.
    set.seed(8)
    # Relayed from a future, the bar is drawn on the message stream.
    shown <- capture.output(type = "message", with_bar <- suppressWarnings(suppressMessages(
      quorvin(d$trait, d$G, sets, resampling = "permutation", replicates = 30, parallel = TRUE,
              chunk_size = 7, set_chunk_size = 2, progress = TRUE),
      classes = "quorvin_calibration"
    )))
    expect_match(paste(shown, collapse = ""), "100%")
    expect_identical(attr(with_bar, "replicates"), attr(whole, "replicates"))
  }
  R <- attr(whole, "replicates")
  expect_true(all(is.na(R["none", ])))
  # Westfall-Young min-P over the five tested sets, from the assembled matrix.
  tested <- setdiff(rownames(R), "none")
  B <- ncol(R)
  below <- function(k, v) sum(c(whole$W[k], R[k, ]) >= v * (1 - sqrt(.Machine$double.eps)))
  min_p <- vapply(seq_len(B), function(b) {
    min(vapply(match(tested, whole$set), function(k) below(k, R[k, b]), numeric(1)))
  }, numeric(1)) / (B + 1)
  rows <- match(tested, whole$set)
  p_fwer <- vapply(whole$p_resampling[rows], function(p) {
    (1 + sum(min_p <= p + 1e-12)) / (B + 1)
  }, numeric(1))
  expect_equal(whole$p_fwer[rows], p_fwer)
  expect_true(is.na(whole$p_fwer[3]))
})

test_that("a checkpointed run in this session gives the table of the parallel run", {
  skip_if_not_installed("future")
  d <- tasks_fixture()
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  set.seed(2)
  parallel <- quiet_tasks(d$trait, d$G, d$sets, resampling = "permutation", replicates = 25,
                          parallel = TRUE, chunk_size = 6)
  after_parallel <- .Random.seed
  dir <- new_checkpoint_dir()
  set.seed(2)
  local <- quiet_tasks(d$trait, d$G, d$sets, resampling = "permutation", replicates = 25,
                       chunk_size = 6, set_chunk_size = 2, checkpoint = dir)
  expect_identical(as.data.frame(local), as.data.frame(parallel))
  expect_identical(attr(local, "replicates"), attr(parallel, "replicates"))
  # The session's stream moves on as after the parallel run.
  expect_identical(.Random.seed, after_parallel)
  expect_identical(attr(local, "chunk_size"), 6L)
  expect_identical(attr(local, "set_chunk_size"), 2L)
  expect_identical(attr(local, "checkpoint"), dir)
  expect_false(attr(local, "parallel"))
  expect_null(attr(parallel, "checkpoint"))
  expect_setequal(list.files(dir), c("manifest.rds", sprintf("task-%d-%d.rds",
                                                             rep(1:3, each = 5), 1:5)))
  # Once complete, the same call reads every task back: a traced failure never fires.
  set.seed(2)
  again <- with_failing_task(function(sets, replicates) TRUE, quiet_tasks(
    d$trait, d$G, d$sets, resampling = "permutation", replicates = 25, chunk_size = 6,
    set_chunk_size = 2, checkpoint = dir
  ))
  expect_identical(as.data.frame(again), as.data.frame(parallel))
})

test_that("a run killed partway resumes from its checkpoint to the uninterrupted table", {
  skip_if_not_installed("callr")
  skip_if_not_installed("future")
  skip_on_cran()
  d <- tasks_fixture(n = 80)
  dir <- new_checkpoint_dir()
  args <- list(outcome = survival::Surv(d$time, d$status), markers = d$G, sets = d$sets,
               resampling = "permutation", replicates = 120, chunk_size = 5,
               set_chunk_size = 2)
  child <- callr::r_bg(function(args, dir) {
    # Slow every task down so that the parent can kill the run partway through.
    suppressMessages(trace("quorvin_replicates", tracer = quote(Sys.sleep(0.05)),
                           where = asNamespace("Quorvin"), print = FALSE))
    set.seed(31)
    suppressMessages(do.call(Quorvin::quorvin, c(args, list(checkpoint = dir,
                                                            progress = FALSE))),
                     classes = "quorvin_calibration")
  }, args = list(args = args, dir = dir))
  on.exit(child$kill(), add = TRUE)
  tasks <- function() length(list.files(dir, pattern = "^task-"))
  deadline <- Sys.time() + 120
  while (tasks() < 5 && child$is_alive() && Sys.time() < deadline) {
    Sys.sleep(0.02)
  }
  expect_true(child$is_alive(), label = paste("child still running:", child$read_error()))
  child$kill()
  finished <- checkpoint_digests(dir)
  total <- 3 * 24
  expect_gte(tasks(), 5)
  expect_lt(tasks(), total)
  # A kill while writing leaves a partial file behind; make sure there is one.
  writeBin(as.raw(1:10), file.path(dir, "partial-killed.tmp"))

  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  # The child ran in one session; the resumed run uses the future route: the same streams.
  set.seed(31)
  resumed <- do.call(quiet_tasks, c(args, list(checkpoint = dir, parallel = TRUE)))
  set.seed(31)
  uninterrupted <- do.call(quiet_tasks, c(args, list(parallel = TRUE)))
  expect_identical(as.data.frame(resumed), as.data.frame(uninterrupted))
  expect_identical(attr(resumed, "replicates"), attr(uninterrupted, "replicates"))
  expect_identical(attr(resumed, "seed"), attr(uninterrupted, "seed"))
  # The finished tasks were read, not written again; the rest were added and the partial file
  # removed.
  after <- checkpoint_digests(dir)
  expect_identical(after[names(finished)], finished)
  expect_identical(sum(startsWith(names(after), "task-")), as.integer(total))
  expect_false(any(endsWith(names(after), ".tmp")))
})

test_that("damaged or missing task files are computed again", {
  d <- tasks_fixture()
  dir <- new_checkpoint_dir()
  run <- function() {
    set.seed(4)
    quiet_tasks(d$case, d$G, d$sets, model = "binomial", resampling = "permutation",
                replicates = 20, chunk_size = 8, set_chunk_size = 3, checkpoint = dir)
  }
  reference <- run()
  damages <- list(
    truncated = function(path) writeBin(readBin(path, "raw", 20), path),
    garbage = function(path) writeBin(as.raw(0:255), path),
    wrong_shape = function(path) {
      saved <- readRDS(path)
      saved$values <- saved$values[, -1, drop = FALSE]
      saveRDS(saved, path)
    },
    other_run = function(path) {
      saved <- readRDS(path)
      saved$key <- "0123"
      saveRDS(saved, path)
    },
    deleted = function(path) unlink(path)
  )
  for (name in names(damages)) {
    damages[[name]](file.path(dir, "task-2-2.rds"))
    again <- run()
    expect_identical(attr(again, "replicates"), attr(reference, "replicates"), label = name)
    expect_identical(as.data.frame(again), as.data.frame(reference), label = name)
  }
})

test_that("a checkpoint of other inputs or arguments is refused and left as it was", {
  d <- tasks_fixture()
  dir <- new_checkpoint_dir()
  base <- list(outcome = d$trait, markers = d$G, sets = d$sets, resampling = "monte carlo",
               replicates = 20, chunk_size = 8, checkpoint = dir)
  run <- function(changes = list(), seed = 6) {
    set.seed(seed)
    do.call(quiet_tasks, replace(base, names(changes), changes))
  }
  run()
  kept <- checkpoint_digests(dir)
  changed_markers <- d$G
  changed_markers[7, 4] <- changed_markers[7, 4] + 1L
  cases <- list(
    list(changes = list(outcome = d$trait + 1), names = "`outcome`"),
    list(changes = list(markers = changed_markers), names = "`markers`"),
    list(changes = list(markers = replace(d$G + 0, 123, d$G[123] + 1e-9)), names = "`markers`"),
    list(changes = list(markers = d$G[, 10:1]), names = "`markers`"),
    list(changes = list(covariates = seq_len(50)), names = "`covariates`"),
    list(changes = list(sets = d$sets[-1]), names = "`sets`"),
    list(changes = list(sets = rev(d$sets)), names = "`sets`"),
    list(changes = list(outcome = d$case, model = "binomial", variance = "empirical"),
         names = "`outcome`, `model`"),
    list(changes = list(resampling = "permutation"), names = "`resampling`"),
    list(changes = list(tolerance = 1e-6), names = "`tolerance`"),
    list(changes = list(replicates = 21), names = "`replicates`"),
    list(changes = list(chunk_size = 10), names = "`chunk_size`"),
    list(changes = list(set_chunk_size = 2), names = "`set_chunk_size`"),
    list(changes = list(), seed = 7, names = "the random-number seed"),
    list(changes = list(replicates = 30, chunk_size = 5),
         names = "`replicates`, `chunk_size`")
  )
  for (case in cases) {
    message <- tryCatch({
      run(case$changes, if (is.null(case$seed)) 6 else case$seed)
      "no error"
    }, error = conditionMessage)
    label <- case$names
    expect_match(message, paste0("`checkpoint`: the directory \"", normalizePath(dir),
                                 "\" holds a run that differs from this call in ",
                                 case$names, ";"), fixed = TRUE, label = label)
    expect_identical(checkpoint_digests(dir), kept, label = label)
  }
  # Neither the seed hint nor a refusal applies to options that leave the replicates alone.
  set.seed(6)
  expect_no_error(do.call(quiet_tasks, c(base, list(
    threads = 2, adjust = "holm", diagnostics = TRUE, keep_replicates = FALSE
  ))))
  expect_match(tryCatch(run(list(), 7), error = conditionMessage),
               "call set.seed() as before the interrupted run", fixed = TRUE)
})

test_that("a checkpoint path that cannot hold a run is refused", {
  d <- tasks_fixture()
  file <- tempfile()
  writeLines("x", file)
  on.exit(unlink(file), add = TRUE)
  orphans <- new_checkpoint_dir()
  saveRDS(list(values = 1), file.path(orphans, "task-1-1.rds"))
  foreign <- new_checkpoint_dir()
  saveRDS(list(a = 1), file.path(foreign, "manifest.rds"))
  cases <- list(
    list(checkpoint = file, error = "`checkpoint` must be a directory"),
    list(checkpoint = orphans, error = "holds task files but no manifest"),
    list(checkpoint = foreign, error = "is not a checkpoint manifest of this package"),
    list(checkpoint = 3, error = "`checkpoint` must be the path of a directory"),
    list(checkpoint = c("a", "b"), error = "`checkpoint` must be the path of a directory"),
    list(checkpoint = NA_character_, error = "`checkpoint` must be the path of a directory")
  )
  for (case in cases) {
    expect_error(quiet_tasks(d$trait, d$G, d$sets, resampling = "permutation",
                             replicates = 5, checkpoint = case$checkpoint),
                 case$error, fixed = TRUE, label = case$error)
  }
  expect_warning(fit <- quiet_tasks(d$trait, d$G, d$sets, checkpoint = new_checkpoint_dir()),
                 "`checkpoint` is ignored without resampling")
  expect_null(attr(fit, "replicates"))
  for (bad in list(0, 2.5, "a", NA)) {
    expect_error(quiet_tasks(d$trait, d$G, d$sets, resampling = "permutation",
                             replicates = 5, parallel = FALSE, set_chunk_size = bad),
                 "`set_chunk_size` must be a whole number of at least 1", fixed = TRUE)
  }
})

test_that("a failed task is run once more, and a second failure names it", {
  skip_if_not_installed("future")
  d <- tasks_fixture()
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  args <- list(d$trait, d$G, d$sets, resampling = "permutation", replicates = 22,
               chunk_size = 10, set_chunk_size = 2)
  set.seed(12)
  reference <- do.call(quiet_tasks, c(args, list(parallel = TRUE)))
  # The task of sets 3 and 4 with the last, partial chunk of replicates (21 to 22).
  target <- function(sets, replicates) length(sets) == 2L && replicates == 2L &&
    identical(sets[[1]], 6:10)
  routes <- list(
    list(parallel = TRUE, checkpoint = FALSE),
    list(parallel = TRUE, checkpoint = TRUE),
    list(parallel = FALSE, checkpoint = TRUE)
  )
  for (route in routes) {
    label <- paste("parallel", route$parallel, "checkpoint", route$checkpoint)
    extra <- list(parallel = route$parallel,
                  checkpoint = if (route$checkpoint) new_checkpoint_dir())
    calls <- 0L
    once <- function(sets, replicates) {
      if (!target(sets, replicates)) return(FALSE)
      calls <<- calls + 1L
      calls == 1L
    }
    set.seed(12)
    retried <- with_failing_task(once, do.call(quiet_tasks, c(args, extra)))
    expect_identical(calls, 2L, label = label)
    expect_identical(as.data.frame(retried), as.data.frame(reference), label = label)
    expect_identical(attr(retried, "replicates"), attr(reference, "replicates"),
                     label = label)

    extra$checkpoint <- if (route$checkpoint) new_checkpoint_dir()
    set.seed(12)
    message <- tryCatch(with_failing_task(target, do.call(quiet_tasks, c(args, extra))),
                        error = conditionMessage)
    expect_match(message, paste0("The task of sets 3 to 4 (\"c\" to \"d\") with replicates ",
                                 "21 to 22 failed twice: injected task failure."),
                 fixed = TRUE, label = label)
    if (route$checkpoint) {
      expect_match(message, paste0("The checkpoint \"", normalizePath(extra$checkpoint),
                                   "\" keeps the 8 of 9 tasks that finished; the same call ",
                                   "resumes from them."), fixed = TRUE, label = label)
      set.seed(12)
      resumed <- do.call(quiet_tasks, c(args, extra))
      expect_identical(as.data.frame(resumed), as.data.frame(reference), label = label)
    } else {
      expect_match(message, "Give `checkpoint` a directory to keep the finished tasks",
                   fixed = TRUE, label = label)
    }
  }
})

test_that("a worker killed partway costs its unfinished tasks, not the run", {
  skip_if_not_installed("callr")
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_on_cran()
  skip_on_os("windows")
  d <- tasks_fixture(n = 80)
  args <- list(d$trait, d$G, d$sets, resampling = "monte carlo", replicates = 60,
               chunk_size = 3, set_chunk_size = 3)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  set.seed(17)
  reference <- do.call(quiet_tasks, c(args, list(parallel = TRUE)))

  future::plan(future::multisession, workers = 2)
  # Slow the tasks down on both workers (a relaunched worker runs at full speed) and learn
  # their process ids; the two sleeping elements run on different workers.
  pids <- unlist(future.apply::future_lapply(1:2, function(i) {
    suppressMessages(trace("quorvin_replicates", tracer = quote(Sys.sleep(0.05)),
                           where = asNamespace("Quorvin"), print = FALSE))
    Sys.sleep(1)
    Sys.getpid()
  }))
  expect_length(unique(pids), 2L)
  dir <- new_checkpoint_dir()
  killer <- callr::r_bg(function(dir, pid) {
    while (length(list.files(dir, pattern = "^task-")) < 3) Sys.sleep(0.01)
    tools::pskill(pid)
    length(list.files(dir, pattern = "^task-"))
  }, args = list(dir = dir, pid = pids[1]))
  on.exit(killer$kill(), add = TRUE)
  set.seed(17)
  survived <- do.call(quiet_tasks, c(args, list(parallel = TRUE, checkpoint = dir)))
  killer$wait()
  expect_lt(killer$get_result(), 2 * 20)
  expect_identical(as.data.frame(survived), as.data.frame(reference))
  expect_identical(attr(survived, "replicates"), attr(reference, "replicates"))
})

test_that("the failure message says what failed, where, and what the checkpoint keeps", {
  grid <- Quorvin:::task_grid(n_sets = 5, B = 22, set_chunk_size = 2, chunk_size = 10)
  labels <- list(number = c(1L, 2L, 4L, 5L, 6L), name = c("a", "b", "d", "e", "f"))
  done <- replace(rep(TRUE, 9), c(4, 5, 6), FALSE)
  store <- list(dir = "/runs/here")
  cases <- list(
    list(failure = list(tasks = 5L, message = "boom.", worker = FALSE), store = NULL,
         message = paste0("The task of sets 4 to 5 (\"d\" to \"e\") with replicates 11 to 20 ",
                          "failed twice: boom. Give `checkpoint` a directory")),
    list(failure = list(tasks = 4:6, message = "worker died", worker = TRUE, started = TRUE),
         store = store,
         message = paste0("The worker running the task of sets 4 to 5 (\"d\" to \"e\") with ",
                          "replicates 1 to 10 (or one of the 2 unfinished tasks after it in ",
                          "its group) failed twice: worker died. The checkpoint ",
                          "\"/runs/here\" keeps the 6 of 9 tasks that finished")),
    list(failure = list(tasks = 6L, message = "too big", worker = TRUE, started = FALSE),
         store = store,
         message = paste0("The future for the task of sets 4 to 5 (\"d\" to \"e\") with ",
                          "replicates 21 to 22 could not be started, twice: too big.")),
    list(failure = list(tasks = 8:9, message = "gone", worker = TRUE, started = TRUE),
         store = NULL,
         message = "The task of sets 4 to 5 (\"d\" to \"e\") with replicates 1 to 10 failed twice.")
  )
  # The grid: set chunks (1, 2), (3, 4), (5) by replicate chunks 1-10, 11-20, 21-22.
  expect_identical(grid$set_from, rep(c(1L, 3L, 5L), each = 3))
  expect_identical(grid$replicate_to, rep(c(10L, 20L, 22L), 3))
  for (case in cases) {
    message <- tryCatch(Quorvin:::stop_task_failure(grid, done, list(case$failure),
                                                    case$store, labels),
                        error = conditionMessage)
    expect_match(message, case$message, fixed = TRUE)
  }
  one <- Quorvin:::task_grid(n_sets = 1, B = 3, set_chunk_size = NULL, chunk_size = 5)
  expect_identical(unlist(one[1, ]), c(set_chunk = 1L, replicate_chunk = 1L, set_from = 1L,
                                       set_to = 1L, replicate_from = 1L, replicate_to = 3L))
  expect_match(tryCatch(Quorvin:::stop_task_failure(one, FALSE, list(), NULL,
                                                    list(number = 7L, name = "g")),
                        error = conditionMessage),
               "The task of sets 7 (\"g\") with replicates 1 to 3 failed twice.", fixed = TRUE)
})
