# Type-I error of the saddlepoint p-values at the fitted null model (p_spa, p_spa_set) beside
# the chi-square p_value, on null data with covariates, with and without a covariate that shifts
# the markers' frequencies (as ancestry components shift allele frequencies), and power in one
# signal cell beside the chi-square and the parametric bootstrap.
#
# Every cell: n = 3,000 observations; the outcome depends on the covariates only, the markers on
# the first covariate only where the cell says "associated"; so every set is null given the
# covariates. A task draws one outcome and a pool of null markers (`pool` sets side by side),
# and scores all of them in one quorvin() call.
#
# Run from the package root with Quorvin installed:
#   Rscript validation/spa-null-fit.R
# Environment variables (defaults in brackets):
#   QUORVIN_SPA_SETS    null sets per cell [50000]
#   QUORVIN_SPA_POOL    sets per task [2500]
#   QUORVIN_SPA_POWER   data sets in the power cell [200]
#   QUORVIN_SPA_CORES   worker processes [12]
#   QUORVIN_SPA_SEED    seed of the L'Ecuyer-CMRG streams [20270102]
#   QUORVIN_SPA_OUT     output directory [validation]
# A quick run: QUORVIN_SPA_SETS=5000 QUORVIN_SPA_POWER=20 Rscript validation/spa-null-fit.R

suppressPackageStartupMessages({
  library(Quorvin)
  library(parallel)
})

source(file.path("validation", "common.R"))
settings <- list(
  sets = env_number("QUORVIN_SPA_SETS", 50000),
  pool = env_number("QUORVIN_SPA_POOL", 2500),
  power = env_number("QUORVIN_SPA_POWER", 200),
  cores = env_number("QUORVIN_SPA_CORES", 12),
  seed = env_number("QUORVIN_SPA_SEED", 20270102),
  out = Sys.getenv("QUORVIN_SPA_OUT", "validation")
)
alphas <- c(0.01, 1e-3, 1e-4)
n <- 3000

cells <- data.frame(
  model = c(rep("binomial", 8), rep("cox", 5), rep("gaussian", 3)),
  share = c(0.1, 0.1, 0.1, 0.1, 0.02, 0.02, 0.02, 0.02, 0.7, 0.1, 0.1, 0.1, 0.7, NA, NA, NA),
  markers = c("common", "rare", "rare", "rare", "rare", "rare", "rare", "rare", "common",
              "rare", "rare", "rare", "rare", "rare", "rare", "rare"),
  size = c(1, 1, 5, 5, 1, 5, 1, 5, 1, 5, 1, 1, 5, 5, 5, 1),
  associated = c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE, TRUE, TRUE, TRUE, TRUE, FALSE, TRUE,
                 TRUE, TRUE, TRUE, TRUE),
  errors = c(rep(NA, 13), "skewed", "normal", "skewed"),
  stringsAsFactors = FALSE
)

# Three covariates; the first shifts the outcome (and, where associated, the markers).
draw_covariates <- function() {
  cbind(x1 = stats::rnorm(n), x2 = stats::rbinom(n, 1, 0.5), x3 = stats::rnorm(n))
}

draw_outcome <- function(cell, X) {
  eta <- 0.7 * X[, 1] + 0.3 * X[, 2] - 0.2 * X[, 3]
  if (cell$model == "binomial") {
    # The intercept that gives the cell's share of cases on average.
    a <- stats::uniroot(function(a) mean(stats::plogis(a + eta)) - cell$share, c(-15, 5))$root
    return(stats::rbinom(n, 1, stats::plogis(a + eta)))
  }
  if (cell$model == "cox") {
    time <- stats::rexp(n, exp(eta[seq_len(n)] * 0.8))
    # Censoring times that leave about the cell's share of events.
    rate <- stats::uniroot(function(r) mean(1 / (1 + r / exp(0.8 * eta))) - cell$share,
                           c(1e-4, 1e4))$root
    censor <- stats::rexp(n, rate)
    return(survival::Surv(pmin(time, censor), as.numeric(time <= censor)))
  }
  e <- if (cell$errors == "skewed") 2 * (stats::rexp(n) - 1) else stats::rnorm(n, sd = 2)
  1 + eta + e
}

# A pool of null markers: `sets` sets of `size` markers, each with its own minor-allele
# frequency (common 0.2-0.4, rare 0.005-0.01), shifted by the first covariate where associated.
draw_markers <- function(cell, X, sets) {
  p <- sets * cell$size
  maf <- if (cell$markers == "common") stats::runif(p, 0.2, 0.4) else stats::runif(p, 0.005, 0.01)
  shift <- if (cell$associated) 1 * X[, 1] else 0
  probability <- stats::plogis(outer(shift, stats::qlogis(maf), "+"))
  G <- matrix(stats::rbinom(n * p, 2, probability), n, p)
  colnames(G) <- paste0("m", seq_len(p))
  G
}

run_task <- function(cell, sets) {
  X <- draw_covariates()
  y <- draw_outcome(cell, X)
  G <- draw_markers(cell, X, sets)
  groups <- split(seq_len(ncol(G)), rep(seq_len(sets), each = cell$size))
  fit <- suppressWarnings(suppressMessages(
    quorvin(y, G, groups, model = cell$model, covariates = X, spa = TRUE, progress = FALSE)
  ))
  out <- data.frame(p_value = fit$p_value, p_spa = fit$p_spa, p_spa_set = fit$p_spa_set)
  # The other variance of the chi-square: the model-based one where the default is empirical.
  other <- if (cell$model == "binomial") "empirical" else "model"
  refit <- suppressWarnings(suppressMessages(
    quorvin(y, G, groups, model = cell$model, covariates = X, variance = other,
            progress = FALSE)
  ))
  out[[paste0("p_value, ", other)]] <- refit$p_value
  out
}

