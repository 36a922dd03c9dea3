# The calibration notes and the replicate streams side by side with the previous release
# (4114379), and the notes beside their own twin (the same call with the notes left out by the
# internal option quorvin.calibration_notes = FALSE), each run a fresh child process, the
# contenders interleaved run by run so that a drift of the machine's load falls on all of them.
# Everything runs on one thread unless a row says otherwise.
#
#   Rscript bench/native-road.R
#
# Settings: QUORVIN_BENCH_RUNS (runs per contender, default 3; the medians are compared),
# QUORVIN_BENCH_CASES (a comma-separated subset of the case names printed), QUORVIN_BENCH_LIB
# (a library holding this tree's build; by default the tree is installed into a temporary
# library), QUORVIN_BENCH_OLD_LIB (a library holding 4114379; default /tmp/lib-perf-old, where
# it is installed from a git worktree at /tmp/perf-old when it is not there yet).
# The data are made in the child before the clock starts; the clock times one quorvin() call
# (after the same call once, untimed, for the short cases: see child()).

cases <- function() {
  markers <- function(n, p, seed) {
    set.seed(seed)
    maf <- stats::runif(p, 0.01, 0.5)
    G <- matrix(0, n, p)
    for (j in seq_len(p)) G[, j] <- stats::rbinom(n, 2, maf[j])
    G
  }
  sets_of <- function(K, size = 20L) split(seq_len(K * size), rep(seq_len(K), each = size))
  binary <- function(n) stats::rbinom(n, 1, 0.3) * 1.0
  note_case <- function(n, K, model = "binomial", variance = "empirical", threads = 1L) {
    list(kind = "notes", threads = threads, warm = TRUE, data = function() {
      G <- markers(n, 20L * K, 1)
      list(G = G, y = if (model == "cox") stats::rexp(n) else binary(n),
           status = if (model == "cox") stats::rbinom(n, 1, 0.7) * 1.0, sets = sets_of(K))
    }, run = function(d) {
      quorvin(d$y, d$G, d$sets, model = model, status = d$status, variance = variance,
              threads = threads, progress = FALSE)
    })
  }
  stream_case <- function(n, K, B, resampling = "monte carlo", adaptive = FALSE,
                          threads = 1L, warm = FALSE) {
    list(kind = "streams", threads = threads, warm = warm, data = function() {
      G <- markers(n, 20L * K, 2)
      # One set with a strong signal, so that an adaptive run goes to its maximum.
      if (adaptive) G[, 1] <- stats::rbinom(n, 2, 0.3)
      eta <- if (adaptive) G[, 1] else 0
      list(G = G, y = stats::rbinom(n, 1, stats::plogis(-1 + eta)) * 1.0, sets = sets_of(K))
    }, run = function(d) {
      set.seed(3)
      quorvin(d$y, d$G, d$sets, model = "binomial", resampling = resampling, replicates = B,
              adaptive = adaptive, threads = threads, progress = FALSE)
    })
  }
  list(
    notes_n500_K1000 = note_case(500, 1000),
    notes_n500_K4000 = note_case(500, 4000),
    notes_n500_K16000 = note_case(500, 16000),
    notes_n500_K4000_asymptotic = note_case(500, 4000, variance = "asymptotic"),
    notes_n500_K4000_cox = note_case(500, 4000, model = "cox"),
    notes_n20000_K250 = note_case(20000, 250),
    notes_n20000_K250_4threads = note_case(20000, 250, threads = 4L),
    mc_n2000_1set_B1e5 = stream_case(2000, 1, 1e5),
    mc_n200_1set_B1e5 = stream_case(200, 1, 1e5, warm = TRUE),
    mc_n20000_1set_B1e4 = stream_case(20000, 1, 1e4),
    mc_n2000_100sets_B2000 = stream_case(2000, 100, 2000, warm = TRUE),
    mc_n500_adaptive_1e6 = stream_case(500, 1, 1e6, adaptive = TRUE),
    mc_n500_adaptive_1e6_4threads = stream_case(500, 1, 1e6, adaptive = TRUE, threads = 4L),
    permutation_n2000_1set_B2e4 = stream_case(2000, 1, 2e4, resampling = "permutation",
                                              warm = TRUE),
    permutation_n2000_100sets_B2000 = stream_case(2000, 100, 2000, resampling = "permutation",
                                                  warm = TRUE)
  )
}

# ---- the child: one timed call ------------------------------------------------------------------

child <- function(lib, case, notes) {
  suppressPackageStartupMessages(library(Quorvin, lib.loc = lib))
  if (!notes) options(quorvin.calibration_notes = FALSE)
  spec <- cases()[[case]]
  d <- spec$data()
  # A short call is timed after the same call once untimed: a fresh process's first touch of
  # its memory (system time) otherwise swings it by 0.1 s on this machine.
  if (isTRUE(spec$warm)) invisible(suppressWarnings(suppressMessages(spec$run(d))))
  invisible(gc())
  start <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(suppressMessages(spec$run(d)))
  elapsed <- proc.time()[["elapsed"]] - start
  p <- if (!is.null(fit$p_resampling)) fit$p_resampling else fit$p_value
  cat(sprintf("RESULT %.4f %.10g %.10g %d\n", elapsed, sum(fit$W), sum(p, na.rm = TRUE),
              if (is.null(fit$calibration)) 0L else sum(nzchar(fit$calibration))))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) > 0L && args[1] == "--child") {
  child(args[2], args[3], args[4] == "on")
  quit(save = "no")
}

