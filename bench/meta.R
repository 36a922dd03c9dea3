# Score summaries for a meta-analysis, written and combined, with the installed Quorvin:
#
#   Rscript bench/meta.R                              # full scale, a few minutes
#   QUORVIN_BENCH_SCALE=0.1 Rscript bench/meta.R      # shrunk
#   QUORVIN_BENCH_N=50000 QUORVIN_BENCH_GENES=2000 Rscript bench/meta.R   # n and genes apart
#   QUORVIN_BENCH_DATA=bench-data ...     # keep the genotypes there and reuse them next time
#   QUORVIN_BENCH_GENERATE_ONLY=1 ...     # generate the genotypes (into QUORVIN_BENCH_DATA), stop
#
# M: the gaussian summaries (two covariates) of 2,000 genes of 20 markers each (40,000 distinct
#    markers, a file-backed FBM.code256 of genotypes) at n = 10,000, written to a directory;
#    then five cohorts of 2,000 contiguous rows each (ind.row) written, and the five combined
#    by quorvin_meta(). Each step runs in a child process (this script, with
#    QUORVIN_BENCH_STEP set) under /usr/bin/time -v. Printed per step: its time and R
#    allocation (bench::mark, one iteration), the child's peak resident set, and the mapped
#    file pages (the genotypes') in it at the end; then the files' size per set.
suppressPackageStartupMessages(library(bigstatsr))
if (!requireNamespace("bench", quietly = TRUE)) stop("bench/meta.R needs the package bench")
scale <- as.numeric(Sys.getenv("QUORVIN_BENCH_SCALE", "1"))
scaled <- function(x, least) as.integer(max(least, round(x * scale)))

set.seed(2027)
from_env <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (nzchar(value)) as.integer(value) else default
}
n <- from_env("QUORVIN_BENCH_N", scaled(10000, 500))
genes <- from_env("QUORVIN_BENCH_GENES", scaled(2000, 20))
size <- 20L
p <- genes * size
cohorts <- 5L
directory <- tempfile("quorvin-meta-bench")
dir.create(directory)
on.exit(unlink(directory, recursive = TRUE))
# The genotypes: in the temporary directory, or kept in QUORVIN_BENCH_DATA (one file set per
# n x p) and attached again when they are there.
kept <- Sys.getenv("QUORVIN_BENCH_DATA", "")
store <- if (nzchar(kept)) kept else directory
dir.create(store, showWarnings = FALSE, recursive = TRUE)
stem <- file.path(store, sprintf("genotypes-%d-%d", n, p))
if (file.exists(paste0(stem, ".rds"))) {
  G <- big_attach(paste0(stem, ".rds"))
} else {
  # Filled a block of columns at a time, never the whole matrix in memory.
  G <- FBM.code256(n, p, code = c(0, 1, 2, rep(NA, 253)), backingfile = stem)
  block <- max(1L, min(1000L, as.integer(2e7 / n)))
  for (start in seq(1L, p, by = block)) {
    columns <- start:min(p, start + block - 1L)
    maf <- runif(length(columns), 0.01, 0.5)
    G[, columns] <- as.raw(matrix(rbinom(n * length(columns), 2, rep(maf, each = n)), n))
  }
  invisible(G$save())
}
if (Sys.getenv("QUORVIN_BENCH_GENERATE_ONLY", "0") == "1") {
  cat("genotypes in", G$backingfile, "\n")
  quit(save = "no")
}
suppressPackageStartupMessages(library(Quorvin))
set.seed(2028)
markers <- structure(list(genotypes = G, map = data.frame(marker.ID = paste0("m", seq_len(p))),
                          fam = data.frame(sample.ID = paste0("s", seq_len(n)))),
                     class = "bigSNP")
sets <- split(paste0("m", seq_len(p)), rep(paste0("gene", seq_len(genes)), each = size))
covariates <- cbind(age = rnorm(n), pc1 = rnorm(n))
y <- 0.5 * covariates[, 1] + rnorm(n)

quiet <- function(expr) suppressMessages(expr)
# QUORVIN_BENCH_POOLED=0 leaves out the summaries of all n at once (the cohorts' are written
# and combined all the same). Each cohort's rows are contiguous, as a cohort's own file's are.
pooled <- Sys.getenv("QUORVIN_BENCH_POOLED", "1") != "0"
rows <- split(seq_len(n), rep(seq_len(cohorts), each = ceiling(n / cohorts), length.out = n))
run_dir <- Sys.getenv("QUORVIN_BENCH_RUN_DIR", file.path(directory, "summaries"))
paths <- file.path(run_dir, paste0("cohort", seq_len(cohorts)))

