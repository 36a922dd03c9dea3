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
    Quorvin:::quorvin_replicates(native$y, native$status, native$G, matrix(0, 0, 0),
                                 native$sets, native$model, "empirical", native$resampling,
                                 sqrt(.Machine$double.eps), b, 1L, unit_free = TRUE)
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

# Two background workers that each run `startup` (quoted) as they start, a relaunched worker
# included: traces set there reach every future, whichever worker takes it.
plan_traced_workers <- function(startup) {
  future::plan(future::multisession, workers = 2, rscript_startup = startup)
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
    # The reference is the plain route's, with Breslow's ties.
    cox = list(outcome = survival::Surv(d$time, d$status), y = d$time, status = d$status + 0,
               model = "cox", resampling = "permutation", extra = list(ties = "breslow"))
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
        fit <- do.call(quiet_tasks, c(list(m$outcome, d$G, d$sets, model = m$model,
                                           variance = "empirical", resampling = m$resampling,
                                           replicates = B, parallel = TRUE,
                                           chunk_size = chunk_size,
                                           set_chunk_size = split$set_chunk_size), m$extra))
        expect_identical(.Random.seed, attr(references[[name]], "after"), label = label)
        expect_identical(unname(attr(fit, "replicates")),
                         structure(references[[name]], after = NULL), label = label)
        # The table is the one that the sequential route builds from the same replicates.
        plain <- do.call(quiet_tasks, c(list(m$outcome, d$G, d$sets, model = m$model,
                                             variance = "empirical"), m$extra))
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

test_that("one seed gives one table in every mode, fixed and adaptive", {
  skip_if_not_installed("future")
  d <- tasks_fixture()
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  run <- function(...) {
    set.seed(8)
    fit <- quiet_tasks(d$case, d$G, d$sets, model = "binomial", resampling = "permutation",
                       chunk_size = 7, ...)
    list(table = as.data.frame(fit), replicates = attr(fit, "replicates"),
         after = get(".Random.seed", envir = globalenv()))
  }
  modes <- list(
    sequential = list(), threads = list(threads = 2),
    "future, sequential plan" = list(parallel = TRUE),
    "future, set chunks" = list(parallel = TRUE, set_chunk_size = 2),
    "checkpoint in this session" = list(checkpoint = "new"),
    "checkpoint, resumed" = list(checkpoint = "half"),
    "future, checkpoint" = list(parallel = TRUE, checkpoint = "new", set_chunk_size = 3),
    "adaptive" = list(adaptive = TRUE), "adaptive, threads" = list(adaptive = TRUE, threads = 2),
    "adaptive, future" = list(adaptive = TRUE, parallel = TRUE)
  )
  fixed <- run(replicates = 40)
  adaptive <- run(replicates = 400, adaptive = TRUE, min_replicates = 30, exceedances = 10)
  expect_gt(max(adaptive$table$replicates_used, na.rm = TRUE), 30)
  check <- function(label, extra) {
    reference <- if (isTRUE(extra$adaptive)) adaptive else fixed
    sizes <- if (isTRUE(extra$adaptive)) {
      list(replicates = 400, min_replicates = 30, exceedances = 10)
    } else {
      list(replicates = 40)
    }
    if (identical(extra$checkpoint, "new")) {
      extra$checkpoint <- new_checkpoint_dir()
    }
    if (identical(extra$checkpoint, "half")) {
      # Half the tasks of a complete run removed: the resumed run computes them again.
      extra$checkpoint <- new_checkpoint_dir()
      do.call(run, c(sizes, extra))
      tasks <- list.files(extra$checkpoint, pattern = "^task-", full.names = TRUE)
      unlink(tasks[c(TRUE, FALSE)])
    }
    got <- do.call(run, c(sizes, extra))
    expect_identical(got$table, reference$table, label = label)
    expect_identical(got$replicates, reference$replicates, label = label)
    # The session's generator moves on alike.
    expect_identical(got$after, reference$after, label = label)
  }
  for (name in names(modes)) {
    check(name, modes[[name]])
  }
  skip_on_cran()
  future::plan(future::multisession, workers = 2)
  check("2 workers", list(parallel = TRUE, set_chunk_size = 2))
  check("2 workers, checkpoint", list(parallel = TRUE, checkpoint = "new"))
  check("2 workers, adaptive", list(parallel = TRUE, adaptive = TRUE))
})

test_that("the chunk streams are the layout's: stream c from S_(c - 1), and the session moves on", {
  set.seed(3)
  start <- .Random.seed
  streams <- Quorvin:::replicate_streams()
  after <- .Random.seed
  # By hand: the session's state switched to L'Ecuyer-CMRG, then one substream into each of
  # its successive streams.
  assign(".Random.seed", start, envir = globalenv())
  RNGkind("L'Ecuyer-CMRG")
  s <- .Random.seed
  RNGkind("Mersenne-Twister")
  assign(".Random.seed", start, envir = globalenv())
  sample.int(1L, 1L)
  sample.int(1L, 1L)
  expect_identical(after, .Random.seed)
  for (c in 1:4) {
    expect_identical(streams$get(c), parallel::nextRNGSubStream(s), label = paste("chunk", c))
    s <- parallel::nextRNGStream(s)
  }
  streams$set(2, 1:7)
  expect_identical(streams$get(2), 1:7)
  # The validation studies' tasks take the streams themselves, one step on.
  root <- parallel::nextRNGStream(s)
  three <- Quorvin:::lecuyer_streams(root, 3, skip = 1L)
  expect_identical(three[[1]], parallel::nextRNGStream(root))
  expect_identical(three[[3]], parallel::nextRNGStream(parallel::nextRNGStream(three[[1]])))
  # A round of replicates cut at chunk ends.
  pieces <- Quorvin:::stream_pieces(from = 5, count = 12, chunk_size = 4)
  expect_identical(pieces$chunk, c(2, 3, 4, 5))
  expect_identical(pieces$count, c(3, 4, 4, 1))
  expect_identical(pieces$first, c(6, 9, 13, 17))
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
    # Slow every task down so that the parent can kill the run partway through (every route
    # draws its replicates through native_replicates()).
    suppressMessages(trace("native_replicates", tracer = quote(Sys.sleep(0.05)),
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

test_that("a task file that does not fit its task is set aside, named, and its task run again", {
  skip_if_not_installed("future")
  d <- tasks_fixture()
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  args <- list(d$case, d$G, d$sets, model = "binomial", resampling = "permutation",
               replicates = 20, chunk_size = 8, set_chunk_size = 3)
  run <- function(dir, seed = 4) {
    set.seed(seed)
    do.call(quiet_tasks, c(args, list(checkpoint = dir)))
  }
  set.seed(4)
  uninterrupted <- do.call(quiet_tasks, c(args, list(parallel = TRUE)))
  # The same grid from another seed: task files of another run.
  other <- new_checkpoint_dir()
  run(other, seed = 5)
  edit <- function(path, change) saveRDS(change(readRDS(path)), path)
  swap <- function(dir, a, b) {
    paths <- file.path(dir, c(a, b))
    held <- lapply(paths, readBin, what = "raw", n = 1e6)
    writeBin(held[[2]], paths[1])
    writeBin(held[[1]], paths[2])
  }
  # The grid: set chunks (1 to 3) and (4, 5) by replicate chunks 1-8, 9-16 and 17-20, so
  # tasks 1-1 and 1-2 hold values of the same shape.
  cases <- list(
    list(name = "swapped", files = c("task-1-1.rds", "task-1-2.rds"),
         damage = function(dir) swap(dir, "task-1-1.rds", "task-1-2.rds"),
         why = c("it holds the task of set chunk 1 and replicate chunk 2",
                 "it holds the task of set chunk 1 and replicate chunk 1")),
    list(name = "swapped, chunk numbers and ranges edited to fit", files = "task-1-2.rds",
         damage = function(dir) {
           file.copy(file.path(dir, "task-1-1.rds"), file.path(dir, "task-1-2.rds"),
                     overwrite = TRUE)
           edit(file.path(dir, "task-1-2.rds"), function(x) {
             replace(x, c("replicate_chunk", "replicates"), list(2L, c(9L, 16L)))
           })
         },
         why = "it does not match its checksum"),
    list(name = "swapped, chunk numbers edited to fit", files = "task-1-2.rds",
         damage = function(dir) {
           file.copy(file.path(dir, "task-1-1.rds"), file.path(dir, "task-1-2.rds"),
                     overwrite = TRUE)
           edit(file.path(dir, "task-1-2.rds"), function(x) replace(x, "replicate_chunk", 2L))
         },
         why = "it holds other sets or replicates than its task"),
    list(name = "an edited value", files = "task-2-2.rds",
         damage = function(dir) edit(file.path(dir, "task-2-2.rds"), function(x) {
           x$values[2, 5] <- x$values[2, 5] * (1 + .Machine$double.eps)
           x
         }),
         why = "it does not match its checksum: edited or damaged"),
    list(name = "an edited value, shape kept", files = "task-2-3.rds",
         damage = function(dir) edit(file.path(dir, "task-2-3.rds"), function(x) {
           x$values[, 1:2] <- x$values[, 2:1]
           x
         }),
         why = "it does not match its checksum"),
    list(name = "truncated", files = "task-2-2.rds",
         damage = function(dir) {
           path <- file.path(dir, "task-2-2.rds")
           writeBin(readBin(path, "raw", 20), path)
         },
         why = "it cannot be read: truncated or damaged"),
    list(name = "garbage", files = "task-1-3.rds",
         damage = function(dir) writeBin(as.raw(0:255), file.path(dir, "task-1-3.rds")),
         why = "it cannot be read: truncated or damaged"),
    list(name = "from another run", files = "task-2-2.rds",
         damage = function(dir) file.copy(file.path(other, "task-2-2.rds"), dir,
                                          overwrite = TRUE),
         why = "it belongs to another run"),
    list(name = "of another shape", files = "task-2-2.rds",
         damage = function(dir) edit(file.path(dir, "task-2-2.rds"), function(x) {
           x$values <- x$values[, -1, drop = FALSE]
           x
         }),
         why = "its values are not the 2 x 8 matrix of its task"),
    list(name = "not a task file", files = "task-2-1.rds",
         damage = function(dir) saveRDS(list(values = matrix(0, 2, 8)),
                                        file.path(dir, "task-2-1.rds")),
         why = "it is not a task file of this version of the package"),
    list(name = "deleted", files = character(),
         damage = function(dir) unlink(file.path(dir, "task-2-2.rds")))
  )
  for (case in cases) {
    dir <- new_checkpoint_dir()
    expect_identical(as.data.frame(run(dir)), as.data.frame(uninterrupted), label = case$name)
    kept <- checkpoint_digests(dir)
    case$damage(dir)
    damaged <- checkpoint_digests(dir)[case$files]
    if (length(case$files) == 0L) {
      expect_no_warning(again <- run(dir), message = "set aside")
    } else {
      message <- NULL
      again <- withCallingHandlers(run(dir), warning = function(w) {
        message <<- c(message, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      expect_length(message, 1L)
      paths <- file.path(normalizePath(dir), case$files)
      for (k in seq_along(paths)) {
        expect_match(message, paste0("\"", paths[k], "\" does not fit this run (", case$why[k]),
                     fixed = TRUE, label = case$name)
        expect_match(message, paste0("renamed \"", case$files[k], ".set-aside\""), fixed = TRUE,
                     label = case$name)
      }
      expect_match(message, if (length(paths) == 1L) "its task is run again." else
        paste(length(paths), "task files do not fit this run"), fixed = TRUE)
    }
    # The same table and replicates as the uninterrupted run; the task files as they were
    # written, and the ones set aside kept, renamed, as they were found.
    expect_identical(as.data.frame(again), as.data.frame(uninterrupted), label = case$name)
    expect_identical(attr(again, "replicates"), attr(uninterrupted, "replicates"),
                     label = case$name)
    after <- checkpoint_digests(dir)
    expect_identical(after[names(kept)], kept, label = case$name)
    expect_identical(unname(after[sprintf("%s.set-aside", case$files)]), unname(damaged),
                     label = case$name)
    # Once redone, nothing is set aside again.
    expect_no_warning(run(dir))
    expect_identical(checkpoint_digests(dir), after, label = case$name)
  }
  # A second file set aside for the same task takes the next free name.
  dir <- new_checkpoint_dir()
  run(dir)
  for (k in 1:2) {
    writeBin(as.raw(k), file.path(dir, "task-1-1.rds"))
    expect_warning(run(dir), paste0("renamed \"task-1-1.rds.set-aside",
                                    if (k == 2) "-2", "\""), fixed = TRUE)
  }
  expect_identical(readBin(file.path(dir, "task-1-1.rds.set-aside-2"), "raw"), as.raw(2))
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
    list(changes = list(covariates = seq_len(50)),
         names = "the null model (`covariates`, `strata`, `weights`, `model` or `variance`)"),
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
  # A directory of an earlier version, whose task files carry no checksum.
  earlier <- new_checkpoint_dir()
  saveRDS(list(format = 1L, fingerprint = list(outcome = "0123"), version = "0.0.9"),
          file.path(earlier, "manifest.rds"))
  cases <- list(
    list(checkpoint = file, error = "`checkpoint` must be a directory"),
    list(checkpoint = orphans, error = "holds task files but no manifest"),
    list(checkpoint = foreign, error = "is not a checkpoint manifest of this package"),
    list(checkpoint = earlier,
         error = paste0("holds a run of Quorvin 0.0.9 in a format that this version cannot ",
                        "check; give a new directory")),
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

# Traces the checked writer so that after `ok` writes (a new checkpoint's manifest is the
# first) every file goes to `target` instead: "/dev/full", a full disk that shows only when the
# buffered bytes are flushed, or a path under a file, which cannot be created (as in a
# read-only directory, which root could still write to).
with_failing_writes <- function(ok, target, code) {
  writes <- 0L
  fails <- function() {
    writes <<- writes + 1L
    writes > ok
  }
  suppressMessages(trace("write_bytes", tracer = bquote(if (.(fails)()) path <- .(target)),
                         where = asNamespace("Quorvin"), print = FALSE))
  on.exit(suppressMessages(untrace("write_bytes", where = asNamespace("Quorvin"))))
  force(code)
}

test_that("a task that cannot be written warns once, and the run says what the checkpoint holds", {
  skip_if_not_installed("future")
  d <- tasks_fixture()
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  # 3 set chunks by 8 replicate chunks: 24 tasks.
  args <- list(d$trait, d$G, d$sets, resampling = "permutation", replicates = 40,
               chunk_size = 5, set_chunk_size = 2)
  set.seed(3)
  reference <- do.call(quiet_tasks, args)
  a_file <- tempfile()
  writeLines("x", a_file)
  unopenable <- file.path(a_file, "partial.tmp")
  full <- if (file.exists("/dev/full")) "/dev/full" else unopenable
  run <- function(dir, parallel, ok = Inf, target = full) {
    warnings <- list()
    set.seed(3)
    fit <- withCallingHandlers(
      with_failing_writes(ok, target, do.call(quiet_tasks, c(args, list(
        parallel = parallel, checkpoint = dir)))),
      warning = function(w) {
        warnings[[length(warnings) + 1L]] <<- w
        invokeRestart("muffleWarning")
      })
    list(fit = fit, warnings = warnings)
  }
  # A checkpoint that holds every task but two, and cannot take any more.
  read_only <- new_checkpoint_dir()
  run(read_only, FALSE)
  unlink(file.path(read_only, c("task-1-4.rds", "task-3-8.rds")))
  cases <- list(
    list(label = "disk full after two tasks", dir = new_checkpoint_dir(), parallel = FALSE,
         ok = 3L, target = full, held = 2L),
    list(label = "disk full, tasks on futures", dir = new_checkpoint_dir(), parallel = TRUE,
         ok = 3L, target = full, held = 2L),
    list(label = "read-only, two tasks missing", dir = read_only, parallel = FALSE, ok = 0L,
         target = unopenable, held = 22L)
  )
  for (case in cases) {
    out <- run(case$dir, case$parallel, case$ok, case$target)
    expect_identical(as.data.frame(out$fit), as.data.frame(reference), label = case$label)
    expect_identical(attr(out$fit, "checkpoint_tasks"), c(held = case$held, tasks = 24L),
                     label = case$label)
    # One warning at the first task not written, naming the directory, and one at the end.
    classes <- vapply(out$warnings, function(w) class(w)[1], "")
    expect_identical(classes, c("quorvin_checkpoint_unwritten", "quorvin_checkpoint_incomplete"),
                     label = case$label)
    dir <- normalizePath(case$dir)
    expect_match(conditionMessage(out$warnings[[1]]),
                 paste0("cannot be written to the directory \"", dir, "\" ("), fixed = TRUE)
    expect_match(conditionMessage(out$warnings[[2]]),
                 paste0("the directory \"", dir, "\" holds ", case$held, " of the 24 tasks ",
                        "of this run; the other ", 24L - case$held, " could not be written"),
                 fixed = TRUE)
    # Nothing empty, cut or half-written is left under a task's name.
    files <- list.files(case$dir, full.names = TRUE)
    expect_length(grep("/task-[0-9]+-[0-9]+[.]rds$", files), case$held)
    expect_false(any(grepl("[.]tmp$", files)))
    expect_true(all(file.size(files) > 0))
  }
  # Once the disk has room, the same call completes the checkpoint, without a word.
  again <- run(cases[[1]]$dir, FALSE)
  expect_length(again$warnings, 0L)
  expect_identical(attr(again$fit, "checkpoint_tasks"), c(held = 24L, tasks = 24L))
  expect_identical(as.data.frame(again$fit), as.data.frame(reference))
  # A run that also fails counts the task files on disk, not the tasks done: of the 16 tasks
  # of sets 1 to 4 two were written, and those of set 5 failed twice.
  message <- tryCatch(suppressMessages(with_failing_task(
    function(sets, replicates) length(sets) == 1L,
    run(new_checkpoint_dir(), FALSE, ok = 3L))), error = conditionMessage)
  expect_match(message, paste0("keeps 2 of the 24 tasks (14 more finished but could not be ",
                               "written to it); the same call resumes from them."), fixed = TRUE)
  # A manifest that cannot be written stops the run before anything is computed.
  expect_error(run(new_checkpoint_dir(), FALSE, 0L),
               "`checkpoint`: cannot write \"[^\"]+manifest.rds\" \\(.+\\); check the space")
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
    expect_message(retried <- with_failing_task(once, do.call(quiet_tasks, c(args, extra))),
                   "1 of 9 tasks did not finish (injected task failure); they are run again",
                   fixed = TRUE, class = "quorvin_rerun")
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

test_that("a failure every worker hits is reported once, with the workers' library paths", {
  skip_if_not_installed("future")
  skip_on_cran()
  d <- tasks_fixture()
  args <- list(d$trait, d$G, d$sets, resampling = "permutation", replicates = 30,
               chunk_size = 5, set_chunk_size = 2, parallel = TRUE)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  # Workers whose library paths do not hold Quorvin (where a batch job looks elsewhere).
  empty <- tempfile("empty-library-")
  dir.create(empty)
  # The workers keep the library of the future package that this session uses.
  libraries <- c(empty, dirname(find.package("future")))
  skip_if(nzchar(system.file(package = "Quorvin", lib.loc = c(libraries, .Library.site,
                                                              .Library))))
  future::plan(future::multisession, workers = 2, rscript_libs = libraries)
  dir <- new_checkpoint_dir()
  set.seed(4)
  expect_no_message(
    message <- tryCatch(do.call(quiet_tasks, c(args, checkpoint = dir)),
                        error = conditionMessage),
    class = "quorvin_rerun"
  )
  expect_match(message, paste0("^The checkpoint \"", normalizePath(dir), "\" keeps the 0 of ",
                               "18 tasks that finished; the same call resumes from them. The ",
                               "tasks cannot run on the future workers, so they were not run ",
                               "again: the worker on \"[^\"]+\" cannot load Quorvin from its ",
                               "library paths \"", normalizePath(empty), "\""))
  expect_match(message, "Slurm template, `r_libs = .libPaths()` in `resources`", fixed = TRUE)
  # Every group failing as a whole, the same way (here: its code stops on both workers): no
  # second round, no advice about checkpoints.
  plan_traced_workers(quote(suppressMessages(
    trace("run_task_group", tracer = quote(stop("injected group failure")),
          where = asNamespace("Quorvin"), print = FALSE)
  )))
  set.seed(4)
  expect_no_message(
    message <- tryCatch(do.call(quiet_tasks, args), error = conditionMessage),
    class = "quorvin_rerun"
  )
  future::plan(future::sequential)
  expect_match(message, paste0("^The worker running the task of sets 1 to 2 .* failed, as did ",
                               "every other group \\(none was run again\\): injected group ",
                               "failure\\."))
  expect_match(message, "The backend's own logs say more", fixed = TRUE)
  expect_no_match(message, "Give `checkpoint`", fixed = TRUE)
  # A single group lost once tells nothing of the others: it runs again.
  set.seed(4)
  reference <- do.call(quiet_tasks, args)
  calls <- 0L
  suppressMessages(trace("run_task_group", where = asNamespace("Quorvin"), print = FALSE,
                         tracer = bquote(if (.(function() {
                           calls <<- calls + 1L
                           calls == 1L
                         })()) stop("job lost"))))
  on.exit(suppressMessages(untrace("run_task_group", where = asNamespace("Quorvin"))),
          add = TRUE)
  set.seed(4)
  expect_message(again <- do.call(quiet_tasks, args),
                 "18 of 18 tasks did not finish (a worker or job was lost", fixed = TRUE,
                 class = "quorvin_rerun")
  expect_identical(calls, 2L)
  expect_identical(as.data.frame(again), as.data.frame(reference))
})

test_that("a group's tasks are counted and written as the group returns, not with the round", {
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  skip_on_cran()
  d <- tasks_fixture()
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  set.seed(14)
  reference <- quiet_tasks(d$trait, d$G, d$sets, resampling = "permutation", replicates = 24,
                           chunk_size = 6)
  on.exit(future::plan(future::sequential), add = TRUE, after = FALSE)
  # On both workers: the checkpoint cannot be written (as on a disk they do not see), and the
  # group holding the last task takes 3 seconds longer.
  plan_traced_workers(quote(suppressMessages({
    trace("write_checkpoint_task", tracer = quote(stop("not visible here")),
          where = asNamespace("Quorvin"), print = FALSE)
    trace("run_task_group", tracer = quote(if (4L %in% ids) Sys.sleep(3)),
          where = asNamespace("Quorvin"), print = FALSE)
  })))
  dir <- new_checkpoint_dir()
  ticks <- numeric(0)
  # progressr signals progress outside interactive sessions only when asked to.
  old_options <- options(progressr.enable = TRUE)
  on.exit(options(old_options), add = TRUE)
  set.seed(14)
  fit <- withCallingHandlers(
    suppressMessages(quorvin(d$trait, d$G, d$sets, resampling = "permutation",
                             replicates = 24, chunk_size = 6, parallel = TRUE,
                             checkpoint = dir),
                     classes = "quorvin_calibration"),
    progression = function(p) {
      if (identical(p$type, "update") && p$amount > 0) {
        ticks <<- c(ticks, rep(as.numeric(Sys.time()), p$amount))
      }
    }
  )
  ended <- as.numeric(Sys.time())
  expect_identical(as.data.frame(fit), as.data.frame(reference))
  # One step per task, the fast group's two well before the end.
  expect_length(ticks, 4L)
  expect_true(all(ended - ticks[1:2] > 2))
  # The calling session wrote the fast group's tasks when it returned, well before the slow
  # group's.
  written <- as.numeric(file.mtime(file.path(dir, sprintf("task-1-%d.rds", 1:4))))
  expect_true(all(!is.na(written)))
  expect_gt(min(written[3:4]) - max(written[1:2]), 2)
})

test_that("dense markers go to the workers once, in a file, or with every future if unseen", {
  skip_if_not_installed("future")
  skip_on_cran()
  d <- tasks_fixture()
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  on.exit(future::plan(future::sequential), add = TRUE, after = FALSE)
  args <- list(d$trait, d$G, d$sets, resampling = "monte carlo", replicates = 20,
               chunk_size = 5, parallel = TRUE)
  set.seed(6)
  reference <- do.call(quiet_tasks, args)
  # What each future was given, recorded in this session.
  launched <- list()
  suppressMessages(trace("launch_group", where = asNamespace("Quorvin"), print = FALSE,
                         tracer = bquote(.(function(native) {
                           launched[[length(launched) + 1L]] <<- list(
                             markers = !is.null(native$markers),
                             file = native$shared_markers$path,
                             there = !is.null(native$shared_markers) &&
                               file.exists(native$shared_markers$path))
                         })(native))))
  on.exit(suppressMessages(untrace("launch_group", where = asNamespace("Quorvin"))),
          add = TRUE)
  run <- function(...) {
    launched <<- list()
    set.seed(6)
    fit <- do.call(quiet_tasks, c(args, list(...)))
    expect_identical(as.data.frame(fit), as.data.frame(reference))
    launched
  }
  future::plan(future::multisession, workers = 2)
  local <- run()
  expect_length(local, 2L)
  expect_false(any(vapply(local, `[[`, TRUE, "markers")))
  expect_true(all(vapply(local, `[[`, TRUE, "there")))
  expect_length(unique(vapply(local, `[[`, "", "file")), 1L)
  expect_false(file.exists(local[[1]]$file))
  # Workers that may be elsewhere: in the checkpoint directory, or else with every future.
  future::plan(future::cluster, workers = rep("localhost", 2))
  remote <- run()
  expect_true(all(vapply(remote, `[[`, TRUE, "markers")))
  dir <- new_checkpoint_dir()
  shared <- run(checkpoint = dir)
  expect_identical(unique(vapply(shared, `[[`, "", "file")), file.path(dir, "markers.bin"))
  expect_false(file.exists(file.path(dir, "markers.bin")))
  # Workers that cannot read the file: the markers are sent with every future instead.
  # (Each worker, a relaunched one included, sets the trace as it starts.)
  unseen_path <- quote(suppressMessages(
    trace("open_shared_markers", where = asNamespace("Quorvin"), print = FALSE,
          tracer = quote(if (!is.null(native$shared_markers)) {
            native$shared_markers$path <- "/nowhere/markers.bin"
          }))
  ))
  future::plan(future::cluster, workers = rep("localhost", 2), rscript_startup = unseen_path)
  expect_message(unseen <- run(checkpoint = new_checkpoint_dir()),
                 "cannot read the markers' file \"/nowhere/markers.bin\"",
                 class = "quorvin_markers_sent")
  expect_identical(vapply(unseen, `[[`, TRUE, "markers"), c(FALSE, FALSE, TRUE, TRUE))
})

test_that("the Slurm template makes a job of the resources asked for", {
  skip_if_not_installed("brew")
  template <- system.file("batchtools", "slurm.tmpl", package = "Quorvin")
  expect_true(file.exists(template))
  render <- function(resources) {
    env <- list2env(list(job.name = "job-1", log.file = file.path(tempdir(), "job-1.log"),
                         uri = "/shared/registry/jobs/job-1.rds", resources = resources))
    out <- tempfile(fileext = ".sh")
    brew::brew(template, output = out, envir = env)
    readLines(out)
  }
  job <- render(list(ncpus = 4, memory = 12000, walltime = 5400, partition = "long",
                     r_libs = c("/shared/R/4.2", "/opt/R/site"), modules = "R/4.2"))
  expect_identical(job[1], "#!/bin/bash")
  expect_true(all(c("#SBATCH --cpus-per-task=4", "#SBATCH --mem=12000M",
                    "#SBATCH --time=90", "#SBATCH --partition=long",
                    "#SBATCH --job-name=quorvin", "module load R/4.2",
                    "export R_LIBS='/shared/R/4.2:/opt/R/site'${R_LIBS:+:$R_LIBS}",
                    "export OMP_NUM_THREADS=4",
                    "Rscript -e 'batchtools::doJobCollection(\"/shared/registry/jobs/job-1.rds\")'")
                  %in% job))
  # Every directive comes before the first command, as sbatch requires.
  commands <- which(!grepl("^(#|$)", job))
  expect_lt(max(grep("^#SBATCH", job)), min(commands))
  plain <- render(list())
  expect_true(all(c("#SBATCH --cpus-per-task=1", "#SBATCH --mem=4000M", "#SBATCH --time=60")
                  %in% plain))
  expect_false(any(grepl("partition|R_LIBS|module", grep("^##", plain, value = TRUE,
                                                           invert = TRUE))))
  # The settings shown in the template's header and in the vignette (where it is installed)
  # give a job every library path of this session in order, a user library included, and
  # leave R_LIBS_USER to the job.
  skip_if(!nzchar(Sys.which("bash")) || !nzchar(Sys.which("env")), "no bash to run the job")
  shown <- list(template = template,
                vignette = system.file("doc", "quorvin.Rmd", package = "Quorvin"))
  for (name in names(shown)[nzchar(shown)]) {
    lines <- sub("^## ?", "", readLines(shown[[name]]))
    from <- grep("plan(future.batchtools::batchtools_slurm,", lines, fixed = TRUE)
    expect_length(from, 1L)
    call <- NULL
    for (to in from:length(lines)) {
      call <- tryCatch(str2lang(paste(lines[from:to], collapse = "\n")), error = function(e) NULL)
      if (!is.null(call)) break
    }
    commands <- grep("^#", render(eval(call$resources)), value = TRUE, invert = TRUE)
    libraries <- grep("R_LIBS", commands, value = TRUE)
    expect_false(any(grepl("R_LIBS_USER", libraries)), label = name)
    # The job's shell runs these lines, then its R lists its library paths.
    paths <- system2("env", c("-u", "R_LIBS", "bash", "-c", shQuote(paste(
      c(libraries, "Rscript -e 'writeLines(.libPaths())'"), collapse = "\n"))),
      stdout = TRUE)
    expect_identical(utils::head(paths, length(.libPaths())), .libPaths(), label = name)
  }
})

test_that("a worker killed partway costs its unfinished tasks, not the run", {
  skip_if_not_installed("future")
  skip_on_cran()
  skip_on_os("windows")
  d <- tasks_fixture()
  # 40 tasks: set chunks 1 and 2 by 20 replicate chunks, a group of 20 for each worker.
  args <- list(d$trait, d$G, d$sets, resampling = "monte carlo", replicates = 60,
               chunk_size = 3, set_chunk_size = 3, parallel = TRUE)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  on.exit(future::plan(future::sequential), add = TRUE, after = FALSE)
  set.seed(17)
  reference <- do.call(quiet_tasks, args)
  # A worker kills itself right after writing its third task when that task is of a set chunk
  # in `victims` (each worker runs one set chunk in the first round); with `once`, a marker
  # file lets that happen once per set chunk, otherwise it happens in every round. Each write
  # is logged, so that a task run twice shows.
  cases <- list(
    list(victims = 1L, once = TRUE, lost = 17L),
    list(victims = 1:2, once = TRUE, lost = 34L),
    list(victims = 1:2, once = FALSE, lost = 34L, held = 12L)
  )
  for (case in cases) {
    label <- paste("victims", toString(case$victims), "once", case$once)
    dir <- new_checkpoint_dir()
    marks <- new_checkpoint_dir()
    log <- file.path(marks, "written")
    plan_traced_workers(bquote(suppressMessages(
      trace("write_checkpoint_task", where = asNamespace("Quorvin"), print = FALSE,
            exit = quote({
              cat(sprintf("%d-%d\n", task$set_chunk, task$replicate_chunk), file = .(log),
                  append = TRUE)
              options(written_here = getOption("written_here", 0L) + 1L)
              marker <- file.path(.(marks), paste0("killed-", task$set_chunk))
              if (getOption("written_here") == 3L && task$set_chunk %in% .(case$victims) &&
                  (!.(case$once) || !file.exists(marker) && file.create(marker))) {
                tools::pskill(Sys.getpid())
              }
            }))
    )))
    reruns <- character()
    set.seed(17)
    survived <- tryCatch(withCallingHandlers(
      do.call(quiet_tasks, c(args, list(checkpoint = dir))),
      quorvin_rerun = function(m) {
        reruns <<- c(reruns, conditionMessage(m))
        invokeRestart("muffleMessage")
      }), error = conditionMessage)
    expect_length(reruns, 1L)
    expect_match(reruns, paste0(case$lost, " of 40 tasks did not finish (a worker or job was ",
                                "lost"), fixed = TRUE, label = label)
    written <- readLines(log)
    if (is.null(case$held)) {
      expect_identical(as.data.frame(survived), as.data.frame(reference), label = label)
      expect_identical(attr(survived, "replicates"), attr(reference, "replicates"),
                       label = label)
      expect_identical(attr(survived, "checkpoint_tasks"), c(held = 40L, tasks = 40L))
      # Every task was written once: the tasks a lost group wrote were read back, not run
      # again.
      expect_setequal(written, sprintf("%d-%d", rep(1:2, each = 20), 1:20))
      expect_length(written, 40L)
    } else {
      # Lost in both rounds: the error counts the task files on disk.
      expect_length(list.files(dir, pattern = "^task-"), case$held)
      expect_length(written, case$held)
      expect_match(survived, paste0("keeps the ", case$held, " of 40 tasks that finished"),
                   fixed = TRUE, label = label)
      future::plan(future::sequential)
      set.seed(17)
      resumed <- do.call(quiet_tasks, c(args, list(checkpoint = dir)))
      expect_identical(as.data.frame(resumed), as.data.frame(reference), label = label)
    }
  }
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
         # What the checkpoint keeps comes first: R cuts a printed error at 1000 bytes.
         message = paste0("^The checkpoint \"/runs/here\" keeps the 6 of 9 tasks that ",
                          "finished; the same call resumes from them. The worker running the ",
                          "task of sets 4 to 5 \\(\"d\" to \"e\"\\) with replicates 1 to 10 ",
                          "\\(or one of the 2 unfinished tasks after it in its group\\) failed ",
                          "twice: worker died\\. The backend's own logs say more"),
         regex = TRUE),
    # Where the backend keeps the logs follows the reason; a long reason is cut at a word.
    list(failure = list(tasks = 4:6, message = paste(rep("lost", 300), collapse = " "),
                        worker = TRUE, started = TRUE,
                        logs = "The job logs are in \"/reg/logs\"."),
         store = NULL,
         message = paste0("failed twice: ", paste(rep("lost", 79), collapse = " "),
                          " .... The job logs are in \"/reg/logs\".")),
    list(failure = list(tasks = 6L, message = "too big", worker = TRUE, started = FALSE),
         store = store,
         message = paste0("The future for the task of sets 4 to 5 (\"d\" to \"e\") with ",
                          "replicates 21 to 22 could not be started, twice: too big.")),
    # The count is that of the task files: some finished tasks could not be written.
    list(failure = list(tasks = 6L, message = "too big", worker = TRUE, started = FALSE),
         store = store, held = 4L,
         message = paste0("The checkpoint \"/runs/here\" keeps 4 of the 9 tasks (2 more ",
                          "finished but could not be written to it); the same call resumes ",
                          "from them.")),
    list(failure = list(tasks = 8:9, message = "gone", worker = TRUE, started = TRUE),
         store = NULL,
         message = "The task of sets 4 to 5 (\"d\" to \"e\") with replicates 1 to 10 failed twice.")
  )
  # The grid: set chunks (1, 2), (3, 4), (5) by replicate chunks 1-10, 11-20, 21-22.
  expect_identical(grid$set_from, rep(c(1L, 3L, 5L), each = 3))
  expect_identical(grid$replicate_to, rep(c(10L, 20L, 22L), 3))
  for (case in cases) {
    held <- if (!is.null(case$store)) if (is.null(case$held)) sum(done) else case$held
    message <- tryCatch(Quorvin:::stop_task_failure(grid, done, list(case$failure),
                                                    case$store, labels, held = held),
                        error = conditionMessage)
    expect_match(message, case$message, fixed = !isTRUE(case$regex))
  }
  one <- Quorvin:::task_grid(n_sets = 1, B = 3, set_chunk_size = NULL, chunk_size = 5)
  expect_identical(unlist(one[1, ]), c(set_chunk = 1L, replicate_chunk = 1L, set_from = 1L,
                                       set_to = 1L, replicate_from = 1L, replicate_to = 3L))
  expect_match(tryCatch(Quorvin:::stop_task_failure(one, FALSE, list(), NULL,
                                                    list(number = 7L, name = "g")),
                        error = conditionMessage),
               "The task of sets 7 (\"g\") with replicates 1 to 3 failed twice.", fixed = TRUE)
})

# The markers forms whose values are those of `G`: the stand-in backing file of every storage
# type, and with bigstatsr its FBM of every type and byte-coded genotypes.
file_forms <- function(G) {
  types <- c("double", "float", "integer", "unsigned short", "unsigned char", "raw")
  forms <- stats::setNames(lapply(types, function(type) layout_fbm(G, type)),
                           paste("stand-in", types))
  if (requireNamespace("bigstatsr", quietly = TRUE)) {
    for (type in types) {
      X <- bigstatsr::FBM(nrow(G), ncol(G), type = type, init = 0)
      X[] <- G
      forms[[paste("bigstatsr", type)]] <- X
    }
    coded <- bigstatsr::FBM.code256(nrow(G), ncol(G), code = c(0, 1, 2, NA, rep(NA, 252)),
                                    init = 0)
    coded[] <- as.raw(G)
    forms[["bigstatsr code256"]] <- coded
  }
  forms
}

# Swaps, in the backing file of `fbm`, the values of rows i and j of column `col`.
swap_in_backing_file <- function(fbm, i, j, col) {
  size <- c(double = 8, float = 4, integer = 4, "unsigned short" = 2, "unsigned char" = 1,
            raw = 1)[[names(fbm$type)]]
  path <- fbm$backingfile
  bytes <- readBin(path, "raw", file.size(path))
  at <- function(row) ((col - 1) * fbm$nrow + row - 1) * size + seq_len(size)
  bytes[c(at(i), at(j))] <- bytes[c(at(j), at(i))]
  writeBin(bytes, path)
}

test_that("the native digest reads a file as the bytes it holds, however it is cut", {
  memory <- function(x) .Call("quorvinDigestMemory", x, PACKAGE = "Quorvin")
  from_file <- function(path, starts, lengths) {
    .Call("quorvinDigestFile", path, as.double(starts), as.double(lengths), PACKAGE = "Quorvin")
  }
  # Ranges that cross the file's read buffer, at offsets that are not multiples of a block.
  buffer <- native_layout()$digest_buffer
  set.seed(3)
  bytes <- as.raw(sample(0:255, 2 * buffer + 37, replace = TRUE))
  path <- tempfile()
  writeBin(bytes, path)
  whole <- memory(bytes)
  expect_match(whole, "^[0-9a-f]{32}$")
  expect_identical(from_file(path, 0, length(bytes)), whole)
  starts <- c(3, buffer - 5, buffer + 11)
  lengths <- c(buffer - 8, 16, buffer + 7)
  picked <- unlist(lapply(seq_along(starts), function(k) starts[k] + seq_len(lengths[k])))
  expect_identical(from_file(path, starts, lengths), memory(bytes[picked]))
  expect_identical(from_file(path, c(0, 100), c(100, length(bytes) - 100)), whole)
  # Every byte and its place count; so does the length (a stream ending in zeros).
  flipped <- replace(bytes, 2 * buffer, xor(bytes[2 * buffer], as.raw(1)))
  expect_false(identical(memory(flipped), whole))
  expect_false(identical(memory(bytes[c(2:1, 3:length(bytes))]), whole))
  expect_false(identical(memory(as.raw(c(1:15, 0))), memory(as.raw(1:15))))
  expect_false(identical(memory(raw(0)), memory(as.raw(0))))
  # Doubles and integers are digested from their bytes.
  expect_identical(memory(c(1.5, -2)), memory(writeBin(c(1.5, -2), raw())))
  expect_identical(memory(1:3), memory(writeBin(1:3, raw())))
  expect_error(from_file(path, length(bytes) - 3, 4),
               paste0("holds ", length(bytes), " bytes, but bytes up to ", length(bytes) + 1,
                      " are needed"), fixed = TRUE)
  expect_error(from_file(tempfile(), 0, 1), "cannot open the backing file")
  expect_error(memory(list(1)), "a double, integer, logical or raw vector is needed")
})

test_that("the markers' fingerprint moves with every value, a swap within a column included", {
  d <- tasks_fixture()
  digest <- Quorvin:::digest_markers
  G <- d$G
  # Two rows whose values differ in column 4; row 3 holds a large value in the same column,
  # beside which a change of one unit is lost to a sum.
  i <- 5
  j <- which(G[, 4] != G[i, 4] & seq_len(50) > 5)[1]
  swapped <- function(x) {
    x[c(i, j), 4] <- x[c(j, i), 4]
    x
  }
  large <- replace(G + 0, cbind(3, 4), 1e20)
  dense <- list(integer = G, double = G + 0, large = large, unnamed = unname(G),
                rows = list(matrix = G, rows = c(1:10, 30:50)),
                filled = list(matrix = G + 0, fill = c(rep(NA, 3), 0.5, rep(NA, 6))))
  for (name in names(dense)) {
    x <- dense[[name]]
    moved <- if (is.list(x)) replace(x, "matrix", list(swapped(x$matrix))) else swapped(x)
    expect_false(identical(digest(x), digest(moved)), label = name)
    # A copy digests as the original.
    expect_identical(digest(x), digest(unserialize(serialize(x, NULL))), label = name)
  }
  expect_false(identical(digest(G), digest(G[, c(2, 1, 3:10)])))
  # A file-backed matrix: from its bytes, not from where the file lies.
  for (name in names(forms <- file_forms(unname(G)))) {
    fbm <- forms[[name]]
    native <- function() Quorvin:::marker_source(fbm, 50)$native
    before <- digest(native())
    swap_in_backing_file(fbm, i, j, 4)
    expect_false(identical(digest(native()), before), label = name)
    swap_in_backing_file(fbm, i, j, 4)
    expect_identical(digest(native()), before, label = name)
    if (startsWith(name, "stand-in")) {
      copy <- fbm
      copy$backingfile <- tempfile(fileext = ".bk")
      file.copy(fbm$backingfile, copy$backingfile)
      expect_identical(digest(Quorvin:::marker_source(copy, 50)$native), before, label = name)
    }
  }
})

test_that("a large backing file is fingerprinted from sampled blocks and its time of change", {
  G <- matrix(as.double(seq_len(500)), 50, 10)
  fbm <- layout_fbm(G, "double")
  native <- Quorvin:::marker_source(fbm, 50)$native
  # 4000 bytes, digested from 4 blocks of 100 bytes at offsets 0, 1300, 2600 and 3900.
  digest <- function() Quorvin:::digest_markers(native, sampled_above = 1000, blocks = 4,
                                                block_bytes = 100)
  when <- as.POSIXct("2026-03-01 12:00:00", tz = "UTC")
  rewrite <- function(index, value) {
    writeBin(as.vector(replace(G, index, value)), fbm$backingfile)
    Sys.setFileTime(fbm$backingfile, when)
  }
  Sys.setFileTime(fbm$backingfile, when)
  before <- digest()
  expect_identical(digest(), before)
  # A value inside a block (offset 1304), or the time of change alone, moves the fingerprint.
  rewrite(164, -1)
  expect_false(identical(digest(), before))
  rewrite(164, 164)
  expect_identical(digest(), before)
  Sys.setFileTime(fbm$backingfile, when + 1)
  expect_false(identical(digest(), before))
  # Between the blocks (offset 800) with the time put back: the documented blind spot.
  rewrite(101, -1)
  expect_identical(digest(), before)
  # Below the threshold every byte counts.
  expect_false(identical(Quorvin:::digest_markers(native),
                         { rewrite(101, 101); Quorvin:::digest_markers(native) }))
})

test_that("file-backed markers of every type resume from a checkpoint, and a change is refused", {
  skip_if_not_installed("future")
  d <- tasks_fixture()
  G <- unname(d$G)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  call <- function(markers, ...) {
    set.seed(9)
    quiet_tasks(d$trait, markers, d$sets, resampling = "permutation", replicates = 18,
                chunk_size = 5, set_chunk_size = 2, ...)
  }
  reference <- call(G + 0, parallel = TRUE)
  same <- function(fit, label) {
    expect_identical(as.data.frame(fit), as.data.frame(reference), label = label)
    expect_identical(attr(fit, "replicates"), attr(reference, "replicates"), label = label)
  }
  j <- which(G[, 4] != G[1, 4])[1]
  for (name in names(forms <- file_forms(G))) {
    fbm <- forms[[name]]
    dir <- new_checkpoint_dir()
    same(call(fbm, checkpoint = dir), name)
    # Interrupted: half of the tasks are missing.
    tasks <- list.files(dir, pattern = "^task-", full.names = TRUE)
    unlink(tasks[c(TRUE, FALSE)])
    same(call(fbm, checkpoint = dir), name)
    kept <- checkpoint_digests(dir)
    # Complete: every task is read back, none is run.
    same(with_failing_task(function(sets, replicates) TRUE, call(fbm, checkpoint = dir)), name)
    # Two values of one column swapped in the backing file: refused, naming the file.
    swap_in_backing_file(fbm, 1, j, 4)
    expect_error(call(fbm, checkpoint = dir), fixed = TRUE, label = name, paste0(
      "differs from this call in `markers` (the content of its backing file \"",
      normalizePath(fbm$backingfile), "\" is not that of the run);"
    ))
    expect_identical(checkpoint_digests(dir), kept, label = name)
    swap_in_backing_file(fbm, 1, j, 4)
    same(call(fbm, checkpoint = dir), name)
    if (startsWith(name, "stand-in")) {
      # The same values in a file at another path (a disk mounted elsewhere) resume the run.
      moved <- fbm
      moved$backingfile <- tempfile(fileext = ".bk")
      file.copy(fbm$backingfile, moved$backingfile)
      same(with_failing_task(function(sets, replicates) TRUE, call(moved, checkpoint = dir)),
           paste(name, "moved"))
    }
  }
})

test_that("dense markers read by rows or with fill values resume from a checkpoint", {
  skip_if_not_installed("future")
  d <- tasks_fixture()
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  with_na <- replace(d$G, cbind(c(2, 9), 4), NA)
  cases <- list(
    dropped = list(outcome = replace(d$trait, c(3, 17), NA), markers = d$G),
    imputed = list(outcome = d$trait, markers = with_na, impute = "mean")
  )
  for (name in names(cases)) {
    call <- function(...) {
      set.seed(3)
      suppressMessages(do.call(quiet_tasks, c(cases[[name]], list(
        sets = d$sets, resampling = "monte carlo", replicates = 12, chunk_size = 5, ...
      ))))
    }
    reference <- call(parallel = TRUE)
    dir <- new_checkpoint_dir()
    expect_identical(as.data.frame(call(checkpoint = dir)), as.data.frame(reference),
                     label = name)
    unlink(list.files(dir, pattern = "^task-1-2", full.names = TRUE))
    resumed <- call(checkpoint = dir)
    expect_identical(as.data.frame(resumed), as.data.frame(reference), label = name)
    expect_identical(attr(resumed, "replicates"), attr(reference, "replicates"), label = name)
  }
})

test_that("file-backed markers with a checkpoint run and resume on workers", {
  skip_if_not_installed("future")
  d <- tasks_fixture()
  G <- unname(d$G)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  call <- function(markers, ...) {
    set.seed(10)
    quiet_tasks(d$case, markers, d$sets, model = "binomial", resampling = "permutation",
                replicates = 16, chunk_size = 4, set_chunk_size = 3, ...)
  }
  reference <- call(G + 0, parallel = TRUE)
  forms <- file_forms(G)
  forms <- forms[intersect(names(forms), c("stand-in unsigned char", "stand-in float",
                                           "bigstatsr double", "bigstatsr code256"))]
  future::plan(future::multisession, workers = 2)
  j <- which(G[, 6] != G[2, 6])[1]
  for (name in names(forms)) {
    fbm <- forms[[name]]
    dir <- new_checkpoint_dir()
    first <- call(fbm, parallel = TRUE, checkpoint = dir)
    expect_identical(as.data.frame(first), as.data.frame(reference), label = name)
    expect_length(list.files(dir, pattern = "^task-"), 8L)
    unlink(list.files(dir, pattern = "^task-[0-9]+-[13]", full.names = TRUE))
    resumed <- call(fbm, parallel = TRUE, checkpoint = dir)
    expect_identical(as.data.frame(resumed), as.data.frame(reference), label = name)
    expect_identical(attr(resumed, "replicates"), attr(reference, "replicates"), label = name)
    # Finished on workers, read back in this session.
    expect_identical(as.data.frame(call(fbm, checkpoint = dir)), as.data.frame(reference),
                     label = name)
    swap_in_backing_file(fbm, 2, j, 6)
    expect_error(call(fbm, parallel = TRUE, checkpoint = dir), fixed = TRUE, label = name,
                 paste0("(the content of its backing file \"", normalizePath(fbm$backingfile),
                        "\" is not that of the run)"))
  }
})

test_that("an error names the batch registry's job logs only for a batchtools future", {
  registry <- list(file.dir = "/shared/registry")
  batch <- structure(list(config = list(reg = registry)),
                     class = c("BatchtoolsFuture", "Future"))
  expect_match(Quorvin:::backend_logs(batch),
               "The job logs are in \"/shared/registry/logs\"", fixed = TRUE)
  local <- structure(list(config = list(reg = registry)), class = "Future")
  expect_null(Quorvin:::backend_logs(local))
  without <- structure(list(config = list()), class = c("BatchtoolsFuture", "Future"))
  expect_null(Quorvin:::backend_logs(without))
})