# ---- the parent -----------------------------------------------------------------------------------

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
root <- dirname(dirname(script))

installed <- function(lib) nzchar(system.file(package = "Quorvin", lib.loc = lib))

old_lib <- Sys.getenv("QUORVIN_BENCH_OLD_LIB", "/tmp/lib-perf-old")
if (!installed(old_lib)) {
  if (!dir.exists("/tmp/perf-old")) {
    system2("git", c("-C", root, "worktree", "add", "/tmp/perf-old", "4114379"))
  }
  dir.create(old_lib, showWarnings = FALSE, recursive = TRUE)
  system2("R", c("CMD", "INSTALL", paste0("--library=", old_lib), "/tmp/perf-old"),
          stdout = FALSE, stderr = FALSE)
}
new_lib <- Sys.getenv("QUORVIN_BENCH_LIB", "")
if (!nzchar(new_lib)) {
  new_lib <- file.path(tempdir(), "lib-new")
  dir.create(new_lib)
  copy <- file.path(tempdir(), "tree")
  dir.create(copy)
  files <- system2("git", c("-C", root, "ls-files"), stdout = TRUE)
  for (f in files) {
    dir.create(file.path(copy, dirname(f)), showWarnings = FALSE, recursive = TRUE)
    file.copy(file.path(root, f), file.path(copy, f))
  }
  system2("R", c("CMD", "INSTALL", paste0("--library=", new_lib), copy),
          stdout = FALSE, stderr = FALSE)
}
stopifnot(installed(old_lib), installed(new_lib))

runs <- as.integer(Sys.getenv("QUORVIN_BENCH_RUNS", "3"))
chosen <- names(cases())
if (nzchar(Sys.getenv("QUORVIN_BENCH_CASES"))) {
  chosen <- intersect(chosen, strsplit(Sys.getenv("QUORVIN_BENCH_CASES"), ",")[[1]])
}

run_child <- function(lib, case, notes) {
  out <- system2("Rscript", c(shQuote(script), "--child", shQuote(lib), case,
                              if (notes) "on" else "off"), stdout = TRUE, stderr = FALSE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) == 0L) {
    return(c(time = NA, W = NA, p = NA, noted = NA))
  }
  x <- as.numeric(strsplit(line, " ")[[1]][-1])
  c(time = x[1], W = x[2], p = x[3], noted = x[4])
}

load_now <- function() sub(".*load average: ", "", system2("uptime", stdout = TRUE))
cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
cat("CPU:", cpu, "\n")
cat("Load at the start (1, 5, 15 min):", load_now(), "\n")
cat("4114379 from", old_lib, "; this tree from", new_lib, "\n")
cat("Runs per contender:", runs, "(interleaved; medians compared)\n\n")

rows <- list()
for (case in chosen) {
  kind <- cases()[[case]]$kind
  contenders <- list(old = list(lib = old_lib, notes = TRUE),
                     new = list(lib = new_lib, notes = TRUE))
  if (kind == "notes") contenders$twin <- list(lib = new_lib, notes = FALSE)
  results <- list()
  loads <- character(0)
  for (r in seq_len(runs)) {
    # A different order each run, so that neither contender always runs first.
    for (who in names(contenders)[(seq_along(contenders) + r - 2) %% length(contenders) + 1]) {
      results[[who]] <- rbind(results[[who]],
                              run_child(contenders[[who]]$lib, case, contenders[[who]]$notes))
    }
    loads <- c(loads, strsplit(load_now(), ",")[[1]][1])
  }
  med <- vapply(results, function(x) stats::median(x[, "time"]), numeric(1))
  same_W <- isTRUE(all.equal(results$old[1, "W"], results$new[1, "W"], tolerance = 1e-8))
  rows[[case]] <- data.frame(
    case = case, threads = cases()[[case]]$threads,
    old_s = signif(med["old"], 3), new_s = signif(med["new"], 3),
    twin_s = if (kind == "notes") signif(med["twin"], 3) else NA,
    new_over_old = round(med["new"] / med["old"], 3),
    target_old = 1.1,
    new_over_twin = if (kind == "notes") round(med["new"] / med["twin"], 3) else NA,
    target_twin = if (kind == "notes") 1.15 else NA,
    W_as_old = same_W, noted_sets = results$new[1, "noted"],
    load = paste(range(as.numeric(loads)), collapse = "-"),
    row.names = NULL
  )
  print(rows[[case]], row.names = FALSE)
}

table <- do.call(rbind, rows)
table$met <- with(table, ifelse(new_over_old <= target_old &
                                  (is.na(new_over_twin) | new_over_twin <= target_twin),
                                "met", "missed"))
cat("\n")
print(table, row.names = FALSE)
cat("\nTargets: every call within 1.1x of 4114379 (new_over_old), the notes within 1.15x of the",
    "same call without them (new_over_twin). W_as_old: the sets' W equal 4114379's (the",
    "replicates of the stream rows come from the chunk streams, which 4114379 did not have,",
    "so their W agree and their replicates do not).\n")
cat("Load at the end (1, 5, 15 min):", load_now(), "\n")
