# The tables of measured errors that quorvin()'s calibration note quotes (tail_errors in
# R/calibration-notes.R), from the sweep of the tail study (tails-results.csv): for each rule,
# the largest type-I error, as a multiple of alpha, over the sweep's cells (1- and 5-marker sets)
# whose E falls in each bin, at each alpha. E of a sweep cell is its expected carriers times the
# smaller outcome share (binomial) or the share of events (Cox). Writes them to R/sysdata.rda,
# where the package reads them, and prints them.
#
# Also `skew_errors`, the type-I errors of the gaussian chi-square with skewed errors (5 rare
# markers, both variances, at alpha = 0.01, 0.001 and 1e-4) from the saddlepoint study
# (spa-null-fit-results.csv beside the tail study's results).
#
# And `weighted_errors`, the type-I errors of the binomial chi-square under the model-based
# variance with non-integer prior weights (common markers, at alpha = 0.01 and 0.001) from the
# study of correlated rare markers (spa-ld-results.csv beside the others).
#
# Usage (from the package root): Rscript validation/note-table.R [tails-results.csv [output]]
# (output defaults to R/sysdata.rda)

args <- commandArgs(trailingOnly = TRUE)
rates <- utils::read.csv(if (length(args) >= 1) args[1] else "validation/tails-results.csv",
                         stringsAsFactors = FALSE)
sweep <- rates[rates$part == "sweep", ]
share <- as.numeric(sub(".*, ([0-9]+)% (cases|events)$", "\\1", sweep$scenario)) / 100
sweep$E <- sweep$carriers * ifelse(sweep$model == "binomial", pmin(share, 1 - share), share)
sweep$balanced <- sweep$model == "binomial" & share >= 0.4
edges <- c(1, 2, 5, 10, 20, 40, 80, 160)
rules <- list(
  sparse = sweep$p_value == "p_value, empirical" & !sweep$balanced,
  # The asymptotic variance went wrong only with a strongly unbalanced outcome (10% cases);
  # with 30% and 50% it held or was conservative.
  sparse_asymptotic = sweep$p_value == "p_value, asymptotic" & share < 0.2
)
alphas <- sort(unique(sweep$alpha), decreasing = TRUE)
tail_errors <- list()
for (rule in names(rules)) {
  d <- sweep[rules[[rule]], ]
  bins <- findInterval(d$E, c(0, edges), left.open = FALSE)
  table <- t(vapply(seq_along(edges), function(b) {
    vapply(alphas, function(a) {
      x <- d$ratio[bins == b & d$alpha == a]
      if (length(x) == 0L) NA_real_ else signif(max(x), 2)
    }, numeric(1))
  }, numeric(length(alphas))))
  dimnames(table) <- list(as.character(edges), as.character(alphas))
  tail_errors[[rule]] <- table
  cat("\n", rule, "\n")
  print(table)
}
saddlepoint <- utils::read.csv(file.path(dirname(if (length(args) >= 1) args[1] else
  "validation/tails-results.csv"), "spa-null-fit-results.csv"), stringsAsFactors = FALSE)
skewed <- saddlepoint[saddlepoint$model == "gaussian" & saddlepoint$errors %in% "skewed" &
                        saddlepoint$size == 5, ]
skew_errors <- lapply(c(empirical = "p_value", model = "p_value, model"), function(kind) {
  rows <- skewed[skewed$kind == kind, ]
  stats::setNames(signif(rows$ratio[order(-rows$alpha)], 2), sort(rows$alpha, decreasing = TRUE))
})
cat("\n skew_errors\n")
print(skew_errors)
ld <- utils::read.csv(file.path(dirname(if (length(args) >= 1) args[1] else
  "validation/tails-results.csv"), "spa-ld-results.csv"), stringsAsFactors = FALSE)
weighted <- ld[ld$cell == "weights binomial" & ld$kind == "p_value, model" &
                 ld$alpha %in% c(0.01, 1e-3), ]
weighted_errors <- stats::setNames(signif(weighted$ratio[order(-weighted$alpha)], 2),
                                   sort(weighted$alpha, decreasing = TRUE))
cat("\n weighted_errors\n")
print(weighted_errors)
save(tail_errors, skew_errors, weighted_errors, file = if (length(args) >= 2) args[2] else "R/sysdata.rda", version = 2,
     compress = "xz")