# One step: its time and R allocation (bench::mark, one iteration), and the process's memory
# at its end (VmHWM: its peak resident set; RssFile: the part that is mapped file pages, the
# genotypes' among them, which the kernel can drop).
run_step <- function(step) {
  call <- switch(sub(":.*", "", step),
    all = quote(quiet(quorvin_summaries(y, markers, sets, covariates = covariates,
                                        model = "gaussian", samples = FALSE,
                                        file = file.path(run_dir, "all")))),
    cohort = {
      k <- as.integer(sub(".*:", "", step))
      bquote(quiet(quorvin_summaries(y[rows[[.(k)]]], markers, sets,
                                     covariates = covariates[rows[[.(k)]], ],
                                     model = "gaussian", ind.row = rows[[.(k)]],
                                     samples = FALSE, file = paths[.(k)])))
    },
    combine = quote(quiet(do.call(quorvin_meta, as.list(paths)))))
  # bench::mark evaluates the call once more for its allocations where `memory` is on: the
  # writing steps, long at full scale, skip that (QUORVIN_BENCH_ALLOC=1 measures it).
  memory <- startsWith(step, "combine") || Sys.getenv("QUORVIN_BENCH_ALLOC", "0") == "1"
  timing <- bench::mark(eval(call), iterations = 1, check = FALSE, filter_gc = FALSE,
                        memory = memory)
  status <- readLines("/proc/self/status")
  field <- function(key) {
    as.numeric(sub("^[^:]*:\\s*([0-9]+).*$", "\\1", grep(paste0("^", key, ":"), status,
                                                           value = TRUE))) * 1024
  }
  list(seconds = as.numeric(timing$median),
       alloc = if (memory) as.numeric(timing$mem_alloc) else NA_real_,
       hwm = field("VmHWM"), file_pages = field("RssFile"))
}

step <- Sys.getenv("QUORVIN_BENCH_STEP", "")
if (nzchar(step)) {
  result <- run_step(step)
  cat("RESULT", unlist(result), "\n")
  quit(save = "no")
}

# Each step in a child process (the same script), whose peak resident set /usr/bin/time -v
# reports, so that the data generation and the other steps do not count; in this process
# where /usr/bin/time is missing.
dir.create(run_dir, showWarnings = FALSE, recursive = TRUE)
timer <- "/usr/bin/time"
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE)[1L]))
measure <- function(step) {
  if (!file.exists(timer)) {
    return(c(run_step(step), peak = NA_real_))
  }
  output <- system2(timer, c("-v", file.path(R.home("bin"), "Rscript"), shQuote(script)),
                    stdout = TRUE, stderr = TRUE,
                    env = c(paste0("QUORVIN_BENCH_STEP=", step),
                            paste0("QUORVIN_BENCH_DATA=", store),
                            paste0("QUORVIN_BENCH_RUN_DIR=", run_dir),
                            paste0("QUORVIN_BENCH_N=", n), paste0("QUORVIN_BENCH_GENES=", genes),
                            paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  line <- grep("^RESULT", output, value = TRUE)
  if (length(line) != 1L) {
    stop("step ", step, " failed:\n", paste(utils::tail(output, 20), collapse = "\n"))
  }
  values <- suppressWarnings(as.numeric(strsplit(sub("^RESULT\\s*", "", line), "\\s+")[[1]]))
  peak <- as.numeric(sub(".*:\\s*", "", grep("Maximum resident set size", output,
                                              value = TRUE))) * 1024
  list(seconds = values[1], alloc = values[2], hwm = values[3], file_pages = values[4],
       peak = peak)
}
size_of <- function(bytes) {
  if (is.na(bytes)) "not measured" else format(structure(bytes, class = "object_size"),
                                                units = "auto")
}
describe <- function(label, result) {
  cat(sprintf("%s: %.1f s, mem_alloc %s, peak RSS %s (of which mapped file pages at the end %s)\n",
              label, result$seconds, size_of(result$alloc), size_of(result$peak %||% result$hwm),
              size_of(result$file_pages)))
}
`%||%` <- function(x, y) if (is.null(x) || is.na(x)) y else x

cat(sprintf("n = %d, %d genes of %d markers, gaussian with 2 covariates; %s\n", n, genes, size,
            paste(system("uptime", intern = TRUE), collapse = "")))
if (pooled) {
  write_all <- measure("all")
  describe("write summaries (all n)", write_all)
}
written <- lapply(seq_len(cohorts), function(k) measure(paste0("cohort:", k)))
for (k in seq_len(cohorts)) {
  describe(sprintf("write cohort %d of %d rows", k, length(rows[[k]])), written[[k]])
}
cat(sprintf("write %d cohorts: %.1f s in all\n", cohorts,
            sum(vapply(written, `[[`, double(1), "seconds"))))
bytes <- sum(file.size(list.files(if (pooled) file.path(run_dir, "all") else paths[1],
                                  full.names = TRUE)))
cat(sprintf("files of %s: %s (%.0f bytes per set)\n", if (pooled) "all n" else "cohort 1",
            size_of(bytes), bytes / genes))
combine <- measure("combine")
describe(sprintf("combine %d cohorts", cohorts), combine)
cat(sprintf("uptime after: %s\n", paste(system("uptime", intern = TRUE), collapse = "")))
if (!nzchar(Sys.getenv("QUORVIN_BENCH_RUN_DIR", ""))) unlink(run_dir, recursive = TRUE)
