# Checks the rules of quorvin()'s calibration message (R/calibration-notes.R) against the
# calibration study: for every scenario, n, set and kind of p-value of calibration-results.csv,
# simulates a few data sets of the same design, asks the rules whether they would speak, and
# compares that with whether the study found the cell badly calibrated (beyond 3 standard
# errors and off by half of alpha or more, at alpha = 0.05 or 0.01).
#
# Run from the package root with Quorvin installed: Rscript validation/check-notes.R
# QUORVIN_CHECK_SIMS data sets per cell [5]; QUORVIN_CHECK_SEED [20240803].

suppressPackageStartupMessages(library(Quorvin))
# The designs (markers, sets, scenarios) of the study, without running it.
source_lines <- readLines("validation/calibration.R")
eval(parse(text = source_lines[seq_len(grep("^# ---- one block", source_lines) - 1)]))
sims <- as.integer(Sys.getenv("QUORVIN_CHECK_SIMS", "5"))
set.seed(as.integer(Sys.getenv("QUORVIN_CHECK_SEED", "20240803")))
rates <- utils::read.csv("validation/calibration-results.csv", stringsAsFactors = FALSE)
rates <- rates[rates$alpha %in% c(0.05, 0.01), ]

rows <- list()
for (name in names(scenarios)) {
  scenario <- scenarios[[name]]
  for (n in unique(rates$n)) {
    fired <- list()
    for (s in seq_len(sims)) {
      data <- scenario$simulate(n)
      if (scenario$model == "binomial" && length(unique(data$outcome)) < 2L) next
      status <- if (is.null(data$status)) rep(1, n) else data$status
      for (variance in scenario$variances) {
        for (resampling in c("none", "permutation", "monte carlo")) {
          for (k in seq_along(sets)) {
            columns <- unique(sets[[k]])
            rank <- qr(data$markers[, columns, drop = FALSE])$rank
            if (rank == 0L) next
            notes <- Quorvin:::calibration_notes(scenario$model, variance, resampling,
                                                 data$outcome, status, data$markers,
                                                 list(columns), rank, !is.null(data$covariates))
            key <- paste(variance, resampling, k)
            fired[[key]] <- c(fired[[key]], length(notes) > 0L)
          }
        }
      }
    }
    for (key in names(fired)) {
      parts <- strsplit(key, " ", fixed = TRUE)[[1]]
      variance <- parts[1]
      resampling <- paste(parts[-c(1, length(parts))], collapse = " ")
      k <- as.integer(parts[length(parts)])
      kind <- if (resampling == "none") {
        paste0("p_value, ", variance)
      } else {
        paste0("p_resampling (", resampling, "), ", variance)
      }
      r <- rates[rates$scenario == name & rates$n == n & rates$set == names(sets)[k] &
                   rates$p_value == kind, ]
      bad <- any((r$z > 3 & r$rate > 1.5 * r$alpha) | (r$z < -3 & r$rate < 0.5 * r$alpha))
      rows[[length(rows) + 1]] <- data.frame(
        scenario = name, n = n, set = names(sets)[k], p_value = kind,
        fires = mean(fired[[key]]) > 0.5, bad = bad,
        rate_05 = r$rate[r$alpha == 0.05], rate_01 = r$rate[r$alpha == 0.01],
        stringsAsFactors = FALSE
      )
    }
  }
}
check <- do.call(rbind, rows)
check <- check[check$set != "common, 5 markers, one repeated", ]
print(table(note = ifelse(check$fires, "fires", "silent"),
            study = ifelse(check$bad, "badly calibrated", "calibrated")))
cat("\nCells where the rules and the study disagree:\n")
print(check[check$fires != check$bad, ], row.names = FALSE)
