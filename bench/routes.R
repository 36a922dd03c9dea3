# Times the batched native routes of two or more builds of the package side by side, on the
# same data, each build in a child R process (two builds of one package cannot share a
# process), and prints one table with the ratio of every build to the first.
#
#   QUORVIN_BENCH_LIBS="before=/path/lib-old,after=/path/lib-new" Rscript bench/routes.R
#
# Each library holds an installed Quorvin (for example R CMD INSTALL --library=... of a
# checkout of the commit to compare). QUORVIN_BENCH_SCALE (default 1) shrinks n and p.

libs <- strsplit(strsplit(Sys.getenv("QUORVIN_BENCH_LIBS"), ",")[[1]], "=")
if (length(libs) < 1L) stop("set QUORVIN_BENCH_LIBS to label=library pairs")
scale <- as.numeric(Sys.getenv("QUORVIN_BENCH_SCALE", "1"))

child <- function(lib, scale) {
  library(Quorvin, lib.loc = lib)
  set.seed(1)
  n <- round(5000 * scale)
  p <- round(5000 * scale)
  G <- matrix(stats::rbinom(n * p, 2, 0.3) + 0, n, p)
  y <- stats::rbinom(n, 1, 0.4) + 0
  d <- rep(1, n)
  X <- matrix(0, 0, 0)
  tm <- stats::rexp(n)
  ev <- stats::rbinom(n, 1, 0.7) + 0
  sets <- lapply(1:2000, function(k) sample.int(p, sample(5:50, 1)))
  observe <- Quorvin:::quorvin_observe
  replicates <- Quorvin:::quorvin_replicates
  cases <- list(
    "observe binomial asymptotic, K = 2000" = function() {
      observe(y, d, G, X, sets, "binomial", "asymptotic", 1e-8, FALSE, 1L)
    },
    "observe binomial empirical, K = 2000" = function() {
      observe(y, d, G, X, sets, "binomial", "empirical", 1e-8, FALSE, 1L)
    },
    "observe cox, K = 2000" = function() {
      observe(tm, ev, G, X, sets, "cox", "empirical", 1e-8, FALSE, 1L)
    },
    "Monte Carlo, K = 200, B = 500" = function() {
      replicates(y, d, G, X, sets[1:200], "binomial", "asymptotic", "monte carlo", 1e-8, 500L,
                 1L)
    },
    "permutation asymptotic, K = 200, B = 500" = function() {
      replicates(y, d, G, X, sets[1:200], "binomial", "asymptotic", "permutation", 1e-8, 500L,
                 1L)
    },
    "permutation empirical, K = 50, B = 200" = function() {
      replicates(y, d, G, X, sets[1:50], "binomial", "empirical", "permutation", 1e-8, 200L, 1L)
    },
    "permutation cox, K = 50, B = 50" = function() {
      replicates(tm, ev, G, X, sets[1:50], "cox", "empirical", "permutation", 1e-8, 50L, 1L)
    }
  )
  vapply(cases, function(f) {
    timing <- bench::mark(f(), iterations = 3, check = FALSE, filter_gc = FALSE)
    as.numeric(timing$median)
  }, numeric(1))
}

times <- lapply(libs, function(pair) callr::r(child, list(lib = pair[2], scale = scale)))
labels <- vapply(libs, `[`, character(1), 1)
table <- data.frame(case = names(times[[1]]), check.names = FALSE)
for (k in seq_along(times)) {
  table[[paste0(labels[k], " (s)")]] <- round(times[[k]], 3)
  if (k > 1L) table[[paste0(labels[k], " / ", labels[1])]] <- round(times[[k]] / times[[1]], 2)
}
cat("load:", trimws(readLines("/proc/loadavg", warn = FALSE)), "\n")
cpu <- grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)[1]
cat("cpu:", trimws(sub("^model name\\s*:", "", cpu)), "\n\n")
print(table, row.names = FALSE)
