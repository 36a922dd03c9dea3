# Cox at the speed of the linear models: Efron beside Breslow on the same tied times, adjusted
# Cox beside its unadjusted twin (untied times, Breslow ties, Efron ties), dense and FBM, and
# the unadjusted FBM call beside the previous release 4114379. Every run is a fresh child
# process (Rscript bench/cox.R --child ...) under /usr/bin/time -v, so that its peak RSS is its
# own; the child prepares its data (not timed), then times one whole quorvin() call. The runs
# of all cases are interleaved, `QUORVIN_BENCH_REPS` rounds of them, and each case reports its
# median.
#
#   Rscript bench/cox.R
#   QUORVIN_BENCH_LIB=/path/to/lib          # the Quorvin under test (default: the library path)
#   QUORVIN_BENCH_OLD_LIB=/tmp/lib-cox-old  # 4114379 installed (skipped when missing)
#   QUORVIN_BENCH_DATA=bench-data           # where the backing files go
#   QUORVIN_BENCH_THREADS=4  QUORVIN_BENCH_REPS=3
#   QUORVIN_BENCH_DENSE=16000,4000,400      # n, p, sets of 20 from a double matrix
#   QUORVIN_BENCH_FBM=50000,20000,2000      # the same from a code256 FBM (200000,20000,2000:
#                                           # the size of issue #34)
#
# Targets (issue #34): Efron / Breslow <= 1.3 on tied times; adjusted / unadjusted <= 1.3
# (untied times and Breslow ties, empirical and model-based variance; Efron ties); unadjusted
# FBM against 4114379 <= 1.1 at today's memory.

args <- commandArgs(trailingOnly = TRUE)

data_dir <- function() {
  dir <- Sys.getenv("QUORVIN_BENCH_DATA", "bench-data")
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  normalizePath(dir)
}

# A code256 FBM of allele counts (minor-allele frequencies 0.05 to 0.5), reused when its
# backing file is there.
code256_markers <- function(n, p) {
  base <- file.path(data_dir(), sprintf("cox-code256-%d-%d", n, p))
  rds <- paste0(base, ".rds")
  if (file.exists(rds)) return(bigstatsr::big_attach(rds))
  set.seed(340 + p)
  X <- bigstatsr::FBM.code256(n, p, code = c(0, 1, 2, rep(NA, 253)), backingfile = base,
                              init = 0)
  maf <- stats::runif(p, 0.05, 0.5)
  block <- max(1L, as.integer(2e8 %/% n))
  for (j0 in seq(1L, p, by = block)) {
    cols <- j0:min(p, j0 + block - 1L)
    X[, cols] <- as.raw(vapply(cols, function(j) stats::rbinom(n, 2, maf[j]), numeric(n)))
  }
  X$save()
  X
}

# Ten covariates and the times from the one seed of n: tied times (rounded to 0.1, a few
# hundred distinct values) or untied ones (continuous).
phenotypes <- function(n, times) {
  set.seed(n)
  X <- matrix(stats::rnorm(n * 10), n, dimnames = list(NULL, paste0("c", 1:10)))
  eta <- 0.4 * X[, 1] - 0.3 * X[, 2] + 0.2 * X[, 3]
  time <- stats::rexp(n, 0.1 * exp(eta))
  if (times == "tied") time <- round(time, 1) + 0.1
  list(X = X, time = time, status = stats::rbinom(n, 1, 0.7))
}

bench_sets <- function(K, p) {
  set.seed(K + p)
  lapply(seq_len(K), function(k) sort(sample.int(p, 20)))
}

run_child <- function(spec) {
  lib <- if (nzchar(spec$lib)) spec$lib else NULL
  suppressPackageStartupMessages({
    library(Quorvin, lib.loc = lib)
    library(survival)
  })
  n <- as.integer(spec$n)
  p <- as.integer(spec$p)
  G <- code256_markers(n, p)
  if (spec$source == "dense") G <- G[]
  d <- phenotypes(n, spec$times)
  sets <- bench_sets(as.integer(spec$K), p)
  call <- list(survival::Surv(d$time, d$status), G, sets, model = "cox",
               variance = spec$variance, threads = as.integer(spec$threads), progress = FALSE)
  # quorvin() takes Efron's ties by default; 4114379 knows Breslow's only (and no `ties`).
  if ("ties" %in% names(formals(quorvin))) call$ties <- spec$ties
  if (spec$adjusted == "yes") call$covariates <- d$X
  gc()
  start <- proc.time()[["elapsed"]]
  fit <- suppressMessages(do.call(quorvin, call), classes = "quorvin_calibration")
  seconds <- proc.time()[["elapsed"]] - start
  cat(sprintf("seconds=%.4f\nfinite=%d\ndistinct=%d\n", seconds, sum(is.finite(fit$W)),
              length(unique(d$time[d$status == 1]))))
}

if (length(args) > 0 && args[1] == "--child") {
  spec <- as.list(stats::setNames(sub("^[^=]*=", "", args[-1]), sub("=.*$", "", args[-1])))
  run_child(spec)
  quit(save = "no")
}

