# The user path against the native call it wraps: quorvin() on integer genotypes against
# quorvin_observe() on the same data, in time and in peak memory above the inputs, at
# n = p = 5000 with K = 2000 and K = 200 sets, and at n = 200,000, p = 2,000, K = 200.
#
#   Rscript bench/user-path.R          (QUORVIN_USER_LARGE=0 skips the n = 200,000 case)

library(Quorvin)
status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("\\D", "", line)) / 1024
}
# Seconds (median of `times` runs) and the peak resident memory above the resident size
# before the runs.
measure <- function(f, times = 3) {
  gc()
  base <- status_mb("VmRSS")
  try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
  seconds <- vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], numeric(1))
  c(seconds = stats::median(seconds), peak_mb = status_mb("VmHWM") - base)
}
cat("load:", trimws(readLines("/proc/loadavg", warn = FALSE)), "\n")
cpu <- grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)[1]
cat("cpu:", trimws(sub("^model name\\s*:", "", cpu)), "\n\n")

cases <- list(list(n = 5000, p = 5000, K = 2000), list(n = 5000, p = 5000, K = 200))
if (Sys.getenv("QUORVIN_USER_LARGE", "1") != "0") {
  cases <- c(cases, list(list(n = 200000, p = 2000, K = 200)))
}
rows <- list()
for (case in cases) {
  set.seed(1)
  G <- matrix(stats::rbinom(case$n * case$p, 2, 0.3), case$n, case$p)
  colnames(G) <- paste0("m", seq_len(case$p))
  y <- stats::rbinom(case$n, 1, 0.4)
  sets <- lapply(seq_len(case$K), function(k) sample.int(case$p, sample(5:50, 1)))
  native <- measure(function() {
    Quorvin:::quorvin_observe(as.double(y), rep(1, case$n), G, matrix(0, 0, 0), sets,
                              "binomial", "asymptotic", sqrt(.Machine$double.eps), FALSE, 1L)
  })
  user <- measure(function() {
    suppressMessages(quorvin(y, G, sets, model = "binomial", variance = "asymptotic",
                             progress = FALSE))
  })
  rows[[length(rows) + 1L]] <- data.frame(
    n = case$n, p = case$p, K = case$K,
    native_s = round(native[["seconds"]], 2), user_s = round(user[["seconds"]], 2),
    time_ratio = round(user[["seconds"]] / native[["seconds"]], 2),
    native_mb = round(native[["peak_mb"]]), user_mb = round(user[["peak_mb"]]),
    inputs_mb = round(as.numeric(object.size(G)) / 2^20)
  )
  rm(G)
}
print(do.call(rbind, rows), row.names = FALSE)
