# Adjusted analyses beside their unadjusted twins at genome scale, with the installed Quorvin.
# Every run is a fresh child process (Rscript bench/adjusted.R --child ...) under
# /usr/bin/time -v, so that its peak RSS is its own; the child prepares its data (not timed),
# then times one whole quorvin() call (progress off: the null fit in R, the data preparation
# and the native call).
#
#   Rscript bench/adjusted.R                      # all parts (about 20 minutes, 4 GB of disk)
#   QUORVIN_BENCH_PARTS=fbm,dense Rscript bench/adjusted.R
#   QUORVIN_BENCH_DATA=/path/to/dir               # where the backing files go (bench-data/)
#   QUORVIN_BENCH_THREADS=4                       # threads of the side-by-side tables
#
# Parts (each adjusted run with 10 covariates, sets of 20 markers drawn at random):
#   fbm:     FBM code256, n = 20,000, p = 20,000, 1,000 sets: binomial, gaussian, Cox, and Cox
#            with 20 strata, against the plain road of the model (binomial: the asymptotic
#            variance; gaussian and Cox: the empirical one);
#   dense:   the same at p = 10,000 from a double matrix;
#   threads: the FBM binomial and Cox pairs at 1, 4 and 8 threads;
#   large:   FBM code256, n = 200,000, p = 20,000, 2,000 sets, binomial and Cox (goal: under
#            4 GB peak RSS).
# Targets (issue #23): time adjusted / unadjusted <= 1.3 (binomial, gaussian) and <= 1.6 (Cox);
# peak RSS adjusted <= 1.1 x unadjusted + n q 8 bytes.

args <- commandArgs(trailingOnly = TRUE)

# ---------------------------------------------------------------------------------------------
# Data, the same in every child from the same seeds.

data_dir <- function() {
  dir <- Sys.getenv("QUORVIN_BENCH_DATA", "bench-data")
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  normalizePath(dir)
}

# A code256 FBM of allele counts (minor-allele frequencies 0.05 to 0.5), written a block of
# columns at a time; reused when its backing file is there.
code256_markers <- function(n, p) {
  base <- file.path(data_dir(), sprintf("code256-%d-%d", n, p))
  rds <- paste0(base, ".rds")
  if (file.exists(rds)) return(bigstatsr::big_attach(rds))
  set.seed(230 + p)
  X <- bigstatsr::FBM.code256(n, p, code = c(0, 1, 2, rep(NA, 253)), backingfile = base,
                              init = 0)
  maf <- stats::runif(p, 0.05, 0.5)
  block <- max(1L, as.integer(2e8 %/% n))
  for (j0 in seq(1L, p, by = block)) {
    cols <- j0:min(p, j0 + block - 1L)
    values <- vapply(cols, function(j) stats::rbinom(n, 2, maf[j]), numeric(n))
    X[, cols] <- as.raw(values)
  }
  X$save()
  X
}

dense_markers <- function(n, p) {
  set.seed(330 + p)
  G <- matrix(0, n, p)
  maf <- stats::runif(p, 0.05, 0.5)
  for (j in seq_len(p)) G[, j] <- stats::rbinom(n, 2, maf[j])
  G
}

# Ten covariates, three outcomes and 20 strata from the one seed of n.
phenotypes <- function(n) {
  set.seed(n)
  X <- matrix(stats::rnorm(n * 10), n, dimnames = list(NULL, paste0("c", 1:10)))
  eta <- 0.4 * X[, 1] - 0.3 * X[, 2] + 0.2 * X[, 3]
  list(X = X, case = stats::rbinom(n, 1, stats::plogis(-1 + eta)),
       trait = eta + stats::rnorm(n),
       time = round(stats::rexp(n, 0.1 * exp(eta)), 1) + 0.1,
       status = stats::rbinom(n, 1, 0.7),
       strata = sample(sprintf("s%02d", 1:20), n, replace = TRUE))
}

bench_sets <- function(K, p) {
  set.seed(K + p)
  lapply(seq_len(K), function(k) sort(sample.int(p, 20)))
}

# ---------------------------------------------------------------------------------------------
# A child: one quorvin() call, its seconds on stdout.

run_child <- function(spec) {
  suppressPackageStartupMessages({
    library(Quorvin)
    library(survival)
  })
  n <- as.integer(spec$n)
  p <- as.integer(spec$p)
  G <- if (spec$source == "fbm") code256_markers(n, p) else dense_markers(n, p)
  d <- phenotypes(n)
  sets <- bench_sets(as.integer(spec$K), p)
  adjusted <- spec$adjusted == "yes"
  outcome <- switch(spec$model, binomial = d$case, gaussian = d$trait,
                    cox = survival::Surv(d$time, d$status))
  model <- if (spec$model == "cox") "cox" else spec$model
  call <- list(outcome, G, sets, model = model, variance = spec$variance,
               threads = as.integer(spec$threads), progress = FALSE)
  if (adjusted) call$covariates <- d$X
  if (spec$strata == "yes") call$strata <- d$strata
  gc()
  start <- proc.time()[["elapsed"]]
  fit <- suppressMessages(do.call(quorvin, call), classes = "quorvin_calibration")
  seconds <- proc.time()[["elapsed"]] - start
  cat(sprintf("seconds=%.4f\nfinite=%d\n", seconds, sum(is.finite(fit$W))))
}

if (length(args) > 0 && args[1] == "--child") {
  spec <- as.list(stats::setNames(sub("^[^=]*=", "", args[-1]), sub("=.*$", "", args[-1])))
  run_child(spec)
  quit(save = "no")
}

# ---------------------------------------------------------------------------------------------
# The driver.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))

