# The calibration note of quorvin_meta(): how often the combined chi-square rejects under the
# null, for the sets its note flags and for those it does not.
#
# Three cohorts (n = 600, 900 and 1,500) share sets of 5 markers in linkage disequilibrium
# whose frequencies range from very rare to common, so that the sets' E (the expected
# carriers of their rarest sparse marker in the smaller outcome group, over the three
# cohorts) spans the rules' edges. The markers and a covariate are drawn once per cell; the
# outcome is drawn again under the null for every replicate (binomial with 20%, 14%, 10%, 5% or 3% cases,
# gaussian with normal errors), each cohort writes its summaries, and quorvin_meta() combines
# them. The rates are read per E band and per flag of the note: rate / alpha at 0.01 and
# 1e-3, with exact 95% intervals.
#
# From the package root, with Quorvin installed:
#   Rscript validation/meta-note.R
# Variables: QUORVIN_META_REPLICATES (default 600), QUORVIN_META_SETS (sets a cell, 400),
# QUORVIN_META_CORES (4), QUORVIN_META_SEED (20270105). Writes validation/meta-note.csv and
# validation/meta-note.md.

source("validation/common.R")
suppressPackageStartupMessages(library(Quorvin))

replicates <- env_number("QUORVIN_META_REPLICATES", 600)
set_count <- env_number("QUORVIN_META_SETS", 400)
cores <- env_number("QUORVIN_META_CORES", 4)
seed <- env_number("QUORVIN_META_SEED", 20270105)
sizes <- c(600, 900, 1500)
alphas <- c(0.01, 1e-3)
bands <- c(0, 2, 5, 10, 20, 40, Inf)

cells <- data.frame(model = c(rep("binomial", 5), "gaussian"),
                    cases = c(0.2, 0.14, 0.1, 0.05, 0.03, NA), stringsAsFactors = FALSE)

run_cell <- function(cell) {
  set.seed(seed + cell)
  model <- cells$model[cell]
  n <- sum(sizes)
  cohort <- rep(seq_along(sizes), sizes)
  p <- 5 * set_count
  # Frequencies log-uniform from 5e-4 to 0.2: most sets hold a marker of a few carriers.
  maf <- exp(stats::runif(p, log(5e-4), log(0.2)))
  shift <- stats::rnorm(n, sd = 0.3)
  G <- simulate_genotypes(n, maf, shift, rho = 0.5)
  colnames(G) <- paste0("m", seq_len(p))
  x <- shift + stats::rnorm(n)
  sets <- split(colnames(G), rep(seq_len(set_count), each = 5))
  names(sets) <- paste0("set", seq_len(set_count))
  draw <- function() {
    if (model == "binomial") {
      intercept <- stats::qlogis(cells$cases[cell])
      # Centred effects of the covariate and the cohort, so the share of cases is near the
      # cell's.
      stats::rbinom(n, 1, stats::plogis(intercept + 0.3 * (x - mean(x)) +
                                          0.2 * (cohort - mean(cohort))))
    } else {
      x + cohort + stats::rnorm(n)
    }
  }
  one <- function(r) {
    set.seed(seed + 1000 * cell + r)
    y <- draw()
    summaries <- lapply(seq_along(sizes), function(k) {
      rows <- cohort == k
      suppressMessages(quorvin_summaries(y[rows], G[rows, ], sets, covariates = x[rows],
                                         model = model))
    })
    meta <- withCallingHandlers(do.call(quorvin_meta, summaries),
                                message = function(m) invokeRestart("muffleMessage"))
    # Each set's E, as the note counts it: the rarest sparse marker's carriers over the
    # cohorts times the smaller outcome share.
    carriers <- Reduce(`+`, lapply(summaries, function(s) s$scores$carriers))
    share <- if (model == "binomial") min(mean(y), 1 - mean(y)) else 1
    sparse <- !is.na(carriers) & carriers < 0.3 * n
    set <- summaries[[1]]$scores$set
    fewest <- tapply(ifelse(sparse, carriers, Inf), factor(set, names(sets)), min)
    data.frame(set = meta$set, p_value = meta$p_value, rank = meta$rank, share = share,
               flagged = nzchar(meta$calibration) & !is.na(meta$calibration),
               E = share * as.numeric(fewest[meta$set]))
  }
  rows <- parallel::mclapply(seq_len(replicates), one, mc.cores = cores)
  out <- do.call(rbind, rows)
  out$model <- model
  out$cases <- cells$cases[cell]
  out
}

