# Adaptive permutation against a fixed number of replicates, on a genome-wide scale scan.
#
#   Rscript bench/adaptive.R
#
# K = 20,000 sets of 2 markers (40,000 allele-count columns) at n = 5,000 with a binary outcome
# (30% cases, logistic model, asymptotic variance); 20 sets carry a signal whose chi-square
# p-values lie near 1e-6. Both runs use the same maximum of B replicates. The fixed run of all
# B replicates of all K sets is far too long to run (days at B = 10^7), and its cost is linear
# in B, so it is measured with a few hundred replicates and extrapolated: the time of the
# observed statistics plus B times the time per replicate (the difference of the two measured
# runs over the measured replicates). The adaptive run is run in full.
# Cost is compared both in time and in set-replicates (the number of W_b computed).
#
# The adaptive p-values of the signal sets are checked against the rule read off a fixed run
# of the same seed: a replicate's value does not depend on the other sets, so a fixed run of
# the 20 signal sets alone gives the replicates that the full fixed run would.
#
# Environment variables:
#   QUORVIN_BENCH_MAX       the maximum B [1e7]
#   QUORVIN_BENCH_K         sets [20000]
#   QUORVIN_BENCH_N         observations [5000]
#   QUORVIN_BENCH_WORKERS   future workers for the adaptive run (0: sequential) [0]
#   QUORVIN_BENCH_CHUNK     chunk_size of the parallel run [25000]
#   QUORVIN_BENCH_FIXED     replicates of the measured fixed run [1000]
#   QUORVIN_BENCH_CHECK     "0" skips the check against the fixed run of the signal sets
#   QUORVIN_BENCH_LIB       use the Quorvin installed in this library
#   QUORVIN_BENCH_OUT       also write the report (markdown) to this file

# One thread everywhere, for a fair comparison: Eigen would otherwise spread the fixed run's
# big score products over all cores (through OpenMP), while the adaptive rounds, which draw
# the permutations, run on one.
Sys.setenv(OMP_NUM_THREADS = "1")
lib <- Sys.getenv("QUORVIN_BENCH_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Quorvin))
for (pkg in c("bench")) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop("the benchmark needs the package ", pkg)
}
env <- function(name, default) as.numeric(Sys.getenv(name, default))
B <- env("QUORVIN_BENCH_MAX", "1e7")
K <- env("QUORVIN_BENCH_K", "20000")
n <- env("QUORVIN_BENCH_N", "5000")
workers <- env("QUORVIN_BENCH_WORKERS", "0")
chunk <- env("QUORVIN_BENCH_CHUNK", "25000")
check <- Sys.getenv("QUORVIN_BENCH_CHECK", "1") != "0"
signals <- 20
# Enough replicates that their time dominates the run's fixed costs (reading the data, the
# observed statistics, the calibration note), which vary by seconds from run to run.
fixed_sample <- env("QUORVIN_BENCH_FIXED", "1000")

set.seed(20240816)
p <- 2 * K
G <- matrix(0, n, p)
maf <- stats::runif(p, 0.1, 0.4)
for (j in seq_len(p)) G[, j] <- stats::rbinom(n, 2, maf[j])
sets <- split(seq_len(p), rep(seq_len(K), each = 2))
names(sets) <- sprintf("gene%05d", seq_len(K))
signal_sets <- round(seq(1, K, length.out = signals))
# One marker of each signal set moves the log odds by about 5 standard errors of its score.
effect <- 5 / sqrt(n * 2 * maf[2 * signal_sets - 1] * (1 - maf[2 * signal_sets - 1]) * 0.21)
eta <- -0.85 + drop(G[, 2 * signal_sets - 1] %*% effect) -
  sum(effect * 2 * maf[2 * signal_sets - 1])
y <- as.numeric(stats::runif(n) < stats::plogis(eta))
args <- list(outcome = y, markers = G, sets = sets, model = "binomial", variance = "asymptotic",
             resampling = "permutation", progress = FALSE, keep_replicates = FALSE)
quiet <- function(expr) {
  withCallingHandlers(expr, quorvin_calibration = function(m) invokeRestart("muffleMessage"))
}

run_fixed <- function(replicates) {
  set.seed(1)
  quiet(do.call(quorvin, modifyList(args, list(replicates = replicates))))
}
run_adaptive <- function() {
  set.seed(1)
  quiet(do.call(quorvin, modifyList(args, list(replicates = B, adaptive = TRUE,
                                               parallel = workers > 0,
                                               chunk_size = chunk))))
}
if (workers > 0) {
  future::plan(future::multisession, workers = workers)
}

# bench::mark() warns when every iteration has a garbage collection, as these big runs all do.
observe_only <- bench::mark(
  observed = quiet(do.call(quorvin, modifyList(args, list(resampling = "none")))),
  iterations = 3, check = FALSE, memory = FALSE, filter_gc = FALSE
)
fixed <- bench::mark(fixed = run_fixed(fixed_sample), iterations = 3, check = FALSE,
                     filter_gc = FALSE, memory = FALSE)
