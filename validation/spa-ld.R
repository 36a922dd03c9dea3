# Type-I error and power of the set saddlepoint p-value p_spa_set for rare markers in linkage
# disequilibrium, beside the chi-square p_value and the plain 1-df burden score test (its
# chi-square and its saddlepoint p-value), and the firing share of the calibration note; and
# the cells of prior weights, where only the chi-square and its notes are at stake.
#
# Cells (the outcome never depends on the markers in the null cells):
# * "ld 0.5", "ld 0.9": binomial, 1% cases, n = 5,000, three covariates of which the first
#   shifts the markers' frequencies (as an ancestry component does) and the outcome; sets of 10
#   rare markers (a set frequency drawn from 0.5% to 2%) with pairwise correlation r.
# * "sparse": binomial, 0.5% cases, n = 10,000, sets of 20 independent rare markers.
# * "cox strata ld 0.5", "cox strata": Cox, 5 strata, times rounded to 20 distinct values
#   (heavy ties), 10% events, n = 3,000, the same covariates, sets of 10 rare markers with
#   r = 0.5 and (run on its own: QUORVIN_LD_CELLS="cox strata" QUORVIN_LD_NAME=spa-ld-cox)
#   r = 0.
# * "weights binomial": binomial, 20% cases, n = 2,000, non-integer prior weights Gamma(4, 4),
#   sets of 5 common markers (frequency 0.2 to 0.4), both variances.
# * "weights gaussian": gaussian, n = 2,000, the error's variance 1 / w with the prior weights
#   w ~ Gamma(4, 4) given, model-based variance, sets of 5 common markers.
# The markers of a set share one latent haplotype draw H: each haplotype of marker j copies H
# with probability sqrt(r) and is an independent draw of the same frequency otherwise, so any
# two markers of a set have correlation r.
#
# Power (the LD cells): 2 causal markers of 10, log odds ratios drawn from log(2) to log(3),
# of one sign ("same") or opposite signs ("opposite"), at the nominal 1e-3 and at the empirical
# 1e-3 quantile of each kind's null p-values in the cell.
#
# Run from the package root with Quorvin installed:
#   Rscript validation/spa-ld.R
# Environment variables (defaults in brackets):
#   QUORVIN_LD_SETS     null sets per LD cell [100000]
#   QUORVIN_LD_OTHER    null sets per other cell [25000]
#   QUORVIN_LD_POOL     sets per task [250]
#   QUORVIN_LD_POWER    data sets per power cell [600]
#   QUORVIN_LD_CORES    worker processes [6]
#   QUORVIN_LD_SEED     seed of the L'Ecuyer-CMRG streams [20270105]
#   QUORVIN_LD_OUT      output directory [validation]
# A quick run: QUORVIN_LD_SETS=2000 QUORVIN_LD_OTHER=1000 QUORVIN_LD_POWER=50 Rscript
# validation/spa-ld.R

suppressPackageStartupMessages({
  library(Quorvin)
  library(parallel)
})

source(file.path("validation", "common.R"))
settings <- list(
  sets = env_number("QUORVIN_LD_SETS", 100000),
  other = env_number("QUORVIN_LD_OTHER", 25000),
  pool = env_number("QUORVIN_LD_POOL", 250),
  power = env_number("QUORVIN_LD_POWER", 600),
  cores = env_number("QUORVIN_LD_CORES", 6),
  seed = env_number("QUORVIN_LD_SEED", 20270105),
  out = Sys.getenv("QUORVIN_LD_OUT", "validation")
)
alphas <- c(0.01, 1e-3, 1e-4)

