# A checkpoint directory keeps the finished tasks of a run (one file per task) and a manifest
# of what the run was made from, so that the same call after an interruption reads the
# finished tasks back instead of computing them again.
#
# Every file appears whole or not at all: it is written under a temporary name in the same
# directory, checked (the write, the close and the size on disk) and then renamed, which is
# atomic within one file system. A process killed while writing leaves at most a
# "partial-*.tmp" file, which is never read and is removed when a run of that directory
# completes. A task file that cannot be written (a full disk, a quota, a read-only directory)
# does not stop the run: one warning names the directory, the end of the run says how many
# tasks it holds, and so does the result (see keep_task() and checkpoint_summary()).
#
# The manifest holds a fingerprint of everything that decides the replicate values: the
# prepared outcome, status, markers and covariates, the sets, the model, variance, resampling
# and tolerance, the number of replicates, both chunk sizes and the random-number state at the
# start. A directory whose manifest differs in any of them is refused, so that tasks of two
# different runs are never mixed. Options that do not change the replicates (threads,
# parallel, progress, adjust, diagnostics, keep_replicates) are not recorded, so a run started
# on workers may be finished without them and the other way round.
#
# Every task file holds the run's key (the digest of the fingerprint), its chunk numbers and
# ranges, and a checksum of all of these with its values. A file that does not fit its task on
# resume (unreadable, of another run, of another task, edited) is renamed, never deleted, and
# its task is run again, with a warning that names it.

checkpoint_format <- 2L
manifest_file <- "manifest.rds"

# Opens `dir` for a run with fingerprint `fingerprint` (from run_fingerprint()): creates the
# directory and its manifest for a new run, or checks that an existing manifest is that of the
# same run. `backing`, the path of the markers' backing file (or NULL), is named when they
# differ. Returns the handle used by the other checkpoint functions.
open_checkpoint <- function(dir, fingerprint, backing = NULL) {
  if (file.exists(dir) && !dir.exists(dir)) {
    stop_arg("`checkpoint` must be a directory, but \"", dir, "\" is a file.")
  }
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE, showWarnings = FALSE)) {
    stop_arg("`checkpoint`: cannot create the directory \"", dir, "\".")
  }
  dir <- normalizePath(dir, mustWork = TRUE)
  manifest_path <- file.path(dir, manifest_file)
  key <- fingerprint_key(fingerprint)
  if (file.exists(manifest_path)) {
    manifest <- tryCatch(readRDS(manifest_path), error = function(e) NULL)
    if (is.list(manifest) && is.integer(manifest$format) && length(manifest$format) == 1L &&
        is.list(manifest$fingerprint) && !identical(manifest$format, checkpoint_format)) {
      stop_arg("`checkpoint`: the directory \"", dir, "\" holds a run of Quorvin ",
               if (is.character(manifest$version)) paste0(manifest$version[1], " "),
               "in a format that this version cannot check; give a new directory, or ",
               "delete this one to start afresh.")
    }
    if (!is.list(manifest) || !identical(manifest$format, checkpoint_format) ||
        !is.list(manifest$fingerprint)) {
      stop_arg("`checkpoint`: \"", manifest_path, "\" is not a checkpoint manifest of this ",
               "package; give a new directory, or delete this one to start afresh.")
    }
    notes <- if (!is.null(backing)) {
      c(markers = paste0("`markers` (the content of its backing file \"", backing,
                         "\" is not that of the run)"))
    }
    differ <- fingerprint_differences(manifest$fingerprint, fingerprint, notes)
    if (length(differ) > 0L) {
      stop_arg("`checkpoint`: the directory \"", dir, "\" holds a run that differs from ",
               "this call in ", enumerate(differ, max = 12L, quote = FALSE),
               "; its tasks cannot be used here. ",
               "Give a new directory, or delete this one to start afresh",
               if ("the random-number seed" %in% differ)
                 " (to resume, call set.seed() as before the interrupted run)", ".")
    }
  } else {
    if (length(task_files(dir)) > 0L) {
      stop_arg("`checkpoint`: the directory \"", dir, "\" holds task files but no manifest; ",
               "give a new directory, or delete this one to start afresh.")
    }
    write_atomically(list(format = checkpoint_format, fingerprint = fingerprint,
                          created = Sys.time(),
                          version = as.character(utils::packageVersion("Quorvin"))),
                     manifest_path)
  }
  # `unwritten` counts the tasks of this session that could not be written (see keep_task()).
  list(dir = dir, key = key, state = list2env(list(unwritten = 0L), parent = emptyenv()))
}