# Rejections, the ratio to alpha and its 95% Clopper-Pearson interval, per kind and alpha.
summarise_cell <- function(cell, p) {
  rows <- list()
  for (kind in names(p)) {
    x <- p[[kind]]
    x <- x[!is.na(x)]
    if (length(x) == 0L) next
    for (a in alphas) {
      k <- sum(x <= a)
      ci <- stats::binom.test(k, length(x))$conf.int / a
      rows[[length(rows) + 1L]] <- data.frame(
        model = cell$model, share = cell$share, markers = cell$markers, size = cell$size,
        associated = cell$associated, errors = cell$errors, kind = kind, alpha = a,
        sets = length(x), rejected = k, ratio = k / length(x) / a, lower = ci[1],
        upper = ci[2]
      )
    }
  }
  do.call(rbind, rows)
}

RNGkind("L'Ecuyer-CMRG")
set.seed(settings$seed)
results <- list()
for (i in seq_len(nrow(cells))) {
  cell <- cells[i, ]
  tasks <- ceiling(settings$sets / settings$pool)
  started <- Sys.time()
  parts <- mclapply(seq_len(tasks), function(t) run_task(cell, settings$pool),
                    mc.cores = settings$cores, mc.set.seed = TRUE)
  failed <- vapply(parts, inherits, logical(1), "try-error")
  if (any(failed)) stop("cell ", i, ": ", parts[[which(failed)[1]]])
  # A worker that the system stopped (out of memory, with many workers at once) delivers
  # nothing: its tasks run again here, one at a time.
  lost <- which(vapply(parts, is.null, logical(1)))
  for (t in lost) {
    message(sprintf("cell %d: task %d ran again after its worker was lost", i, t))
    parts[[t]] <- run_task(cell, settings$pool)
  }
  p <- do.call(rbind, parts)
  results[[i]] <- summarise_cell(cell, p)
  message(sprintf("cell %d of %d done in %.0f s", i, nrow(cells),
                  as.numeric(difftime(Sys.time(), started, units = "secs"))))
}
table <- do.call(rbind, results)
utils::write.csv(table, file.path(settings$out, "spa-null-fit-results.csv"), row.names = FALSE)

# Power: binomial, 10% cases, three covariates with the first associated, five rare markers of
# which two double the odds; the chi-square, p_spa_set and the bootstrap at 0.01.
power_task <- function(seed) {
  cell <- cells[3, ]
  X <- draw_covariates()
  G <- draw_markers(cell, X, 1)
  eta <- 0.7 * X[, 1] + 0.3 * X[, 2] - 0.2 * X[, 3] + log(2) * (G[, 1] + G[, 2])
  a <- stats::uniroot(function(a) mean(stats::plogis(a + eta)) - 0.1, c(-15, 5))$root
  y <- stats::rbinom(n, 1, stats::plogis(a + eta))
  fit <- suppressWarnings(suppressMessages(
    quorvin(y, G, list(set = 1:5), model = "binomial", covariates = X, spa = TRUE,
            resampling = "bootstrap", replicates = 999, progress = FALSE)
  ))
  c(p_value = fit$p_value, p_spa_set = fit$p_spa_set, p_resampling = fit$p_resampling)
}
power <- do.call(rbind, mclapply(seq_len(settings$power), power_task, mc.cores = settings$cores,
                                 mc.set.seed = TRUE))
power_table <- data.frame(kind = colnames(power), alpha = 0.01,
                          power = colMeans(power <= 0.01, na.rm = TRUE),
                          data_sets = nrow(power), row.names = NULL)
utils::write.csv(power_table, file.path(settings$out, "spa-null-fit-power.csv"), row.names = FALSE)

# The report.
format_ratio <- function(rows) {
  paste(sprintf("%.2f [%.2f, %.2f]", rows$ratio, rows$lower, rows$upper), collapse = " / ")
}
lines <- c(
  "# Saddlepoint p-values at the fitted null model: type-I error",
  "",
  sprintf("n = %d, %s null sets per cell, produced by `Rscript validation/spa-null-fit.R`.",
          n, format(settings$sets, big.mark = ",")),
  "Ratio of the empirical type-I error to alpha at alpha = 0.01 / 0.001 / 1e-4, with 95%",
  "Clopper-Pearson intervals. \"associated\": the first covariate shifts the markers' frequencies",
  "(and the outcome); every set is null given the covariates.",
  "",
  "| model | cases / events | markers | size | associated | errors | kind | 0.01 / 0.001 / 1e-4 |",
  "|---|---|---|---|---|---|---|---|"
)
keys <- unique(table[, c("model", "share", "markers", "size", "associated", "errors", "kind")])
for (i in seq_len(nrow(keys))) {
  key <- keys[i, ]
  rows <- merge(key, table)
  rows <- rows[order(-rows$alpha), ]
  lines <- c(lines, sprintf("| %s | %s | %s | %d | %s | %s | %s | %s |", key$model,
                            if (is.na(key$share)) "" else paste0(100 * key$share, "%"),
                            key$markers, key$size, key$associated,
                            if (is.na(key$errors)) "" else key$errors, key$kind,
                            format_ratio(rows)))
}
lines <- c(lines, "", sprintf(paste(
  "Power at alpha = 0.01 (binomial, 10%% cases, 3 covariates with the first associated, 5 rare",
  "markers of which 2 have odds ratio 2; %d data sets; bootstrap with 999 replicates):"),
  settings$power), "", "| kind | power |", "|---|---|",
  sprintf("| %s | %.3f |", power_table$kind, power_table$power))
writeLines(lines, file.path(settings$out, "spa-null-fit-results.md"))