started <- Sys.time()
results <- do.call(rbind, lapply(seq_len(nrow(cells)), run_cell))
results$band <- cut(results$E, bands, right = FALSE)

summarise_by <- function(groups) {
  pieces <- split(results, groups, drop = TRUE)
  do.call(rbind, lapply(names(pieces), function(key) {
    piece <- pieces[[key]]
    rates <- rejection_rates(piece$p_value, alphas)
    data.frame(group = key, model = piece$model[1], cases = piece$cases[1],
               share = mean(piece$share), alpha = rates$alpha, sets = rates$count,
               flagged_share = mean(piece$flagged),
               rejected = rates$rejected, ratio = rates$rate / rates$alpha,
               low = rates$low / rates$alpha, high = rates$high / rates$alpha)
  }))
}
cell_label <- paste(results$model, ifelse(is.na(results$cases), "",
                                         paste0(100 * results$cases, "% cases")))
by_flag <- summarise_by(list(cell_label, ifelse(results$flagged, "flagged", "not flagged")))
by_band <- summarise_by(list(cell_label, results$band))
table <- rbind(cbind(split = "note", by_flag), cbind(split = "E band", by_band))
utils::write.csv(table, "validation/meta-note.csv", row.names = FALSE)

# How the note's rules (R/meta.R, meta_calibration()) read these tables.
reading <- c(
  "## Reading",
  "",
  "The rules of quorvin_meta()'s note follow these tables. Before, the note applied",
  "quorvin()'s rules: every gaussian set was marked (the spread note), though the combined",
  "gaussian chi-square held its level at every E; and every binomial set with E below 20",
  "under 20% of cases, though with 14% cases the sets of E below 5 failed (1.5 to 2.1",
  "times alpha at 1e-3) and those above were near their level (1.4 overall). Now: no",
  "gaussian note; no binomial note with 20% or more of cases or controls (at most 1.5",
  "times alpha); below 20%, sets of E below 5; below 12%, sets of E below 20. The note",
  "offers no other p-value, since the summaries hold none."
)

format_rows <- function(rows) {
  paste0("| ", rows$group, " | ", sprintf("%.3f", rows$share), " | ", rows$alpha, " | ",
         rows$sets, " | ",
         sprintf("%.2f", rows$flagged_share), " | ", rows$rejected, " | ",
         sprintf("%.2f (%.2f-%.2f)", rows$ratio, rows$low, rows$high), " |")
}
lines <- c(
  "# The calibration note of quorvin_meta() under the null",
  "",
  paste0("Made by validation/meta-note.R (", replicates, " null outcomes x ", set_count,
         " sets of 5 markers a cell, three cohorts of ", paste(sizes, collapse = ", "),
         "; ", format(round(as.numeric(difftime(Sys.time(), started, units = "mins")), 1)),
         " minutes on ", cores, " cores, Quorvin ", utils::packageVersion("Quorvin"), ")."),
  "Rate / alpha of the combined chi-square with its exact 95% interval; `flagged` is the",
  "share of the rows' sets that the note marks; `smaller share` the mean share of the smaller",
  "outcome group over the null outcomes (1 under the gaussian model).",
  "",
  "| cell . group | smaller share | alpha | sets | flagged | rejected | rate / alpha |",
  "|---|---|---|---|---|---|---|",
  format_rows(by_flag),
  "",
  "By E (the expected carriers of the set's rarest sparse marker in the smaller outcome",
  "group; the carriers under the gaussian model):",
  "",
  "| cell . E band | smaller share | alpha | sets | flagged | rejected | rate / alpha |",
  "|---|---|---|---|---|---|---|",
  format_rows(by_band),
  "",
  reading
)
writeLines(lines, "validation/meta-note.md")
cat(lines, sep = "\n")