# ---------------------------------------------------------------------------------------------
# The driver.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
lib_new <- Sys.getenv("QUORVIN_BENCH_LIB", "")
lib_old <- Sys.getenv("QUORVIN_BENCH_OLD_LIB", "/tmp/lib-cox-old")
threads <- as.integer(Sys.getenv("QUORVIN_BENCH_THREADS", "4"))
reps <- as.integer(Sys.getenv("QUORVIN_BENCH_REPS", "3"))
sizes <- function(name, default) {
  as.integer(strsplit(Sys.getenv(name, default), ",")[[1]])
}
dense <- sizes("QUORVIN_BENCH_DENSE", "16000,4000,400")
fbm <- sizes("QUORVIN_BENCH_FBM", "50000,20000,2000")

# Seconds of the call, peak RSS (GB) of the child and the distinct event times.
child <- function(spec) {
  words <- paste0(names(spec), "=", unlist(spec))
  log <- tempfile()
  out <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), script,
                                    "--child", words), stdout = TRUE, stderr = log)
  err <- readLines(log)
  rss <- as.numeric(sub(".*: *", "", grep("Maximum resident set size", err, value = TRUE)))
  value <- function(key) as.numeric(sub(".*=", "", grep(paste0("^", key, "="), out, value = TRUE)))
  seconds <- value("seconds")
  if (length(seconds) != 1 || length(rss) != 1) {
    stop("the child run failed:\n", paste(c(out, err), collapse = "\n"), call. = FALSE)
  }
  data.frame(seconds = seconds, rss_gb = rss * 1024 / 1e9, distinct = value("distinct"))
}

load_now <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}

# The runs: one per distinct child, named.
runs <- list()
run <- function(source, times, ties, adjusted, variance, lib = lib_new) {
  size <- if (source == "dense") dense else fbm
  key <- paste(source, times, ties, adjusted, variance, if (identical(lib, lib_new)) "new" else
                 "old")
  runs[[key]] <<- list(lib = lib, source = source, n = size[1], p = size[2], K = size[3],
                       times = times, ties = ties, adjusted = adjusted, variance = variance,
                       threads = threads)
  key
}

# The comparisons: what, its run, its twin's run, the target of the ratio.
pairs <- list()
compare <- function(what, source, a, b, target) {
  pairs[[length(pairs) + 1]] <<- list(what = what, source = source, a = a, b = b,
                                      target = target)
}
# Each comparison: its name, then the run and its twin as (times, ties, adjusted, variance).
cases <- list(
  list("Efron / Breslow, unadjusted, tied", c("tied", "efron", "no", "empirical"),
       c("tied", "breslow", "no", "empirical")),
  list("adjusted / unadjusted, untied, empirical", c("untied", "breslow", "yes", "empirical"),
       c("untied", "breslow", "no", "empirical")),
  list("adjusted / unadjusted, untied, model", c("untied", "breslow", "yes", "model"),
       c("untied", "breslow", "no", "model")),
  list("adjusted / unadjusted, Breslow ties, empirical", c("tied", "breslow", "yes", "empirical"),
       c("tied", "breslow", "no", "empirical")),
  list("adjusted / unadjusted, Efron ties, empirical", c("tied", "efron", "yes", "empirical"),
       c("tied", "efron", "no", "empirical"))
)
for (source in c("dense", "fbm")) {
  for (x in cases) {
    compare(x[[1]], source, do.call(run, c(list(source), as.list(x[[2]]))),
            do.call(run, c(list(source), as.list(x[[3]]))), 1.3)
  }
}
have_old <- nzchar(lib_old) && dir.exists(file.path(lib_old, "Quorvin"))
if (have_old) {
  compare("unadjusted Breslow against 4114379", "fbm",
          run("fbm", "tied", "breslow", "no", "empirical"),
          run("fbm", "tied", "breslow", "no", "empirical", lib = lib_old), 1.1)
}

cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
cat(sprintf("CPU: %s; %d threads; %d rounds; dense n, p, sets = %s; FBM = %s\n", cpu, threads,
            reps, paste(dense, collapse = ", "), paste(fbm, collapse = ", ")))
cat("load before:", load_now(), "\n")
# The backing files are written before the timed runs.
invisible(code256_markers(dense[1], dense[2]))
invisible(code256_markers(fbm[1], fbm[2]))

results <- list()
for (r in seq_len(reps)) {
  for (key in sample(names(runs))) {
    results[[length(results) + 1]] <- data.frame(key = key, round = r, child(runs[[key]]),
                                                 load = load_now())
  }
}
results <- do.call(rbind, results)
median_of <- function(key, column) stats::median(results[results$key == key, column])
table <- do.call(rbind, lapply(pairs, function(x) {
  a <- median_of(x$a, "seconds")
  b <- median_of(x$b, "seconds")
  data.frame(source = x$source, comparison = x$what, seconds = round(a, 2),
             twin = round(b, 2), ratio = round(a / b, 2), target = x$target,
             met = ifelse(a / b <= x$target, "met", "missed"),
             rss_gb = round(median_of(x$a, "rss_gb"), 2),
             twin_rss_gb = round(median_of(x$b, "rss_gb"), 2))
}))
cat("\nmedians of", reps, "interleaved rounds (seconds of the quorvin() call)\n")
print(table, row.names = FALSE)
cat("\ndistinct event times (tied data):",
    paste(unique(results$distinct[grepl(" tied ", results$key)]), collapse = ", "), "\n")
cat("load after:", load_now(), "\n")
