# Thread scaling of the observed run (scenario A: binomial asymptotic, n = p = 5,000, K = 2,000
# sets of 5..50) and of the batched Monte Carlo replicates (scenario D: binomial empirical,
# B = 1,000, n = p = 2,000, K = 500 sets of 20), at 1, 2, 4 and 8 threads (and the processors,
# when fewer). Prints the machine's load before and after, the median times and the speed-ups,
# and beside them the machine's own ceiling: the package's product kernel run on every thread
# at once, each thread on data of its own (bench/kernels.cpp: kernel_ceiling), whose speed-up
# falls short of the thread count as far as the cores do not run the kernel at full speed
# together. Run from the repository root: Rscript bench/threads.R (QUORVIN_BENCH_SCALE shrinks
# it; QUORVIN_BENCH_LIB names a library holding the build to time).

lib <- Sys.getenv("QUORVIN_BENCH_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
for (pkg in c("bench", "Quorvin")) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop("bench/threads.R needs the ", pkg, " package")
}
source(file.path("bench", "common.R"))

q <- quorvin_calls("Quorvin")
counts <- unique(pmin(c(1L, 2L, 4L, 8L), parallel::detectCores()))

# The kernel, compiled from src/ with the package's flags and OpenMP.
kernels <- compile_kernels(normalizePath("."), "bench", openmp = TRUE)

load_before <- system("uptime", intern = TRUE)

set.seed(2001)
n <- scaled(5000, 200)
p <- scaled(5000, 200)
a <- list(y = stats::rbinom(n, 1, 0.3) * 1.0, G = make_markers(n, p),
          sets = make_sets(scaled(2000, 20), p, 5:50))
set.seed(2004)
n <- scaled(2000, 100)
p <- scaled(2000, 100)
d <- list(y = stats::rbinom(n, 1, 0.3) * 1.0, G = make_markers(n, p),
          sets = make_sets(scaled(500, 10), p, 20), B = scaled(1000, 32))
X <- no_covariates()

rows <- list()
for (threads in counts) {
  observed <- measure("A observe", sprintf("%d threads", threads), function() {
    q$observe(a$y, rep(1, length(a$y)), a$G, X, a$sets, "binomial", "asymptotic", threads)
  })
  replicates <- measure("D Monte Carlo", sprintf("%d threads", threads), function() {
    set.seed(1)
    q$replicates(d$y, rep(1, length(d$y)), d$G, X, d$sets, "binomial", "empirical",
                 "monte carlo", d$B, threads)
  })
  ceiling_seconds <- kernels$kernel_ceiling(threads, 512L, 48L, scaled(20000L, 200L))
  rows[[length(rows) + 1]] <- data.frame(threads = threads,
                                         A = observed$row$seconds, D = replicates$row$seconds,
                                         kernel = ceiling_seconds)
}
out <- do.call(rbind, rows)
out$A_speedup <- out$A[1] / out$A
out$D_speedup <- out$D[1] / out$D
out$ceiling <- out$threads * out$kernel[1] / out$kernel
cat("load before:", load_before, "\n")
cat("load after: ", system("uptime", intern = TRUE), "\n")
cat("CPU:", sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
    "-", parallel::detectCores(), "processors\n\n")
print_markdown(data.frame(
  threads = out$threads,
  `A observe s` = sprintf("%.3f", out$A), `A speed-up` = sprintf("%.2f", out$A_speedup),
  `D Monte Carlo s` = sprintf("%.3f", out$D), `D speed-up` = sprintf("%.2f", out$D_speedup),
  `kernel ceiling` = sprintf("%.2f", out$ceiling),
  check.names = FALSE
))
