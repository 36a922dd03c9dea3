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
#    then five cohorts of 2,000 rows each (ind.row) written, and the five combined by
#    quorvin_meta(). Printed: the times, the R memory allocated (bench::mark's mem_alloc) and
#    the files' size per set.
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
  G$save()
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
# and combined all the same).
pooled <- Sys.getenv("QUORVIN_BENCH_POOLED", "1") != "0"
write_all <- if (pooled) bench::mark(
  quiet(quorvin_summaries(y, markers, sets, covariates = covariates, model = "gaussian",
                          samples = FALSE, file = file.path(directory, "all"))),
  iterations = 1, check = FALSE, filter_gc = FALSE
)

rows <- split(seq_len(n), rep(seq_len(cohorts), length.out = n))
paths <- file.path(directory, paste0("cohort", seq_len(cohorts)))
write_cohorts <- bench::mark({
  for (k in seq_len(cohorts)) {
    quiet(quorvin_summaries(y[rows[[k]]], markers, sets, covariates = covariates[rows[[k]], ],
                            model = "gaussian", ind.row = rows[[k]], samples = FALSE,
                            file = paths[k]))
  }
}, iterations = 1, check = FALSE, filter_gc = FALSE)
combine <- bench::mark(do.call(quorvin_meta, as.list(paths)), iterations = 1, check = FALSE,
                       filter_gc = FALSE)
bytes <- sum(file.size(list.files(if (pooled) file.path(directory, "all") else paths[1],
                                  full.names = TRUE)))

cat(sprintf("n = %d, %d genes of %d markers, gaussian with 2 covariates\n", n, genes, size))
if (pooled) {
  cat(sprintf("write summaries (all n): %.2f s, mem_alloc %s\n",
              as.numeric(write_all$median), format(write_all$mem_alloc)))
}
cat(sprintf("files of %s: %s (%.0f bytes per set)\n", if (pooled) "all n" else "cohort 1",
            format(structure(bytes, class = "object_size"), units = "MB"), bytes / genes))
cat(sprintf("write %d cohorts of %d rows: %.2f s, mem_alloc %s\n", cohorts,
            length(rows[[1]]), as.numeric(write_cohorts$median),
            format(write_cohorts$mem_alloc)))
cat(sprintf("combine %d cohorts: %.2f s, mem_alloc %s\n", cohorts,
            as.numeric(combine$median), format(combine$mem_alloc)))
cat(sprintf("process peak (VmHWM): %s\n",
            sub("^VmHWM:\\s*", "", grep("^VmHWM", readLines("/proc/self/status"),
                                         value = TRUE))))