cells <- data.frame(
  cell = c("ld 0.5", "ld 0.9", "sparse", "cox strata ld 0.5", "weights binomial",
           "weights gaussian", "cox strata"),
  model = c("binomial", "binomial", "binomial", "cox", "binomial", "gaussian", "cox"),
  n = c(5000, 5000, 10000, 3000, 2000, 2000, 3000),
  share = c(0.01, 0.01, 0.005, 0.1, 0.2, NA, 0.1),
  size = c(10, 10, 20, 10, 5, 5, 10),
  r = c(0.5, 0.9, 0, 0.5, 0, 0, 0),
  frequency = c("rare", "rare", "rare", "rare", "common", "common", "rare"),
  # Cells of a run by default; the others when named in QUORVIN_LD_CELLS.
  default = c(TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE),
  stringsAsFactors = FALSE
)
# QUORVIN_LD_CELLS (a comma-separated list of cell names) runs those cells only, in this order,
# the first from the seed's first stream; QUORVIN_LD_NAME names the output files [spa-ld].
only <- Sys.getenv("QUORVIN_LD_CELLS", "")
cells <- if (nzchar(only)) cells[cells$cell %in% strsplit(only, ",", fixed = TRUE)[[1]], ] else
  cells[cells$default, ]
cells$default <- NULL
name <- Sys.getenv("QUORVIN_LD_NAME", "spa-ld")

draw_covariates <- function(n) {
  cbind(x1 = stats::rnorm(n), x2 = stats::rbinom(n, 1, 0.5), x3 = stats::rnorm(n))
}

# `sets` sets of `size` markers with pairwise correlation r, frequencies shifted by x1.
draw_markers <- function(cell, X, sets) {
  n <- nrow(X)
  f <- if (cell$frequency == "rare") stats::runif(sets, 0.005, 0.02) else
    stats::runif(sets, 0.2, 0.4)
  shift <- if (cell$frequency == "rare") X[, 1] else 0
  p <- stats::plogis(outer(shift, stats::qlogis(f), "+"))
  columns <- rep(seq_len(sets), each = cell$size)
  haplotype <- function() {
    H <- matrix(stats::rbinom(n * sets, 1, p), n)[, columns]
    Z <- matrix(stats::rbinom(n * sets * cell$size, 1, p[, columns]), n)
    copy <- matrix(stats::rbinom(n * sets * cell$size, 1, sqrt(cell$r)), n)
    copy * H + (1 - copy) * Z
  }
  G <- haplotype() + haplotype()
  storage.mode(G) <- "double"
  G
}

linear_predictor <- function(X) 0.7 * X[, 1] + 0.3 * X[, 2] - 0.2 * X[, 3]

draw_outcome <- function(cell, X, eta = linear_predictor(X)) {
  n <- nrow(X)
  if (cell$model == "binomial") {
    a <- stats::uniroot(function(a) mean(stats::plogis(a + eta)) - cell$share, c(-20, 5))$root
    return(stats::rbinom(n, 1, stats::plogis(a + eta)))
  }
  if (cell$model == "cox") {
    time <- stats::rexp(n, exp(0.8 * eta))
    rate <- stats::uniroot(function(r) mean(1 / (1 + r / exp(0.8 * eta))) - cell$share,
                           c(1e-4, 1e4))$root
    censor <- stats::rexp(n, rate)
    observed <- pmin(time, censor)
    # Heavy ties: 20 distinct times.
    observed <- ceiling(20 * stats::ecdf(observed)(observed)) / 20
    return(survival::Surv(observed, as.numeric(time <= censor)))
  }
  NULL
}

# One quorvin() call scores the sets and, beside them, each set's burden (the sum of its
# columns) as a set of one column: its p_value is the plain 1-df burden score test and its p_spa
# that test's saddlepoint p-value.
score_pool <- function(cell, X, y, G, spa = TRUE, ...) {
  sets <- split(seq_len(ncol(G)), rep(seq_len(ncol(G) / cell$size), each = cell$size))
  burden <- vapply(sets, function(s) rowSums(G[, s, drop = FALSE]), numeric(nrow(G)))
  all <- c(unname(sets), as.list(ncol(G) + seq_along(sets)))
  fit <- suppressWarnings(suppressMessages(
    quorvin(y, cbind(G, burden), all, model = cell$model, covariates = X, spa = spa,
            progress = FALSE, ...)
  ))
  K <- length(sets)
  out <- data.frame(p_value = fit$p_value[seq_len(K)],
                    noted = nzchar(fit$calibration[seq_len(K)]))
  if (spa) {
    out$p_spa_set <- fit$p_spa_set[seq_len(K)]
    out[["burden, chi-square"]] <- fit$p_value[K + seq_len(K)]
    out[["burden, spa"]] <- fit$p_spa[K + seq_len(K)]
  }
  out
}