task_file <- function(dir, set_chunk, replicate_chunk) {
  file.path(dir, sprintf("task-%d-%d.rds", set_chunk, replicate_chunk))
}

task_files <- function(dir) {
  list.files(dir, pattern = "^task-[0-9]+-[0-9]+\\.rds$", full.names = TRUE)
}

# The values of every task of `grid` found in the checkpoint, NULL for the others. A file that
# does not fit its task (see task_file_problem()) is set aside and counts as missing, so the
# task is run again; one warning names the files set aside and says why.
read_checkpoint_tasks <- function(store, grid) {
  aside <- character()
  values <- lapply(seq_len(nrow(grid)), function(t) {
    path <- task_file(store$dir, grid$set_chunk[t], grid$replicate_chunk[t])
    if (!file.exists(path)) {
      return(NULL)
    }
    saved <- tryCatch(readRDS(path), error = function(e) e, warning = function(w) w)
    problem <- task_file_problem(saved, store, grid[t, , drop = FALSE])
    if (is.null(problem)) {
      return(saved$values)
    }
    aside[[length(aside) + 1L]] <<- paste0("\"", path, "\" does not fit this run (", problem,
                                           ") and was renamed \"",
                                           basename(set_aside(path)), "\"")
    NULL
  })
  if (length(aside) == 1L) {
    warn_arg("`checkpoint`: the task file ", aside, "; its task is run again.")
  } else if (length(aside) > 1L) {
    warn_arg("`checkpoint`: ", length(aside), " task files do not fit this run; their tasks ",
             "are run again: the file ", paste(utils::head(aside, 10L), collapse = "; the file "),
             if (length(aside) > 10L) paste0("; and ", length(aside) - 10L, " more"), ".")
  }
  values
}

# Why the object `saved` read from the file of `task` does not fit it, or NULL when it does:
# unreadable, not a task file, another run's, another task's, values not of the task's shape,
# or values (or chunk numbers) that no longer match the checksum written with them.
task_file_problem <- function(saved, store, task) {
  if (inherits(saved, "condition")) {
    return("it cannot be read: truncated or damaged")
  }
  fields <- c("key", "set_chunk", "replicate_chunk", "sets", "replicates", "values", "checksum")
  if (!is.list(saved) || !all(fields %in% names(saved)) || !is.character(saved$checksum)) {
    return("it is not a task file of this version of the package")
  }
  if (!identical(saved$key, store$key)) {
    return("it belongs to another run")
  }
  whole <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x)
  if (!whole(saved$set_chunk) || !whole(saved$replicate_chunk) ||
      saved$set_chunk != task$set_chunk || saved$replicate_chunk != task$replicate_chunk) {
    return(if (whole(saved$set_chunk) && whole(saved$replicate_chunk)) {
      paste0("it holds the task of set chunk ", saved$set_chunk, " and replicate chunk ",
             saved$replicate_chunk)
    } else {
      "it holds another task"
    })
  }
  fits <- function(x, from, to) is.numeric(x) && identical(as.numeric(x), as.numeric(c(from, to)))
  if (!fits(saved$sets, task$set_from, task$set_to) ||
      !fits(saved$replicates, task$replicate_from, task$replicate_to)) {
    return("it holds other sets or replicates than its task")
  }
  shape <- c(task$set_to - task$set_from + 1L, task$replicate_to - task$replicate_from + 1L)
  if (!is.matrix(saved$values) || !is.double(saved$values) ||
      !identical(dim(saved$values), as.integer(shape))) {
    return(paste0("its values are not the ", shape[1], " x ", shape[2], " matrix of its task"))
  }
  if (!identical(saved$checksum, task_checksum(saved))) {
    return("it does not match its checksum: edited or damaged")
  }
  NULL
}