# Seconds of the call and peak RSS (GB) of the child that made it.
child <- function(...) {
  spec <- list(...)
  words <- paste0(names(spec), "=", unlist(spec))
  log <- tempfile()
  out <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), script,
                                    "--child", words), stdout = TRUE, stderr = log)
  err <- readLines(log)
  rss <- as.numeric(sub(".*: *", "", grep("Maximum resident set size", err, value = TRUE)))
  seconds <- as.numeric(sub("seconds=", "", grep("^seconds=", out, value = TRUE)))
  if (length(seconds) != 1 || length(rss) != 1) {
    stop("the child run failed:\n", paste(c(out, err), collapse = "\n"), call. = FALSE)
  }
  data.frame(seconds = seconds, rss_gb = rss * 1024 / 1e9)
}

load_now <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}

# The comparisons of one marker source: each adjusted run beside the plain road of its model.
pairs_of <- function(source, n, p, K, threads) {
  rows <- list()
  add <- function(model, variance, adjusted, strata = "no", twin) {
    r <- child(source = source, n = n, p = p, K = K, model = model, variance = variance,
               adjusted = adjusted, strata = strata, threads = threads)
    rows[[length(rows) + 1]] <<- data.frame(
      source = source, n = n, p = p, K = K, threads = threads, model = model,
      run = if (adjusted == "yes") paste0("10 covariates", if (strata == "yes") " + 20 strata",
                                          ", ", variance) else paste0("unadjusted, ", variance),
      twin = twin, r, load = load_now())
  }
  add("binomial", "asymptotic", "no", twin = "binomial")
  add("binomial", "model", "yes", twin = "binomial")
  add("gaussian", "empirical", "no", twin = "gaussian")
  add("gaussian", "empirical", "yes", twin = "gaussian")
  add("gaussian", "model", "yes", twin = "gaussian")
  add("cox", "empirical", "no", twin = "cox")
  add("cox", "empirical", "yes", twin = "cox")
  add("cox", "model", "yes", twin = "cox")
  add("cox", "empirical", "yes", strata = "yes", twin = "cox")
  add("cox", "model", "yes", strata = "yes", twin = "cox")
  with_targets(do.call(rbind, rows), n)
}

# Ratios to the unadjusted twin, and the two targets.
with_targets <- function(table, n) {
  q <- 10
  plain <- !grepl("covariates", table$run)
  base <- table[plain, c("twin", "seconds", "rss_gb")]
  names(base) <- c("twin", "plain_seconds", "plain_rss")
  table <- merge(table, base, by = "twin", sort = FALSE)
  table$time_ratio <- round(table$seconds / table$plain_seconds, 2)
  table$rss_limit_gb <- round(1.1 * table$plain_rss + n * q * 8 / 1e9, 2)
  goal <- ifelse(table$model == "cox", 1.6, 1.3)
  table$time_met <- ifelse(plain, NA, table$time_ratio <= goal)
  table$rss_met <- ifelse(plain, NA, table$rss_gb <= table$rss_limit_gb)
  table$seconds <- signif(table$seconds, 3)
  table$rss_gb <- round(table$rss_gb, 2)
  table[, c("source", "n", "p", "K", "threads", "model", "run", "seconds", "rss_gb",
            "time_ratio", "time_met", "rss_limit_gb", "rss_met", "load")]
}

parts <- strsplit(Sys.getenv("QUORVIN_BENCH_PARTS", "fbm,dense,threads,large"), ",")[[1]]
threads <- Sys.getenv("QUORVIN_BENCH_THREADS", "4")
cat("Quorvin", as.character(utils::packageVersion("Quorvin")), "- load before:", load_now(),
    "\n\n")
results <- list()
if ("fbm" %in% parts) {
  results$fbm <- pairs_of("fbm", 20000, 20000, 1000, threads)
  print(results$fbm, row.names = FALSE)
}
if ("dense" %in% parts) {
  results$dense <- pairs_of("dense", 20000, 10000, 1000, threads)
  print(results$dense, row.names = FALSE)
}
if ("threads" %in% parts) {
  rows <- list()
  for (t in c(1, 4, 8)) {
    for (run in list(c("binomial", "asymptotic", "no"), c("binomial", "model", "yes"),
                     c("cox", "empirical", "no"), c("cox", "empirical", "yes"))) {
      r <- child(source = "fbm", n = 20000, p = 20000, K = 1000, model = run[1],
                 variance = run[2], adjusted = run[3], strata = "no", threads = t)
      rows[[length(rows) + 1]] <- data.frame(threads = t, model = run[1], variance = run[2],
                                             adjusted = run[3], r, load = load_now())
    }
  }
  results$threads <- do.call(rbind, rows)
  results$threads$seconds <- signif(results$threads$seconds, 3)
  results$threads$rss_gb <- round(results$threads$rss_gb, 2)
  print(results$threads, row.names = FALSE)
}
if ("large" %in% parts) {
  rows <- list()
  for (run in list(c("binomial", "asymptotic", "no"), c("binomial", "model", "yes"),
                   c("cox", "empirical", "no"), c("cox", "empirical", "yes"),
                   c("cox", "model", "yes"))) {
    r <- child(source = "fbm", n = 200000, p = 20000, K = 2000, model = run[1],
               variance = run[2], adjusted = run[3], strata = "no", threads = threads)
    rows[[length(rows) + 1]] <- data.frame(model = run[1], variance = run[2],
                                           adjusted = run[3], r, under_4gb = r$rss_gb < 4,
                                           load = load_now())
  }
  results$large <- do.call(rbind, rows)
  results$large$seconds <- signif(results$large$seconds, 3)
  results$large$rss_gb <- round(results$large$rss_gb, 2)
  print(results$large, row.names = FALSE)
}
saveRDS(results, file.path(data_dir(), "adjusted-results.rds"))