run_task <- function(cell) {
  X <- draw_covariates(cell$n)
  G <- draw_markers(cell, X, settings$pool)
  if (startsWith(cell$cell, "cox strata")) {
    y <- draw_outcome(cell, X)
    return(score_pool(cell, X, y, G, strata = sample(1:5, cell$n, replace = TRUE)))
  }
  if (cell$cell == "weights binomial") {
    w <- stats::rgamma(cell$n, 4, 4)
    y <- draw_outcome(cell, X)
    model <- score_pool(cell, X, y, G, spa = FALSE, weights = w, variance = "model")
    empirical <- score_pool(cell, X, y, G, spa = FALSE, weights = w, variance = "empirical")
    names(model) <- paste0(names(model), ", model")
    names(empirical) <- paste0(names(empirical), ", empirical")
    return(cbind(model, empirical))
  }
  if (cell$cell == "weights gaussian") {
    w <- stats::rgamma(cell$n, 4, 4)
    y <- 1 + linear_predictor(X) + stats::rnorm(cell$n) / sqrt(w)
    out <- score_pool(cell, X, y, G, spa = FALSE, weights = w, variance = "model")
    names(out) <- paste0(names(out), ", model")
    return(out)
  }
  score_pool(cell, X, draw_outcome(cell, X), G)
}

RNGkind("L'Ecuyer-CMRG")
set.seed(settings$seed)
# One stream per cell and task, derived from the seed and their positions, so that a smaller
# run repeats the first tasks of a larger one whatever the number of cores.
streams <- function(count) {
  out <- vector("list", count)
  seed <- .Random.seed
  for (i in seq_len(count)) {
    out[[i]] <- seed
    seed <- parallel::nextRNGStream(seed)
  }
  list(streams = out, after = seed)
}
run_cell <- function(cell, tasks, task, base) {
  s <- streams(tasks)
  assign(".Random.seed", s$after, envir = globalenv())
  parts <- mclapply(seq_len(tasks), function(t) {
    assign(".Random.seed", s$streams[[t]], envir = globalenv())
    task(cell, t)
  }, mc.cores = settings$cores, mc.preschedule = FALSE)
  failed <- vapply(parts, function(x) is.null(x) || inherits(x, "try-error"), logical(1))
  for (t in which(failed)) {
    assign(".Random.seed", s$streams[[t]], envir = globalenv())
    parts[[t]] <- task(cell, t)
  }
  do.call(rbind, parts)
}

null_p <- list()
rates <- list()
timing <- list()
for (i in seq_len(nrow(cells))) {
  cell <- cells[i, ]
  wanted <- if (startsWith(cell$cell, "ld")) settings$sets else settings$other
  tasks <- ceiling(wanted / settings$pool)
  started <- Sys.time()
  p <- run_cell(cell, tasks, function(cell, t) run_task(cell))
  null_p[[cell$cell]] <- p
  noted <- grep("^noted", names(p), value = TRUE)
  for (kind in setdiff(names(p), noted)) {
    # The note concerns p_value (under the variance of its column); the saddlepoint and the
    # burden kinds have no rule.
    flag <- if (startsWith(kind, "p_value")) p[[sub("^p_value", "noted", kind)]] else NA
    r <- rejection_rates(p[[kind]], alphas)
    rates[[length(rates) + 1L]] <- cbind(cell[rep(1, nrow(r)), ], kind = kind, r,
                                         ratio = r$rate / r$alpha,
                                         noted = mean(flag, na.rm = TRUE), row.names = NULL)
  }
  timing[[cell$cell]] <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  message(sprintf("cell %s: %d sets in %.0f s", cell$cell, nrow(p), timing[[cell$cell]]))
}
table <- do.call(rbind, rates)
utils::write.csv(table, file.path(settings$out, paste0(name, "-results.csv")), row.names = FALSE)