# Renames a task file that does not fit to the first free "<name>.set-aside[-k]", which no
# run reads; returns the new path.
set_aside <- function(path) {
  target <- paste0(path, ".set-aside")
  k <- 1L
  while (file.exists(target)) {
    k <- k + 1L
    target <- paste0(path, ".set-aside-", k)
  }
  if (!file.rename(path, target)) {
    stop("`checkpoint`: the task file \"", path, "\" does not fit this run and cannot be ",
         "renamed to set it aside; check the permissions of the directory.", call. = FALSE)
  }
  target
}

# Writes one finished task in the calling session, which is the checkpoint's last chance to
# keep it: TRUE when it was written; otherwise FALSE, after a warning that names the directory
# at the first task of the run that could not be written (a full disk stops every later one
# too; the end of the run says how many the checkpoint holds, see checkpoint_summary()).
keep_task <- function(store, task, values) {
  problem <- tryCatch(write_checkpoint_task(store, task, values), error = conditionMessage)
  if (is.null(problem)) {
    return(TRUE)
  }
  if (store$state$unwritten == 0L) {
    path <- task_file(store$dir, task$set_chunk, task$replicate_chunk)
    warning(structure(class = c("quorvin_checkpoint_unwritten", "warning", "condition"), list(
      message = paste0("`checkpoint`: the task file \"", basename(path), "\" cannot be ",
                       "written to the directory \"", store$dir, "\" (", problem, "); check ",
                       "the space and permissions of the directory. The run goes on; the end ",
                       "of the run says how many tasks the directory holds."), call = NULL)))
  }
  store$state$unwritten <- store$state$unwritten + 1L
  FALSE
}

# Which tasks of `grid` have their file in the checkpoint.
held_tasks <- function(store, grid) {
  file.exists(task_file(store$dir, grid$set_chunk, grid$replicate_chunk))
}

# What the checkpoint holds at the end of a run, c(held, tasks), with a warning when that is
# not every task: the table is whole, but the checkpoint that was asked for is not.
checkpoint_summary <- function(store, grid) {
  held <- sum(held_tasks(store, grid))
  if (held < nrow(grid)) {
    warning(structure(class = c("quorvin_checkpoint_incomplete", "warning", "condition"), list(
      message = paste0("`checkpoint`: the directory \"", store$dir, "\" holds ", held, " of ",
                       "the ", nrow(grid), " tasks of this run; the other ", nrow(grid) - held,
                       " could not be written to it. The result is complete, but a resumed ",
                       "run would compute those tasks again."), call = NULL)))
  }
  c(held = held, tasks = nrow(grid))
}

# Writes one finished task: NULL when it was written, otherwise why not (see write_problem()).
# Called on the workers when they see the directory (a shared file system), and in the main
# session (through keep_task()) for the tasks that a worker could not write.
write_checkpoint_task <- function(store, task, values) {
  path <- task_file(store$dir, task$set_chunk, task$replicate_chunk)
  saved <- list(key = store$key, set_chunk = as.integer(task$set_chunk),
                replicate_chunk = as.integer(task$replicate_chunk),
                sets = as.integer(c(task$set_from, task$set_to)),
                replicates = as.integer(c(task$replicate_from, task$replicate_to)),
                values = values)
  saved$checksum <- task_checksum(saved)
  write_problem(saved, path)
}

# The checksum of a task file: its key, chunk numbers, ranges and values (their type, shape and
# every byte), so that a file moved to another task's name, or edited anywhere, is caught.
task_checksum <- function(saved) {
  digest_object(list(key = saved$key, set_chunk = saved$set_chunk,
                     replicate_chunk = saved$replicate_chunk, sets = saved$sets,
                     replicates = saved$replicates, type = typeof(saved$values),
                     dim = dim(saved$values), values = digest_memory(saved$values)))
}

