# The tables of measured errors that quorvin()'s calibration note quotes (tail_errors in
# R/calibration-notes.R), from the sweep of the tail study (tails-results.csv): for each rule,
# the largest type-I error, as a multiple of alpha, over the sweep's cells (1- and 5-marker sets)
# whose E falls in each bin, at each alpha. E of a sweep cell is its expected carriers times the
# smaller outcome share (binomial) or the share of events (Cox). Prints R code to paste.
#
# Usage: Rscript validation/note-table.R [tails-results.csv]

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
  sparse_asymptotic = sweep$p_value == "p_value, asymptotic" & share < 0.2,
  spa = sweep$p_value == "p_spa"
)
alphas <- sort(unique(sweep$alpha), decreasing = TRUE)
code <- c("tail_errors <- list(")
for (rule in names(rules)) {
  d <- sweep[rules[[rule]], ]
  bins <- findInterval(d$E, c(0, edges), left.open = FALSE)
  table <- t(vapply(seq_along(edges), function(b) {
    vapply(alphas, function(a) {
      x <- d$ratio[bins == b & d$alpha == a]
      if (length(x) == 0L) NA_real_ else signif(max(x), 2)
    }, numeric(1))
  }, numeric(length(alphas))))
  cat("\n", rule, "\n")
  print(structure(table, dimnames = list(paste("E <", edges), alphas)))
  code <- c(code, sprintf("  %s = matrix(c(", rule),
            paste0("    ", apply(table, 1, function(r) paste(format(r), collapse = ", ")),
                   c(rep(",", length(edges) - 1), "")),
            sprintf("  ), ncol = %d, byrow = TRUE, dimnames = list(c(%s), c(%s)))%s",
                    length(alphas), paste0("\"", edges, "\"", collapse = ", "),
                    paste0("\"", as.character(alphas), "\"", collapse = ", "),
                    if (rule == names(rules)[length(rules)]) "" else ","))
}
code <- c(code, ")")
cat("\n", code, sep = "\n")
