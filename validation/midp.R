# The mid-p against the ordinary permutation p-value, for one-marker sets with few carriers,
# where the permutation distribution of W has few distinct values and ties with the observed W
# are common. Both p-values come from the same replicates of each null data set.
#
# Run from the package root with Quorvin installed:
#   Rscript validation/midp.R
# Environment variables (defaults in brackets):
#   QUORVIN_MIDP_SIMS        null data sets per cell [1000]
#   QUORVIN_MIDP_REPLICATES  permutation replicates per data set [499]
#   QUORVIN_MIDP_SEED        seed of the L'Ecuyer-CMRG streams [20240817]
#   QUORVIN_MIDP_CORES       worker processes [8]
#   QUORVIN_MIDP_OUT         output directory [validation]

suppressPackageStartupMessages(library(Quorvin))
number <- function(name, default) as.numeric(Sys.getenv(name, default))
config <- list(sims = number("QUORVIN_MIDP_SIMS", 1000),
               replicates = number("QUORVIN_MIDP_REPLICATES", 499),
               seed = number("QUORVIN_MIDP_SEED", 20240817),
               cores = number("QUORVIN_MIDP_CORES", 8),
               out = Sys.getenv("QUORVIN_MIDP_OUT", "validation"))
alphas <- c(0.05, 0.01)

# Cells: one 0/1 marker with a fixed number of carriers (placed at random) and an outcome with
# a given share of cases (binomial) or of events (Cox).
cells <- expand.grid(model = c("binomial", "cox"), n = c(200, 2000), carriers = c(5, 10, 20, 40),
                     share = c(0.1, 0.3), stringsAsFactors = FALSE)
cells <- cells[!(cells$model == "cox" & cells$share == 0.3), ]

run_cell <- function(i) {
  cell <- cells[i, ]
  variances <- if (cell$model == "binomial") c("empirical", "asymptotic") else "empirical"
  p <- array(NA_real_, c(config$sims, length(variances), 2))
  for (s in seq_len(config$sims)) {
    g <- numeric(cell$n)
    g[sample.int(cell$n, cell$carriers)] <- 1
    if (cell$model == "binomial") {
      repeat {
        y <- as.numeric(stats::runif(cell$n) < cell$share)
        if (sum(y) > 0 && sum(y) < cell$n) break
      }
      status <- NULL
    } else {
      time <- stats::rexp(cell$n)
      censor <- stats::rexp(cell$n, (1 - cell$share) / cell$share)
      y <- pmin(time, censor)
      status <- as.numeric(time <= censor)
    }
    for (v in seq_along(variances)) {
      fit <- withCallingHandlers(
        quorvin(y, cbind(g), list(1L), model = cell$model, status = status,
                variance = variances[v], resampling = "permutation",
                replicates = config$replicates, progress = FALSE),
        quorvin_calibration = function(m) invokeRestart("muffleMessage"))
      # The mid-p of the same replicates, as quorvin(midp = TRUE) computes it.
      tested <- !is.na(fit$rank) & fit$rank > 0L & is.finite(fit$W)
      mid <- Quorvin:::resampling_pvalues(fit$W, attr(fit, "replicates"), tested,
                                          midp = TRUE)$p_resampling
      p[s, v, ] <- c(fit$p_resampling, mid)
    }
  }
  do.call(rbind, lapply(seq_along(variances), function(v) {
    do.call(rbind, lapply(1:2, function(k) {
      data.frame(model = cell$model, n = cell$n, carriers = cell$carriers, share = cell$share,
                 expected = cell$carriers * cell$share, variance = variances[v],
                 p_value = c("p_resampling", "p_resampling, midp = TRUE")[k],
                 sims = config$sims, alpha = alphas,
                 rate = vapply(alphas, function(a) mean(!is.na(p[, v, k]) & p[, v, k] <= a),
                               numeric(1)),
                 stringsAsFactors = FALSE)
    }))
  }))
}

RNGkind("L'Ecuyer-CMRG")
set.seed(config$seed)
# Cell i's stream is the i-th after the seed's: the package's stream helper.
streams <- Quorvin:::lecuyer_streams(.Random.seed, nrow(cells), skip = 1L)
started <- Sys.time()
rows <- parallel::mclapply(seq_len(nrow(cells)), function(i) {
  assign(".Random.seed", streams[[i]], envir = globalenv())
  try(run_cell(i), silent = TRUE)
}, mc.cores = config$cores, mc.preschedule = FALSE)
failed <- vapply(rows, inherits, logical(1), "try-error")
if (any(failed)) stop("a cell failed: ", rows[[which(failed)[1]]])
rates <- do.call(rbind, rows)
rates$se <- sqrt(rates$alpha * (1 - rates$alpha) / rates$sims)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
utils::write.csv(rates, file.path(config$out, "midp-results.csv"), row.names = FALSE)

lines <- c(
  "# Mid-p against the ordinary permutation p-value: one marker with few carriers",
  "",
  sprintf(paste("Seed %d; %d null data sets per cell, %d permutation replicates each (both",
                "p-values from the same replicates); %d cores, %.1f minutes; R %s, Quorvin %s."),
          config$seed, config$sims, config$replicates, config$cores, elapsed, getRversion(),
          utils::packageVersion("Quorvin")),
  "",
  sprintf(paste("Type-I error at alpha = 0.05 / 0.01 (standard error %.4f / %.4f). `E`:",
                "carriers times the share of cases (binomial) or events (Cox)."),
          sqrt(0.05 * 0.95 / config$sims), sqrt(0.01 * 0.99 / config$sims)),
  "",
  "| model | share | n | carriers | E | variance | p_resampling | mid-p |",
  "|---|---|---|---|---|---|---|---|"
)
key <- unique(rates[c("model", "share", "n", "carriers", "variance")])
key <- key[order(key$model, key$share, key$n, key$carriers, key$variance), ]
for (r in seq_len(nrow(key))) {
  d <- merge(key[r, ], rates)
  cell <- function(kind) {
    x <- d[d$p_value == kind, ]
    x <- x[order(-x$alpha), ]
    sprintf("%.3f / %.3f", x$rate[1], x$rate[2])
  }
  lines <- c(lines, sprintf("| %s | %g | %d | %d | %g | %s | %s | %s |", key$model[r],
                            key$share[r], key$n[r], key$carriers[r],
                            key$carriers[r] * key$share[r], key$variance[r],
                            cell("p_resampling"), cell("p_resampling, midp = TRUE")))
}
writeLines(lines, file.path(config$out, "midp-results.md"))
cat(sprintf("midp: %d cells in %.1f minutes; results in %s\n", nrow(cells), elapsed,
            config$out))
