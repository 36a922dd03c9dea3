# quorvin_summaries() beside the analysis of the same cohort (quorvin() with the same model,
# the model-based variance that the summaries write, the same threads), each run a fresh child
# process, the runs interleaved:
#
#   Rscript bench/summaries.R                          # n = 10,000, 2,000 genes of 20
#   QUORVIN_BENCH_LIBS=new=lib-a,main=lib-b Rscript bench/summaries.R   # builds side by side
#   QUORVIN_BENCH_N=2000 QUORVIN_BENCH_GENES=200 QUORVIN_BENCH_ROUNDS=1 Rscript bench/summaries.R
#   QUORVIN_BENCH_DATA=bench-data ...     # keep the genotypes there and reuse them
#
# The markers: an FBM.code256 of genotypes (minor-allele frequencies 0.01-0.5), 2,000 genes of
# 20 distinct markers. Cases: binomial without covariates, gaussian with two covariates, Cox
# without covariates (times on a grid, so tied, under Efron's ties), Cox with two covariates;
# each on 1 and 4 threads (QUORVIN_BENCH_THREADS=1,4). A child attaches the data and loads the
# package untimed, then times one call (elapsed seconds); the summaries are written to a
# directory (file =). Printed: per build, case and threads, the median over the rounds
# (QUORVIN_BENCH_ROUNDS, default 3) of the analysis and of the summaries, their ratio and the
# target (at most 1.5); the load (uptime) before and after, and the CPU model.
args_env <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (nzchar(value)) value else default
}
step <- Sys.getenv("QUORVIN_BENCH_STEP", "")

if (nzchar(step)) {
  # A child: QUORVIN_BENCH_STEP is "analysis" or "summaries", the case and threads in
  # QUORVIN_BENCH_CASE and QUORVIN_BENCH_THREADS_ONE, the library in QUORVIN_BENCH_LIB.
  suppressPackageStartupMessages({
    library(bigstatsr)
    library(Quorvin, lib.loc = Sys.getenv("QUORVIN_BENCH_LIB"))
  })
  inputs <- readRDS(Sys.getenv("QUORVIN_BENCH_INPUTS"))
  G <- big_attach(inputs$fbm)
  # A bigSNP, whose map names the markers (the summaries identify them by name).
  markers <- structure(list(genotypes = G, map = data.frame(marker.ID = inputs$names),
                            fam = data.frame(sample.ID = paste0("s", seq_len(nrow(G))))),
                       class = "bigSNP")
  case <- Sys.getenv("QUORVIN_BENCH_CASE")
  threads <- as.integer(Sys.getenv("QUORVIN_BENCH_THREADS_ONE"))
  with_covariates <- case %in% c("gaussian+2", "cox+2")
  model <- sub("\\+2$", "", case)
  outcome <- switch(model, binomial = inputs$case, gaussian = inputs$trait, cox = inputs$time)
  arguments <- list(outcome, markers, inputs$sets, model = model, threads = threads,
                    samples = FALSE)
  if (model == "cox") arguments$status <- inputs$status
  if (with_covariates) arguments$covariates <- inputs$covariates
  out <- tempfile("summaries-bench")
  call <- if (step == "analysis") {
    function() do.call(quorvin, c(arguments, list(variance = "model")))
  } else {
    function() do.call(quorvin_summaries, c(arguments, list(file = out)))
  }
  seconds <- system.time(suppressMessages(suppressWarnings(call())))[["elapsed"]]
  unlink(out, recursive = TRUE)
  cat("RESULT", seconds, "\n")
  quit(save = "no")
}

suppressPackageStartupMessages(library(bigstatsr))
n <- as.integer(args_env("QUORVIN_BENCH_N", "10000"))
genes <- as.integer(args_env("QUORVIN_BENCH_GENES", "2000"))
rounds <- as.integer(args_env("QUORVIN_BENCH_ROUNDS", "3"))
thread_counts <- as.integer(strsplit(args_env("QUORVIN_BENCH_THREADS", "1,4"), ",")[[1]])
cases <- strsplit(args_env("QUORVIN_BENCH_CASES", "binomial,gaussian+2,cox,cox+2"), ",")[[1]]
libs <- strsplit(strsplit(args_env("QUORVIN_BENCH_LIBS", paste0("installed=", .libPaths()[1])),
                          ",")[[1]], "=")