# Power in the LD cells.
power_rows <- list()
for (i in which(startsWith(cells$cell, "ld") & settings$power > 0)) {
  cell <- cells[i, ]
  for (effect in c("same", "opposite")) {
    p <- run_cell(cell, settings$power, function(cell, t) {
      X <- draw_covariates(cell$n)
      G <- draw_markers(cell, X, 1)
      beta <- log(stats::runif(2, 2, 3)) * c(1, if (effect == "same") 1 else -1)
      y <- draw_outcome(cell, X, linear_predictor(X) + drop(G[, 1:2] %*% beta))
      score_pool(cell, X, y, G)
    })
    for (kind in c("p_value", "p_spa_set", "burden, chi-square", "burden, spa")) {
      reference <- null_p[[cell$cell]][[kind]]
      quantile <- stats::quantile(reference, 1e-3, type = 1, na.rm = TRUE)
      power_rows[[length(power_rows) + 1L]] <- data.frame(
        cell = cell$cell, effect = effect, kind = kind, data_sets = sum(!is.na(p[[kind]])),
        nominal = mean(p[[kind]] <= 1e-3, na.rm = TRUE),
        empirical_quantile = unname(quantile),
        at_quantile = mean(p[[kind]] <= quantile, na.rm = TRUE)
      )
    }
  }
}
power <- do.call(rbind, power_rows)
if (!is.null(power)) {
  utils::write.csv(power, file.path(settings$out, paste0(name, "-power.csv")), row.names = FALSE)
}

# The report.
interval <- function(rows) {
  paste(sprintf("%.2f [%.2f, %.2f]", rows$ratio, rows$low / rows$alpha, rows$high / rows$alpha),
        collapse = " / ")
}
lines <- c(
  "# p_spa_set for correlated rare markers: type-I error, note and power",
  "",
  sprintf(paste0("Produced by `", if (nzchar(only)) paste0("QUORVIN_LD_CELLS=\"", only, "\" "),
                 "Rscript validation/spa-ld.R` (seed %d; %s null sets per LD cell, ",
                 "%s per other cell, %s data sets per power cell; %.0f minutes on %d cores)."),
          settings$seed, format(settings$sets, big.mark = ","),
          format(settings$other, big.mark = ","), format(settings$power, big.mark = ","),
          sum(unlist(timing)) / 60, settings$cores),
  "Type-I error as a multiple of alpha at 0.01 / 0.001 / 1e-4, with exact 95% (Clopper-Pearson)",
  "intervals; \"noted\": the share of the cell's sets that the calibration note marks (column",
  "`calibration`, which concerns p_value).",
  "",
  "| cell | model | n | cases / events | markers | r | kind | sets | noted | 0.01 / 0.001 / 1e-4 |",
  "|---|---|---|---|---|---|---|---|---|---|"
)
keys <- unique(table[, c("cell", "kind")])
for (i in seq_len(nrow(keys))) {
  rows <- table[table$cell == keys$cell[i] & table$kind == keys$kind[i], ]
  rows <- rows[order(-rows$alpha), ]
  lines <- c(lines, sprintf("| %s | %s | %d | %s | %d %s | %s | %s | %d | %s | %s |",
                            rows$cell[1], rows$model[1], rows$n[1],
                            if (is.na(rows$share[1])) "" else paste0(100 * rows$share[1], "%"),
                            rows$size[1], rows$frequency[1], format(rows$r[1]), rows$kind[1],
                            rows$count[1], if (is.na(rows$noted[1])) "no rule" else
                              sprintf("%.1f%%", 100 * rows$noted[1]), interval(rows)))
}
if (!is.null(power)) {
  lines <- c(lines, "", "## Power at 1e-3 (2 causal markers of 10, odds ratios 2 to 3)", "",
             paste("| cell | effects | kind | nominal 1e-3 |",
                   "at the empirical 1e-3 null quantile (its value) |"),
             "|---|---|---|---|---|")
}
for (i in seq_len(NROW(power))) {
  lines <- c(lines, sprintf("| %s | %s | %s | %.3f | %.3f (%.2g) |", power$cell[i],
                            power$effect[i], power$kind[i], power$nominal[i],
                            power$at_quantile[i], power$empirical_quantile[i]))
}
writeLines(lines, file.path(settings$out, paste0(name, "-results.md")))
