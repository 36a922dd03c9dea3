# Does quorvin()'s calibration note fire on the false positives? For every cell of the tail
# study whose p-value was anti-conservative (over 1.5 times alpha at 1e-3, or at 0.05), the
# share of its false positives whose E lies below the rule's threshold, that is the share that
# carried the note, from the histograms of E in tails-expected-carriers.csv. E values of 80
# and more share one bin, so a rule with a threshold above 80 (the empirical variance's, 160)
# is credited only with the false positives below 80: the shares are lower bounds there.
#
# Usage: Rscript validation/check-tail-notes.R [output.md]

args <- commandArgs(trailingOnly = TRUE)
hist <- utils::read.csv("validation/tails-expected-carriers.csv", stringsAsFactors = FALSE,
                        check.names = FALSE)
rates <- utils::read.csv("validation/tails-results.csv", stringsAsFactors = FALSE)
edges <- c(0, 1, 2, 3, 5, 10, 20, 40, 80, Inf)
share <- suppressWarnings(as.numeric(sub(".*, ([0-9]+)% (cases|events)$", "\\1",
                                          hist$scenario))) / 100
# The design part's Cox scenario has about 70% events; its binomial ones say their share.
share[hist$scenario == "cox"] <- 0.7
rule <- ifelse(hist$model == "gaussian", NA,
         ifelse(hist$p_value == "p_spa", "p_spa, E < 5",
           ifelse(hist$p_value == "p_value, asymptotic",
                  ifelse(share < 0.2, "asymptotic, E < 20", NA),
                  ifelse(hist$model == "cox" | pmin(share, 1 - share) < 0.4,
                         "empirical, E < 160", NA))))
threshold <- c("p_spa, E < 5" = 5, "asymptotic, E < 20" = 20, "empirical, E < 160" = 80)
covered <- function(prefix, i) {
  counts <- as.numeric(hist[i, paste0(prefix, "_", seq_len(length(edges) - 1))])
  below <- edges[-1] <= threshold[rule[i]]
  c(total = sum(counts), noted = sum(counts[below]))
}
rows <- list()
for (i in which(!is.na(rule))) {
  r <- rates[rates$part == hist$part[i] & rates$scenario == hist$scenario[i] &
               rates$n == hist$n[i] & rates$set == hist$set[i] &
               rates$p_value == hist$p_value[i] &
               (is.na(hist$carriers[i]) | rates$carriers %in% hist$carriers[i]), ]
  bad <- any(r$ratio[r$alpha %in% c(0.05, 1e-3)] > 1.5)
  if (!bad) next
  fp05 <- covered("fp05", i)
  fp001 <- covered("fp001", i)
  all <- covered("all", i)
  rows[[length(rows) + 1]] <- data.frame(
    part = hist$part[i], scenario = hist$scenario[i], n = hist$n[i],
    carriers = hist$carriers[i], set = hist$set[i], p_value = hist$p_value[i],
    rule = rule[i], ratio_001 = r$ratio[r$alpha == 1e-3],
    noted_all = all[["noted"]] / all[["total"]],
    noted_fp05 = fp05[["noted"]] / max(fp05[["total"]], 1), fp05 = fp05[["total"]],
    noted_fp001 = fp001[["noted"]] / max(fp001[["total"]], 1), fp001 = fp001[["total"]],
    stringsAsFactors = FALSE)
}
check <- do.call(rbind, rows)
lines <- c(
  "# The calibration note on the false positives of the tail study",
  "",
  paste("Every anti-conservative cell (over 1.5 times alpha at 0.05 or 1e-3): the share of",
        "all its null sets, and of its false positives at 0.05 and at 1e-3, that carried",
        "the note. E does not depend on the outcome beyond its shares, so the note cannot pick",
        "out or avoid the false positives: the shares agree. Shares of the empirical-variance",
        "rule are lower bounds (E from 80 to 160 is counted as silent)."),
  "",
  sprintf("Cells: %d; false positives at 1e-3: %d, of which %.1f%% carried the note.",
          nrow(check), sum(check$fp001),
          100 * sum(check$noted_fp001 * check$fp001) / sum(check$fp001)),
  "",
  "| part | scenario | n | carriers | set | p-value | rule | x alpha at 1e-3 | noted: all | FP at 0.05 | FP at 1e-3 |",
  "|---|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %d | %s | %s | %s | %s | %.3g | %.3f | %.3f (%d) | %.3f (%d) |",
          check$part, check$scenario, check$n,
          ifelse(is.na(check$carriers), "", check$carriers), check$set, check$p_value,
          check$rule, check$ratio_001, check$noted_all, check$noted_fp05, check$fp05,
          check$noted_fp001, check$fp001)
)
if (length(args) >= 1) writeLines(lines, args[1]) else writeLines(lines)