# Removes what killed processes left half-written; called once every task is in the directory.
tidy_checkpoint <- function(store) {
  unlink(list.files(store$dir, pattern = "^partial-.*\\.tmp$", full.names = TRUE))
}

# Writes `object` to `path` (see write_problem()), or stops with an error that says why not.
write_atomically <- function(object, path) {
  problem <- write_problem(object, path)
  if (!is.null(problem)) {
    stop("`checkpoint`: cannot write \"", path, "\" (", problem, "); check the space and ",
         "permissions of the directory.", call. = FALSE)
  }
  invisible(path)
}

# Writes `object` as an RDS file (uncompressed, which readRDS() reads as it reads its own) under
# a temporary name and renames it to `path` once every byte is known to be on disk, so that a
# full disk or a quota never leaves an empty or cut file under a task's name. NULL when it was
# written, otherwise what went wrong (and nothing is left behind).
write_problem <- function(object, path) {
  partial <- tempfile("partial-", tmpdir = dirname(path), fileext = ".tmp")
  problem <- write_bytes(serialize(object, connection = NULL, xdr = TRUE), partial)
  if (is.null(problem) && !suppressWarnings(file.rename(partial, path))) {
    problem <- "it cannot be renamed into place"
  }
  if (!is.null(problem)) {
    unlink(partial)
  }
  problem
}

# Writes `bytes` to the file `path`: NULL when the write, the close and the size on disk all
# say that every byte is there, otherwise what went wrong. A full disk often shows only when
# the buffered bytes are flushed at the close, which saveRDS() does not check.
write_bytes <- function(bytes, path) {
  problem <- NULL
  # Warnings are noted, not thrown: file() and close() warn before they tidy up, and must run
  # to their end, or the connection stays open.
  note <- function(condition) {
    problem <<- c(problem, conditionMessage(condition))
    if (inherits(condition, "warning")) invokeRestart("muffleWarning")
  }
  checked <- function(expr) tryCatch(withCallingHandlers(expr, warning = note), error = note)
  connection <- checked(file(path, "wb", raw = TRUE))
  if (!inherits(connection, "connection")) {
    return(paste("it cannot be created:", problem[1]))
  }
  checked(writeBin(bytes, connection))
  status <- checked(close(connection))
  if (is.null(problem) && is.numeric(status) && status != 0) {
    problem <- paste("closing it failed with status", status)
  }
  problem <- problem[1]
  size <- file.size(path)
  if (is.null(problem) && !identical(size, as.double(length(bytes)))) {
    problem <- paste0("it holds ", if (is.na(size)) "no" else size, " of its ", length(bytes),
                      " bytes")
  }
  if (!is.null(problem)) gsub("[[:space:]]+", " ", trimws(problem))
}

# The fingerprint of a run: a named list with, for every element of the native arguments, its
# value when it is a single number or string and a digest otherwise (the markers through
# digest_markers()), then the replicate counts and a digest of the starting seed. Elements
# added to the native arguments later are covered without a change here.
run_fingerprint <- function(native, seed, B, chunk_size, set_chunk_size) {
  parts <- lapply(stats::setNames(nm = names(native)), function(name) {
    x <- native[[name]]
    if (name == "markers") {
      digest_markers(x)
    } else if (is.atomic(x) && length(x) == 1L) {
      x
    } else {
      digest_object(x)
    }
  })
  c(parts, list(replicates = B, chunk_size = chunk_size, set_chunk_size = set_chunk_size,
                seed = digest_object(seed)))
}

fingerprint_key <- function(fingerprint) {
  digest_object(fingerprint)
}

