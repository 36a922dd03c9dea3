# The cost of spa = TRUE beside the same call without it (issue #33 item 4, #34 item 2; target
# at most 1.5 times): binomial, 1% cases, n = 20,000, three covariates, 1,000 windows of 20 rare
# markers over 2,000 markers in linkage disequilibrium (the case of
# validation/spa-ld-timing.R), on 1 and 4 threads. Each cell is the median of
# QUORVIN_BENCH_REPEATS (default 3) whole quorvin() calls; the last column is the R
# implementation of the same saddlepoints (option quorvin.spa_native = FALSE) for reference.
#
# Run from the package root with Quorvin installed: Rscript bench/spa.R

suppressPackageStartupMessages(library(Quorvin))
source(file.path("validation", "common.R"))
repeats <- as.integer(Sys.getenv("QUORVIN_BENCH_REPEATS", "3"))
threads <- as.integer(strsplit(Sys.getenv("QUORVIN_BENCH_THREADS", "1,4"), ",")[[1]])
source(file.path("validation", "spa-ld-timing-case.R"))
time_call <- function(spa, threads, native = TRUE) {
  old <- options(quorvin.spa_native = native)
  on.exit(options(old))
  stats::median(vapply(seq_len(repeats), function(i) {
    system.time(suppressWarnings(suppressMessages(
      quorvin(y, G, sets, model = "binomial", covariates = X, spa = spa, threads = threads,
              progress = FALSE)
    )))[["elapsed"]]
  }, numeric(1)))
}
cpu <- grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)[1]
cat("Quorvin", as.character(utils::packageVersion("Quorvin")), "|",
    sub("^model name\\s*:\\s*", "", cpu), "\n")
cat("load before:", system("uptime", intern = TRUE), "\n\n")
rows <- lapply(threads, function(t) {
  plain <- time_call(FALSE, t)
  native <- time_call(TRUE, t)
  in_r <- time_call(TRUE, t, native = FALSE)
  data.frame(threads = t, without_spa_s = plain, spa_native_s = native,
             ratio = round(native / plain, 2), target = 1.5, spa_in_r_s = in_r,
             ratio_in_r = round(in_r / plain, 2))
})
print(do.call(rbind, rows), row.names = FALSE)
cat("\nload after:", system("uptime", intern = TRUE), "\n")
