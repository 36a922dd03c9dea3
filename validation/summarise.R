# Condensed tables of the calibration study for validation/README.md, from
# calibration-results.csv: per scenario one row per set and kind of p-value, one column per n,
# each cell "type-I error at 0.05 / at 0.01". ▲ marks a rate more than 3 standard errors (of a
# calibrated p-value) above alpha and more than 1.5 times alpha, ▼ one more than 3 standard
# errors below alpha and under half of it. The set with a repeated column is left out: its
# p-values equal those of "common, 5 markers" in every simulated data set.
#
# Usage: Rscript validation/summarise.R [results.csv] [output.md]
args <- commandArgs(trailingOnly = TRUE)
input <- if (length(args) >= 1) args[1] else "validation/calibration-results.csv"
rates <- utils::read.csv(input, stringsAsFactors = FALSE)
rates <- rates[rates$set != "common, 5 markers, one repeated" & rates$alpha %in% c(0.05, 0.01), ]
flag <- function(r) {
  ifelse(r$z > 3 & r$rate > 1.5 * r$alpha, "▲",
         ifelse(r$z < -3 & r$rate < 0.5 * r$alpha, "▼", ""))
}
lines <- character(0)
for (scenario in unique(rates$scenario)) {
  d <- rates[rates$scenario == scenario, ]
  ns <- sort(unique(d$n))
  lines <- c(lines, paste("####", scenario), "",
             paste("| set | p-value |", paste(sprintf("n = %d", ns), collapse = " | "), "|"),
             paste0("|", strrep("---|", 2 + length(ns))))
  for (set in unique(d$set)) {
    for (kind in unique(d$p_value)) {
      cells <- vapply(ns, function(n) {
        r <- d[d$set == set & d$p_value == kind & d$n == n, ]
        if (nrow(r) == 0) {
          return("")
        }
        r <- r[order(-r$alpha), ]
        paste(sprintf("%.3f%s", r$rate, flag(r)), collapse = " / ")
      }, "")
      lines <- c(lines, sprintf("| %s | %s | %s |", set, kind, paste(cells, collapse = " | ")))
    }
  }
  lines <- c(lines, "")
}
if (length(args) >= 2) writeLines(lines, args[2]) else writeLines(lines)