libs <- stats::setNames(vapply(libs, `[`, "", 2L), vapply(libs, `[`, "", 1L))
size <- 20L
p <- genes * size

store <- args_env("QUORVIN_BENCH_DATA", tempfile("summaries-bench-data"))
dir.create(store, showWarnings = FALSE, recursive = TRUE)
stem <- file.path(store, sprintf("summaries-%d-%d", n, p))
set.seed(2027)
if (!file.exists(paste0(stem, ".rds"))) {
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
covariates <- cbind(age = rnorm(n), pc1 = rnorm(n))
inputs <- list(
  fbm = paste0(stem, ".rds"),
  names = paste0("m", seq_len(p)),
  sets = split(paste0("m", seq_len(p)), rep(paste0("gene", seq_len(genes)), each = size)),
  covariates = covariates,
  case = rbinom(n, 1, plogis(-1 + 0.3 * covariates[, 1])) * 1.0,
  trait = 0.5 * covariates[, 1] + rnorm(n),
  time = round(rexp(n, exp(0.3 * covariates[, 1])) * 10) + 1,
  status = rbinom(n, 1, 0.7) * 1.0
)
inputs_file <- tempfile("summaries-bench-inputs", fileext = ".rds")
saveRDS(inputs, inputs_file)
on.exit(unlink(inputs_file))
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE)[1L]))

child <- function(lib, step, case, threads) {
  env <- c(QUORVIN_BENCH_STEP = step, QUORVIN_BENCH_CASE = case,
           QUORVIN_BENCH_THREADS_ONE = threads, QUORVIN_BENCH_LIB = lib,
           QUORVIN_BENCH_INPUTS = inputs_file, OMP_NUM_THREADS = threads)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE,
                 env = paste0(names(env), "=", env))
  line <- grep("^RESULT", out, value = TRUE)
  if (length(line) == 0L) {
    cat(out, sep = "\n")
    return(NA_real_)
  }
  as.numeric(strsplit(line, " ")[[1]][2])
}

uptime <- function() sub(".*load average: ", "", paste(system("uptime", intern = TRUE)))
cpu <- sub("^model name\\s*:\\s*", "",
           grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)[1])
cat(sprintf("n = %d, %d genes of %d markers (FBM.code256), %d rounds\n", n, genes, size,
            rounds))
cat("cpu:", cpu, "; cores:", parallel::detectCores(), "\n")
cat("load before:", uptime(), "\n")
grid <- expand.grid(step = c("analysis", "summaries"), threads = thread_counts, case = cases,
                    build = names(libs), stringsAsFactors = FALSE)
times <- matrix(NA_real_, nrow(grid), rounds)
for (r in seq_len(rounds)) {
  # Interleaved: every build, case, thread count and step once per round.
  for (i in seq_len(nrow(grid))) {
    times[i, r] <- child(libs[[grid$build[i]]], grid$step[i], grid$case[i], grid$threads[i])
  }
}
cat("load after:", uptime(), "\n\n")
grid$seconds <- apply(times, 1L, stats::median)
wide <- stats::reshape(grid, idvar = c("build", "case", "threads"), timevar = "step",
                       direction = "wide")
wide$ratio <- wide$seconds.summaries / wide$seconds.analysis
cat("| build | case | threads | analysis (s) | summaries (s) | ratio | target |\n")
cat("|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(wide))) {
  cat(sprintf("| %s | %s | %d | %.2f | %.2f | %.2f | <= 1.5 %s |\n", wide$build[i], wide$case[i],
              wide$threads[i], wide$seconds.analysis[i], wide$seconds.summaries[i],
              wide$ratio[i], if (isTRUE(wide$ratio[i] <= 1.5)) "met" else "missed"))
}
