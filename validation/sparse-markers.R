# Where the chi-square p-value of the empirical variance breaks down: markers with few carriers
# in the smaller outcome group. A companion of calibration.R, which shows the failure for rare
# markers; this sweep finds how few carriers it takes, which is what quorvin()'s calibration
# message tests on the user's data.
#
# Markers are independent carrier indicators (0/1) with an expected number of carriers fixed
# across n, so the sweep separates the count of carriers from the sample size.
#
# Run from the package root with Quorvin installed:
#   Rscript validation/sparse-markers.R
# Environment variables (defaults in brackets):
#   QUORVIN_SPARSE_SIMS   data sets per cell [4000]
#   QUORVIN_SPARSE_SEED   seed of the L'Ecuyer-CMRG streams [20240802]
#   QUORVIN_SPARSE_CORES  worker processes [8]
#   QUORVIN_SPARSE_OUT    output directory [validation]

suppressPackageStartupMessages(library(Quorvin))

source(file.path("validation", "common.R"))
config <- list(
  sims = env_number("QUORVIN_SPARSE_SIMS", 4000),
  seed = env_number("QUORVIN_SPARSE_SEED", 20240802),
  cores = env_number("QUORVIN_SPARSE_CORES", 8),
  out = Sys.getenv("QUORVIN_SPARSE_OUT", "validation")
)
alphas <- c(0.05, 0.01)

# Outcome designs: the share of the smaller outcome group is what matters (cases or controls;
# events or censored times).
designs <- list(
  "binomial, 50% cases" = list(model = "binomial", share = 0.5),
  "binomial, 30% cases" = list(model = "binomial", share = 0.3),
  "binomial, 10% cases" = list(model = "binomial", share = 0.1),
  "cox, 70% events" = list(model = "cox", share = 0.7),
  "cox, 20% events" = list(model = "cox", share = 0.2)
)
cells <- expand.grid(design = names(designs), n = c(200, 1000),
                     carriers = c(5, 10, 20, 40, 80, 160), stringsAsFactors = FALSE)
cells <- cells[cells$carriers < cells$n / 2, ]
sets <- list("1 marker" = 1L, "5 markers" = 1:5)

simulate <- function(design, n) {
  if (design$model == "binomial") {
    return(list(outcome = as.numeric(stats::runif(n) < design$share), status = NULL))
  }
  time <- stats::rexp(n)
  # Exponential censoring with rate (1 - share) / share leaves a share `share` of events.
  censor <- stats::rexp(n, (1 - design$share) / design$share)
  list(outcome = pmin(time, censor), status = as.numeric(time <= censor))
}

run_cell <- function(i) {
  cell <- cells[i, ]
  design <- designs[[cell$design]]
  variances <- if (design$model == "binomial") c("empirical", "asymptotic") else "empirical"
  p <- array(NA_real_, c(config$sims, length(sets), length(variances)))
  smaller <- numeric(config$sims)
  for (s in seq_len(config$sims)) {
    data <- simulate(design, cell$n)
    markers <- matrix(as.numeric(stats::runif(cell$n * 5) < cell$carriers / cell$n), cell$n)
    group <- if (design$model == "binomial") data$outcome else data$status
    # Carriers of marker 1 in the smaller outcome group, as quorvin()'s message counts them.
    smaller[s] <- min(sum(markers[, 1] == 1 & group == 1), sum(markers[, 1] == 1 & group == 0))
    if (design$model == "binomial" && length(unique(data$outcome)) < 2L) next
    for (v in seq_along(variances)) {
      fit <- quorvin(data$outcome, markers, sets, model = design$model, status = data$status,
                     variance = variances[v], progress = FALSE)
      p[s, , v] <- fit$p_value
    }
  }
  do.call(rbind, lapply(seq_along(variances), function(v) {
    do.call(rbind, lapply(seq_along(sets), function(k) {
      do.call(rbind, lapply(alphas, function(alpha) {
        rate <- mean(!is.na(p[, k, v]) & p[, k, v] <= alpha)
        data.frame(design = cell$design, n = cell$n, carriers = cell$carriers,
                   smaller_group_carriers = mean(smaller), set = names(sets)[k],
                   variance = variances[v], alpha = alpha, rate = rate,
                   se = sqrt(rate * (1 - rate) / config$sims), stringsAsFactors = FALSE)
      }))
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
}, mc.cores = config$cores, mc.set.seed = TRUE, mc.preschedule = FALSE)
failed <- vapply(rows, inherits, logical(1), "try-error")
if (any(failed)) stop("a cell failed: ", rows[[which(failed)[1]]])
rates <- do.call(rbind, rows)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
rates <- rates[order(match(rates$design, names(designs)),
                     match(rates$variance, c("empirical", "asymptotic")), rates$set, rates$n,
                     rates$carriers, -rates$alpha), ]
rownames(rates) <- NULL
dir.create(config$out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(rates, file.path(config$out, "sparse-markers-results.csv"), row.names = FALSE)

# One table per design and variance: rows n and expected carriers, columns set and alpha.
lines <- c(
  "# Chi-square p-values of markers with few carriers",
  "",
  sprintf("Seed %d; %d data sets per cell; %d cores, %.1f minutes; R %s, Quorvin %s.",
          config$seed, config$sims, config$cores, elapsed, getRversion(),
          utils::packageVersion("Quorvin")),
  "",
  "Type-I error of `p_value` (± Monte Carlo standard error). `carriers`: expected carriers",
  "of each marker; `smaller group`: average number of carriers of marker 1 in the smaller",
  "outcome group (cases or controls; events or censored).",
  ""
)
for (design in names(designs)) {
  for (variance in unique(rates$variance[rates$design == design])) {
    d <- rates[rates$design == design & rates$variance == variance, ]
    lines <- c(lines, sprintf("## %s, variance = \"%s\"", design, variance), "",
               paste("| n | carriers | smaller group |",
                     paste(sprintf("%s, %s", rep(names(sets), each = length(alphas)),
                                   rep(alphas, length(sets))), collapse = " | "), "|"),
               paste0("|", strrep("---|", 3 + length(sets) * length(alphas))))
    for (key in unique(paste(d$n, d$carriers))) {
      r <- d[paste(d$n, d$carriers) == key, ]
      r <- r[order(match(r$set, names(sets)), -r$alpha), ]
      lines <- c(lines, sprintf("| %d | %d | %.1f | %s |", r$n[1], r$carriers[1],
                                r$smaller_group_carriers[1],
                                paste(sprintf("%.3f ± %.3f", r$rate, r$se), collapse = " | ")))
    }
    lines <- c(lines, "")
  }
}
writeLines(lines, file.path(config$out, "sparse-markers-results.md"))
cat(sprintf("sparse markers: %d cells in %.1f minutes; results in %s\n", nrow(cells), elapsed,
            config$out))
