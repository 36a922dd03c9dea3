# A checkpoint directory keeps the finished tasks of a run (one file per task) and a manifest
# of what the run was made from, so that the same call after an interruption reads the
# finished tasks back instead of computing them again.
#
# Every file appears whole or not at all: it is written under a temporary name in the same
# directory and then renamed, which is atomic within one file system. A process killed while
# writing leaves at most a "partial-*.tmp" file, which is never read and is removed when a run
# of that directory completes.
#
# The manifest holds a fingerprint of everything that decides the replicate values: the
# prepared outcome, status, markers and covariates, the sets, the model, variance, resampling
# and tolerance, the number of replicates, both chunk sizes and the random-number state at the
# start. A directory whose manifest differs in any of them is refused, so that tasks of two
# different runs are never mixed. Options that do not change the replicates (threads,
# parallel, progress, adjust, diagnostics, keep_replicates) are not recorded, so a run started
# on workers may be finished without them and the other way round.

checkpoint_format <- 1L
manifest_file <- "manifest.rds"

# Opens `dir` for a run with fingerprint `fingerprint` (from run_fingerprint()): creates the
# directory and its manifest for a new run, or checks that an existing manifest is that of the
# same run. Returns the handle used by the other checkpoint functions.
open_checkpoint <- function(dir, fingerprint) {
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
    if (!is.list(manifest) || !identical(manifest$format, checkpoint_format) ||
        !is.list(manifest$fingerprint)) {
      stop_arg("`checkpoint`: \"", manifest_path, "\" is not a checkpoint manifest of this ",
               "package; give a new directory, or delete this one to start afresh.")
    }
    differ <- fingerprint_differences(manifest$fingerprint, fingerprint)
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
  list(dir = dir, key = key)
}

task_file <- function(dir, set_chunk, replicate_chunk) {
  file.path(dir, sprintf("task-%d-%d.rds", set_chunk, replicate_chunk))
}

task_files <- function(dir) {
  list.files(dir, pattern = "^task-[0-9]+-[0-9]+\\.rds$", full.names = TRUE)
}

# The values of every task of `grid` found in the checkpoint, NULL for the others. A file that
# cannot be read or does not fit its task (which an atomic write should rule out) counts as
# missing, so the task is run again and the file replaced.
read_checkpoint_tasks <- function(store, grid) {
  lapply(seq_len(nrow(grid)), function(t) {
    path <- task_file(store$dir, grid$set_chunk[t], grid$replicate_chunk[t])
    if (!file.exists(path)) {
      return(NULL)
    }
    saved <- tryCatch(readRDS(path), error = function(e) NULL)
    fits <- is.list(saved) && identical(saved$key, store$key) && is.matrix(saved$values) &&
      identical(dim(saved$values), c(grid$set_to[t] - grid$set_from[t] + 1L,
                                     grid$replicate_to[t] - grid$replicate_from[t] + 1L))
    if (fits) saved$values else NULL
  })
}

# Writes one finished task. Called on the workers when they see the directory (a shared file
# system), and in the main session for the tasks that a worker could not write.
write_checkpoint_task <- function(store, task, values) {
  path <- task_file(store$dir, task$set_chunk, task$replicate_chunk)
  write_atomically(list(key = store$key, set_chunk = task$set_chunk,
                        replicate_chunk = task$replicate_chunk,
                        sets = c(task$set_from, task$set_to),
                        replicates = c(task$replicate_from, task$replicate_to),
                        values = values), path)
}

# Removes what killed processes left half-written; called once every task is in the directory.
tidy_checkpoint <- function(store) {
  unlink(list.files(store$dir, pattern = "^partial-.*\\.tmp$", full.names = TRUE))
}

write_atomically <- function(object, path) {
  partial <- tempfile("partial-", tmpdir = dirname(path), fileext = ".tmp")
  written <- tryCatch({
    saveRDS(object, partial)
    file.rename(partial, path)
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!isTRUE(written)) {
    unlink(partial)
    stop("`checkpoint`: cannot write \"", path, "\"; check the space and permissions of ",
         "the directory.", call. = FALSE)
  }
  invisible(path)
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

# The parts in which two fingerprints differ, in words for the refusal message.
fingerprint_differences <- function(old, new) {
  labels <- c(outcome = "`outcome`", status = "the event status", markers = "`markers`",
              covariates = "`covariates`", sets = "`sets`", model = "`model`",
              variance = "`variance`", resampling = "`resampling`",
              tolerance = "`tolerance`", replicates = "`replicates`",
              chunk_size = "`chunk_size`", set_chunk_size = "`set_chunk_size`",
              seed = "the random-number seed")
  parts <- union(names(labels), union(names(old), names(new)))
  differ <- parts[!vapply(parts, function(p) identical(old[[p]], new[[p]]), logical(1))]
  unname(ifelse(differ %in% names(labels), labels[differ], paste0("`", differ, "`")))
}

# The MD5 digest of an R object's serialization, without the header that names the R version
# which wrote it (a resumed run may use another R).
digest_object <- function(x) {
  bytes <- serialize(x, connection = NULL, xdr = TRUE, version = 2L)
  # Version-2 headers are 14 bytes: the format, its version, the writer's and the reader's
  # R versions.
  digest_bytes(bytes[-seq_len(14L)])
}

digest_bytes <- function(bytes) {
  path <- tempfile("quorvin-digest-")
  on.exit(unlink(path))
  writeBin(bytes, path)
  unname(tools::md5sum(path))
}

# Markers are digested from two sums per column, plain and weighted by a fixed irregular
# sequence over the rows (with the positions of any missing value): a change of any value moves
# them, and they take two passes over memory where a byte digest of a serialized copy takes
# many. The sums are taken block by block of columns of about 16 MB, so that no copy of the
# whole matrix is made. The columns are read with `[`, so any matrix-like object is digested
# from its values, not from where it is stored; a matrix that is not held in memory (a
# file-backed one) and would hold more than 1 GB as doubles is digested from 64 blocks spread
# evenly over its columns, with its dimensions and names, which keeps a resume of a
# genome-scale run quick (a change confined to the columns between those blocks would then go
# unnoticed).
digest_markers <- function(markers, sampled_above = 2^30, blocks = 64L) {
  n <- nrow(markers)
  p <- ncol(markers)
  width <- max(1L, floor(2^24 / (8 * max(n, 1L))))
  starts <- seq(1L, max(p, 1L), by = width)
  if (!is.matrix(markers) && 8 * n * p > sampled_above && length(starts) > blocks) {
    starts <- starts[unique(round(seq(1L, length(starts), length.out = blocks)))]
  }
  weights <- (seq_len(n) * 0.6180339887498949) %% 1 + 0.5
  sums <- if (p > 0L) {
    lapply(starts, function(from) {
      block <- markers[, from:min(from + width - 1L, p), drop = FALSE]
      storage.mode(block) <- "double"
      list(colSums(block, na.rm = TRUE), colSums(block * weights, na.rm = TRUE),
           if (anyNA(block)) which(is.na(block)))
    })
  }
  digest_object(list(dim = c(n, p), dimnames = dimnames(markers),
                     storage = if (is.matrix(markers)) typeof(markers) else class(markers),
                     starts = starts, sums = sums))
}
