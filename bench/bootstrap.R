# The parametric bootstrap of a logistic null model with covariates against unadjusted Monte
# Carlo replicates, with the installed Quorvin:
#
#   Rscript bench/bootstrap.R                           # full scale, about 3 minutes
#   QUORVIN_BENCH_SCALE=0.2 Rscript bench/bootstrap.R   # shrunk
#   QUORVIN_BENCH_REFIT=all Rscript bench/bootstrap.R   # also the adaptive refit (+ ~3 min)
#
# n = 5,000, p = 2,000 markers in K = 100 disjoint sets of 20, binomial outcome on 10
# covariates; 10 of the sets carry a signal, so that an adaptive run takes them to its maximum.
#   fixed:    1,000 replicates: unadjusted Monte Carlo (no covariates, the asymptotic variance)
#             against the bootstrap with 10 covariates (model variance; goal: at most 3 times
#             the Monte Carlo time), beside the bootstrap under the empirical variance and the
#             route it replaced, the refit per replicate (QUORVIN_BENCH_REFIT: "fixed", the
#             default, times it once at 1,000 replicates; "none" skips it).
#   adaptive: adaptive = TRUE to 10^5 replicates (999 for every set, 10 exceedances), the same
#             pair (goal: at most 3 times).
# Each timing is a whole quorvin() call (null fit, observed statistics, replicates) on
# QUORVIN_BENCH_THREADS threads [1], the median of 3 runs (one run for the refit). The
# bootstrap takes its first-order route from 100 observations per design column on (11
# columns here: n >= 1,100, so at a scale of 0.22 or more); below that it refits.
suppressPackageStartupMessages(library(Quorvin))
if (!requireNamespace("bench", quietly = TRUE)) stop("bench/bootstrap.R needs the package bench")
scale <- as.numeric(Sys.getenv("QUORVIN_BENCH_SCALE", "1"))
refit_runs <- match.arg(Sys.getenv("QUORVIN_BENCH_REFIT", "fixed"), c("fixed", "none", "all"))
threads <- as.integer(Sys.getenv("QUORVIN_BENCH_THREADS", "1"))
scaled <- function(x, least) max(least, round(x * scale))
quiet <- function(...) {
  suppressMessages(quorvin(..., model = "binomial", progress = FALSE, threads = threads,
                           keep_replicates = FALSE),
                   classes = "quorvin_calibration")
}
time_of <- function(run, iterations = 3) {
  timing <- bench::mark(run(), iterations = iterations, check = FALSE, memory = FALSE,
                        filter_gc = FALSE)
  as.numeric(timing$median)
}
# quorvin() with the native route of the refit per replicate in place of the first-order one
# ("bootstrap refit", kept in the package as the reference route of the validation).
with_refit <- function(expr) {
  ns <- asNamespace("Quorvin")
  original <- get("native_arguments", envir = ns)
  patched <- function(data, opts, sets) {
    out <- original(data, opts, sets)
    if (identical(out$resampling, "bootstrap")) out$resampling <- "bootstrap refit"
    out
  }
  environment(patched) <- list2env(list(original = original), parent = ns)
  utils::assignInNamespace("native_arguments", patched, "Quorvin")
  on.exit(utils::assignInNamespace("native_arguments", original, "Quorvin"), add = TRUE)
  expr
}

set.seed(2027)
n <- scaled(5000, 500)
K <- scaled(100, 10)
m <- 20
p <- K * m
q <- 10
G <- matrix(stats::rbinom(n * p, 2, stats::runif(p, 0.05, 0.4)[rep(seq_len(p), each = n)]) + 0,
            n, p)
sets <- split(seq_len(p), rep(seq_len(K), each = m))
names(sets) <- paste0("set", seq_len(K))
X <- matrix(stats::rnorm(n * q), n)
# Each signal set's burden (standardised) at log odds ratio 0.2: a p-value near 1e-10 at n =
# 5,000, so those sets use all 10^5 replicates of an adaptive run.
burden <- vapply(sets[seq_len(max(1, K %/% 10))], function(idx) {
  drop(scale(rowSums(G[, idx])))
}, numeric(n))
eta <- -1 + 0.5 * X[, 1] - 0.3 * X[, 2] + 0.2 * rowSums(burden)
case <- stats::rbinom(n, 1, stats::plogis(eta))

load_before <- sub(".*load average: ", "", system("uptime", intern = TRUE))
rows <- list()
add <- function(part, contender, seconds, replicates = NA) {
  rows[[length(rows) + 1L]] <<- data.frame(part = part, contender = contender,
                                           seconds = seconds, replicates = replicates)
}
B <- 1000
add("fixed", "unadjusted Monte Carlo", time_of(function() {
  quiet(case, G, sets, resampling = "monte carlo", replicates = B)
}), B)
add("fixed", "bootstrap, 10 covariates, model", time_of(function() {
  quiet(case, G, sets, covariates = X, resampling = "bootstrap", replicates = B)
}), B)
add("fixed", "bootstrap, 10 covariates, empirical", time_of(function() {
  quiet(case, G, sets, covariates = X, variance = "empirical", resampling = "bootstrap",
        replicates = B)
}), B)
if (refit_runs != "none") {
  add("fixed", "refit bootstrap (replaced), model", time_of(function() {
    with_refit(quiet(case, G, sets, covariates = X, resampling = "bootstrap", replicates = B))
  }, iterations = 1), B)
}

max_B <- 1e5
used <- list()
adaptive_run <- function(label, ...) {
  fit <- NULL
  seconds <- time_of(function() {
    set.seed(1)
    fit <<- quiet(case, G, sets, replicates = max_B, adaptive = TRUE, ...)
  })
  add("adaptive", label, seconds, sum(fit$replicates_used, na.rm = TRUE))
}
adaptive_run("unadjusted Monte Carlo", resampling = "monte carlo")
adaptive_run("bootstrap, 10 covariates, model", covariates = X, resampling = "bootstrap")
if (refit_runs == "all") {
  fit <- NULL
  seconds <- system.time(with_refit({
    set.seed(1)
    fit <- quiet(case, G, sets, covariates = X, resampling = "bootstrap", replicates = max_B,
                 adaptive = TRUE)
  }))[["elapsed"]]
  add("adaptive", "refit bootstrap (replaced), model", seconds,
      sum(fit$replicates_used, na.rm = TRUE))
}

out <- do.call(rbind, rows)
out$ratio <- NA_real_
for (part in unique(out$part)) {
  at <- out$part == part
  out$ratio[at] <- out$seconds[at] / out$seconds[at & out$contender == "unadjusted Monte Carlo"]
}
cat(sprintf(paste0("n = %d, p = %d, K = %d sets of %d, %d covariates, %d thread(s); ",
                   "load before: %s; after: %s\n"),
            n, p, K, m, q, threads, load_before,
            sub(".*load average: ", "", system("uptime", intern = TRUE))))
cat("(replicates: per set in the fixed part; summed over the sets in the adaptive part)\n")
print(format(out, digits = 3), row.names = FALSE)