# The parts in which two fingerprints differ, in words for the refusal message; `notes` may
# say more about some parts, by name.
fingerprint_differences <- function(old, new, notes = NULL) {
  labels <- c(outcome = "`outcome`", status = "the event status", markers = "`markers`",
              covariates = "`covariates`", sets = "`sets`", model = "`model`",
              variance = "`variance`", resampling = "`resampling`",
              tolerance = "`tolerance`", replicates = "`replicates`",
              chunk_size = "`chunk_size`", set_chunk_size = "`set_chunk_size`",
              seed = "the random-number seed")
  labels[names(notes)] <- notes
  parts <- union(names(labels), union(names(old), names(new)))
  differ <- parts[!vapply(parts, function(p) identical(old[[p]], new[[p]]), logical(1))]
  # A run at a fitted null model and one without take different arguments: name the change
  # that moves a run between them rather than the arguments that only one of them has.
  if (is.null(old$kind) != is.null(new$kind)) {
    one_sided <- vapply(differ, function(p) is.null(old[[p]]) || is.null(new[[p]]), logical(1))
    differ <- c("null model", differ[!one_sided])
    labels["null model"] <- paste("the null model (`covariates`, `strata`, `weights`, `model`",
                                  "or `variance`)")
  }
  unname(ifelse(differ %in% names(labels), labels[differ], paste0("`", differ, "`")))
}

# The digest of an R object's serialization, without the header that names the R version
# which wrote it (a resumed run may use another R).
digest_object <- function(x) {
  bytes <- serialize(x, connection = NULL, xdr = TRUE, version = 2L)
  # Version-2 headers are 14 bytes: the format, its version, the writer's and the reader's
  # R versions.
  digest_memory(bytes[-seq_len(14L)])
}

# The digest of the data of a double, integer, logical or raw vector, read in place.
digest_memory <- function(x) {
  .Call(quorvinDigestMemory, x)
}

# The markers as the native routines take them (see marker_source()) are digested from their
# bytes: a matrix in memory read in place, every byte of it; a backing file streamed from the
# file, never mapped or read whole into memory; with the rows read and the fill values of
# missing entries. A change of any value, or values moved within or across columns, changes
# the digest. A backing file whose matrix spans more than `sampled_above` bytes is digested
# from `blocks` blocks of `block_bytes` spread evenly over it, with the file's size and time of
# last modification: resuming a genome-scale run then reads 256 MB, not the whole file, and
# an edit confined to the bytes between those blocks that leaves the time of modification as
# it was would go unnoticed.
digest_markers <- function(markers, sampled_above = 2^30, blocks = 64L, block_bytes = 2^22) {
  if (!is.list(markers)) {
    markers <- list(matrix = markers)
  }
  content <- if (!is.null(markers$path)) {
    digest_backing_file(markers, sampled_above, blocks, block_bytes)
  } else {
    list(storage = typeof(markers$matrix), dim = dim(markers$matrix),
         dimnames = dimnames(markers$matrix), bytes = digest_memory(markers$matrix))
  }
  # Every other element (rows, fill values, the type and byte codes of a file) as it is; not
  # the path, so that a run may be resumed where the same file is mounted elsewhere.
  digest_object(list(content = content,
                     rest = markers[setdiff(sort(names(markers)), c("matrix", "path"))]))
}

# The digest of the part of a backing file that holds the matrix's values (all of it, or
# sampled blocks with the file's size and time of modification; see digest_markers()).
digest_backing_file <- function(markers, sampled_above, blocks, block_bytes) {
  width <- c(double = 8, float = 4, integer = 4, "unsigned short" = 2, "unsigned char" = 1,
             raw = 1)[[markers$type]]
  needed <- as.double(markers$nrow) * as.double(markers$ncol) * width
  identity <- NULL
  starts <- 0
  lengths <- needed
  if (needed > sampled_above && blocks * block_bytes < needed) {
    info <- file.info(markers$path, extra_cols = FALSE)
    identity <- list(size = info$size, modified = as.numeric(info$mtime))
    starts <- round(seq(0, needed - block_bytes, length.out = blocks))
    lengths <- rep(block_bytes, blocks)
  }
  bytes <- tryCatch(.Call(quorvinDigestFile, markers$path, starts, lengths),
                    error = function(e) stop_arg("`markers`: ", conditionMessage(e), "."))
  list(identity = identity, starts = starts, lengths = lengths, bytes = bytes)
}