started <- Sys.time()
adaptive_mark <- bench::mark(adaptive = adaptive <- run_adaptive(), iterations = 1,
                             filter_gc = FALSE, check = FALSE, memory = FALSE)
adaptive_seconds <- as.numeric(adaptive_mark$median)

observed_seconds <- as.numeric(observe_only$median)
per_replicate <- (as.numeric(fixed$median) - observed_seconds) / fixed_sample
fixed_seconds <- observed_seconds + B * per_replicate
used <- adaptive$replicates_used
agreement <- NA
if (check) {
  # The rule read off a fixed run of B replicates of the signal sets alone, same seed.
  set.seed(1)
  # Only the signal sets' columns: a fixed run scores every column of `markers` in each
  # replicate. (modifyList() would merge the list of sets, not replace it.)
  columns <- unlist(sets[signal_sets])
  alone <- args
  alone$markers <- G[, columns]
  alone$sets <- lapply(sets[signal_sets], function(set) match(set, columns))
  alone$replicates <- B
  alone$keep_replicates <- TRUE
  short <- quiet(do.call(quorvin, alone))
  M <- attr(short, "replicates")
  h <- attr(adaptive, "adaptive")$exceedances
  B0 <- attr(adaptive, "adaptive")$min_replicates
  expected <- vapply(seq_along(signal_sets), function(i) {
    W <- short$W[i]
    ge <- M[i, ] >= W - sqrt(.Machine$double.eps) * abs(W)
    if (sum(ge[seq_len(B0)]) >= h) return((1 + sum(ge[seq_len(B0)])) / (B0 + 1))
    L <- which(cumsum(ge) >= h)[1]
    if (is.na(L)) (1 + sum(ge)) / (B + 1) else h / L
  }, numeric(1))
  agreement <- isTRUE(all.equal(expected, adaptive$p_resampling[signal_sets]))
}

cpu <- sub("^model name\\s*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"),
                                            value = TRUE)[1])
load <- trimws(system("uptime", intern = TRUE))
fmt <- function(seconds) {
  if (seconds < 120) sprintf("%.1f s", seconds) else if (seconds < 7200) {
    sprintf("%.1f min", seconds / 60)
  } else if (seconds < 172800) sprintf("%.1f h", seconds / 3600) else {
    sprintf("%.1f days", seconds / 86400)
  }
}
table <- data.frame(
  run = c("observed statistics only",
          sprintf("fixed, %d replicates (measured)", fixed_sample),
          sprintf("fixed, B = %g (extrapolated)", B),
          sprintf("adaptive, up to B = %g (h = %d, B0 = %d)", B,
                  attr(adaptive, "adaptive")$exceedances,
                  attr(adaptive, "adaptive")$min_replicates)),
  time = c(fmt(observed_seconds), fmt(as.numeric(fixed$median)), fmt(fixed_seconds),
           fmt(adaptive_seconds)),
  set_replicates = c(0, K * fixed_sample, K * B, sum(as.numeric(used), na.rm = TRUE)),
  stringsAsFactors = FALSE
)
signal <- adaptive[signal_sets, c("set", "W", "p_value", "p_resampling", "replicates_used",
                                  "resolution")]
lines <- c(
  sprintf("# Adaptive permutation: K = %d sets of 2 markers, n = %d, binomial", K, n),
  "",
  sprintf("CPU: %s (%d cores); load before the runs: %s", cpu, parallel::detectCores(), load),
  sprintf("R %s, Quorvin %s, %s.", getRversion(), utils::packageVersion("Quorvin"),
          if (workers > 0) {
            paste0(workers, " future workers (multisession), chunks of ", chunk)
          } else {
            "sequential, 1 thread"
          }),
  "",
  "| run | time | set-replicates |",
  "|---|---|---|",
  sprintf("| %s | %s | %s |", table$run, table$time,
          format(table$set_replicates, big.mark = ",", scientific = FALSE)),
  "",
  sprintf("Adaptive cost against the fixed run of B = %g: %.3f%% of the time, %.4f%% of the set-replicates; %d rounds.",
          B, 100 * adaptive_seconds / fixed_seconds,
          100 * sum(as.numeric(used), na.rm = TRUE) / (K * B), attr(adaptive, "adaptive")$rounds),
  sprintf("Replicates used by the %d null sets: median %g, mean %.0f, largest %g.",
          K - signals, stats::median(used[-signal_sets]), mean(used[-signal_sets]),
          max(used[-signal_sets])),
  if (check) sprintf("Signal sets' p-values equal the rule read off a fixed run of the same seed: %s.",
                     agreement),
  "",
  "The signal sets:",
  "",
  "| set | W | p_value | p_resampling | replicates_used | resolution |",
  "|---|---|---|---|---|---|",
  sprintf("| %s | %.1f | %.2g | %.2g | %d | %.2g |", signal$set, signal$W, signal$p_value,
          signal$p_resampling, signal$replicates_used, signal$resolution)
)
writeLines(lines)
out <- Sys.getenv("QUORVIN_BENCH_OUT", "")
if (nzchar(out)) writeLines(lines, out)
