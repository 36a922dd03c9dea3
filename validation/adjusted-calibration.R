# Null calibration of the score tests at a fitted null model: covariate-adjusted gaussian,
# logistic and Cox tests, under the empirical and the model-based variance, and the resampling
# methods that are valid with covariates (residual permutation, parametric bootstrap, Monte
# Carlo multipliers). The covariates are correlated with the markers (an ancestry-like
# component shifts both the allele frequencies and the outcome), so a test that does not
# adjust properly rejects too often.
#
# Run from the package root with Quorvin installed:
#   Rscript validation/adjusted-calibration.R
# Environment variables (defaults in brackets):
#   QUORVIN_ADJUSTED_SIMS             data sets per scenario and n for p_value [3000]
#   QUORVIN_ADJUSTED_RESAMPLING_SIMS  of those, how many also get p_resampling [300]
#   QUORVIN_ADJUSTED_REPLICATES       resampling replicates per p_resampling [199]
#   QUORVIN_ADJUSTED_N                sample sizes, comma separated [200,1000]
#   QUORVIN_ADJUSTED_SEED             seed of the L'Ecuyer-CMRG streams [20261222]
#   QUORVIN_ADJUSTED_CORES            worker processes [14]
#   QUORVIN_ADJUSTED_MODELS           models, comma separated [all: gaussian, gaussian
#                                     constant spread, binomial, cox, cox strata,
#                                     cox saturation]
#   QUORVIN_ADJUSTED_OUT              output directory [validation]
#
# Every block of 50 simulations has its own L'Ecuyer-CMRG stream, fixed by the seed and the
# block's position, so the results do not depend on the number of cores.

suppressPackageStartupMessages({
  library(Quorvin)
  library(survival)
})

source(file.path("validation", "common.R"))
config <- list(
  sims = env_number("QUORVIN_ADJUSTED_SIMS", 3000),
  resampling_sims = env_number("QUORVIN_ADJUSTED_RESAMPLING_SIMS", 300),
  replicates = env_number("QUORVIN_ADJUSTED_REPLICATES", 199),
  n = env_number("QUORVIN_ADJUSTED_N", c(200, 1000)),
  seed = env_number("QUORVIN_ADJUSTED_SEED", 20261222),
  cores = env_number("QUORVIN_ADJUSTED_CORES", 14),
  out = Sys.getenv("QUORVIN_ADJUSTED_OUT", "validation"),
  models = Sys.getenv("QUORVIN_ADJUSTED_MODELS", "")
)
alphas <- c(0.05, 0.01)
block_size <- 50

# ---- simulated data --------------------------------------------------------------------------

# 60 common markers (allele frequency 0.3) and 10 rare ones (0.05 to 0.02).
simulate_data <- function(n, model) {
  pc <- stats::rnorm(n)
  covariates <- data.frame(pc = pc, sex = stats::rbinom(n, 1, 0.5),
                           age = round(stats::rnorm(n, 50, 10)))
  shift <- 0.6 * pc
  G <- cbind(simulate_genotypes(n, rep(0.3, 60), shift),
             simulate_genotypes(n, rep(c(0.05, 0.04, 0.03, 0.02, 0.02), 2), shift))
  eta <- 1.2 * pc + 0.5 * covariates$sex + 0.02 * (covariates$age - 50)
  outcome <- switch(model,
    # Heteroscedastic: the spread grows with the ancestry component.
    gaussian = eta + stats::rnorm(n, sd = exp(0.4 * pc)),
    "gaussian, constant spread" = eta + stats::rnorm(n),
    binomial = stats::rbinom(n, 1, stats::plogis(-1 + eta)),
    cox = ,
    "cox, strata" = {
      centre <- sample(1:3, n, replace = TRUE)
      baseline <- if (model == "cox") 1 else c(0.5, 1, 2)[centre]
      time <- stats::rexp(n, baseline * exp(eta))
      censor <- stats::rexp(n, 0.5 * stats::median(baseline * exp(eta)))
      covariates$centre <- centre
      survival::Surv(pmin(time, censor), as.double(time <= censor))
    },
    # Few events and a set wider than them: the empirical W saturates.
    "cox, saturation" = {
      time <- stats::rexp(n, exp(eta))
      censor <- stats::rexp(n, 3 * stats::median(exp(eta)))
      survival::Surv(pmin(time, censor), as.double(time <= censor))
    }
  )
  list(outcome = outcome, G = G, covariates = covariates)
}

sets <- list("common, 1 marker" = 1L, "common, 5 markers" = 1:5,
             "common, 25 markers" = 1:25, "rare, 5 markers" = 61:65)
saturation_sets <- list("common, 60 markers" = 1:60, "common, 25 markers" = 1:25)

# ---- one data set ----------------------------------------------------------------------------

quiet <- function(...) {
  suppressWarnings(suppressMessages(quorvin(..., progress = FALSE)))
}

# p-values of every kind for one data set, as a named vector (NA when not tested).
one_data_set <- function(n, model, resample) {
  d <- simulate_data(n, model)
  cov <- d$covariates[, c("pc", "sex", "age")]
  use_sets <- if (model == "cox, saturation") saturation_sets else sets
  base <- list(d$outcome, d$G, use_sets, covariates = cov)
  if (model == "binomial") base$model <- "binomial"
  if (model == "cox, strata") base$strata <- d$covariates$centre
  run <- function(...) {
    args <- c(base, list(...))
    fit <- do.call(quiet, args)
    fit
  }
  out <- list()
  record <- function(label, fit, column) {
    values <- fit[[column]]
    names(values) <- paste(label, fit$set, sep = " | ")
    out[[label]] <<- values
  }
  for (variance in c("empirical", "model")) {
    record(paste0("p_value, ", variance), run(variance = variance), "p_value")
  }
  if (resample) {
    B <- config$replicates
    methods <- switch(model,
      gaussian = ,
      "gaussian, constant spread" = list(c("permutation", "model"), c("permutation", "empirical"),
                      c("monte carlo", "model")),
      binomial = list(c("bootstrap", "model"), c("bootstrap", "empirical"),
                      c("monte carlo", "model")),
      list(c("monte carlo", "model"), c("monte carlo", "empirical"))
    )
    for (method in methods) {
      fit <- run(variance = method[2], resampling = method[1], replicates = B)
      record(paste0("p_resampling, ", method[1], ", ", method[2]), fit, "p_resampling")
    }
  }
  unlist(unname(out))
}

# ---- the study -------------------------------------------------------------------------------

models <- c("gaussian", "binomial", "cox", "cox, strata")
cells <- expand.grid(model = models, n = config$n, stringsAsFactors = FALSE)
# The saturation case is a small study: about 37 events at n = 150. The linear outcome with a
# constant spread came last, after the reported run, so it leaves that run's streams alone.
cells <- rbind(cells, data.frame(model = "cox, saturation", n = 150),
               data.frame(model = "gaussian, constant spread", n = config$n))
if (nzchar(config$models)) {
  chosen <- sub("^(cox|gaussian) ", "\\1, ", strsplit(config$models, ",", fixed = TRUE)[[1]])
  cells <- cells[cells$model %in% chosen, ]
}

RNGkind("L'Ecuyer-CMRG")
set.seed(config$seed)
root <- .Random.seed
blocks <- ceiling(config$sims / block_size)
resampling_blocks <- ceiling(config$resampling_sims / block_size)
tasks <- expand.grid(cell = seq_len(nrow(cells)), block = seq_len(blocks))
# Task t's stream is the t-th after the root: the package's stream helper.
streams <- Quorvin:::lecuyer_streams(root, nrow(tasks), skip = 1L)
started <- Sys.time()
results <- parallel::mclapply(seq_len(nrow(tasks)), function(t) {
  assign(".Random.seed", streams[[t]], envir = globalenv())
  cell <- cells[tasks$cell[t], ]
  resample <- tasks$block[t] <= resampling_blocks
  rows <- lapply(seq_len(block_size), function(s) {
    one_data_set(cell$n, cell$model, resample)
  })
  list(cell = tasks$cell[t], values = do.call(rbind, rows))
}, mc.cores = config$cores)
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))

failed <- vapply(results, inherits, logical(1), "try-error")
if (any(failed)) stop("some simulation blocks failed: ", results[failed][[1]])
# Blocks with resampling have more columns than the others; the missing ones are NA.
stack <- function(pieces) {
  columns <- unique(unlist(lapply(pieces, colnames)))
  do.call(rbind, lapply(pieces, function(piece) {
    full <- matrix(NA_real_, nrow(piece), length(columns), dimnames = list(NULL, columns))
    full[, colnames(piece)] <- piece
    full
  }))
}
rates <- do.call(rbind, lapply(seq_len(nrow(cells)), function(k) {
  values <- stack(lapply(results[vapply(results, `[[`, integer(1), "cell") == k],
                         `[[`, "values"))
  do.call(rbind, lapply(colnames(values), function(column) {
    v <- values[, column]
    parts <- strsplit(column, " | ", fixed = TRUE)[[1]]
    used <- v[!is.na(v)]
    # Resampled p-values exist for the first data sets only.
    sims <- if (startsWith(parts[1], "p_resampling")) {
      min(config$resampling_sims, length(v))
    } else {
      length(v)
    }
    data.frame(model = cells$model[k], n = cells$n[k], kind = parts[1], set = parts[2],
               sims = sims, untested = sims - length(used),
               rate_05 = sum(used <= 0.05) / sims, rate_01 = sum(used <= 0.01) / sims,
               stringsAsFactors = FALSE)
  }))
}))
rates <- rates[rates$sims > 0, ]
dir.create(config$out, showWarnings = FALSE)
utils::write.csv(rates, file.path(config$out, "adjusted-calibration-results.csv"),
                 row.names = FALSE)

se <- function(alpha, sims) sqrt(alpha * (1 - alpha) / sims)
flag <- function(rate, alpha, sims) {
  z <- (rate - alpha) / se(alpha, sims)
  ifelse(z > 3, " (+)", ifelse(z < -3, " (-)", ""))
}
lines <- c(
  "# Null calibration at a fitted null model",
  "",
  sprintf(paste0("Seed %d; %d data sets per model and n for `p_value`, the first %d also with ",
                 "%d resampling replicates; %.1f minutes on %d cores (Quorvin %s)."),
          config$seed, config$sims, config$resampling_sims, config$replicates, minutes,
          config$cores, as.character(utils::packageVersion("Quorvin"))),
  "",
  paste0("Rates of p <= 0.05 and p <= 0.01 under the null; (+) marks a rate more than 3 ",
         "standard errors above alpha (anti-conservative), (-) more than 3 below ",
         "(conservative). `untested` counts data sets where the set got no p-value (a ",
         "saturated set, or rank 0)."),
  "",
  "| model | n | kind | set | sims | untested | p <= 0.05 | p <= 0.01 |",
  "|---|---|---|---|---|---|---|---|"
)
for (r in seq_len(nrow(rates))) {
  x <- rates[r, ]
  lines <- c(lines, sprintf("| %s | %d | %s | %s | %d | %d | %.3f%s | %.3f%s |", x$model, x$n,
                            x$kind, x$set, x$sims, x$untested,
                            x$rate_05, flag(x$rate_05, 0.05, x$sims),
                            x$rate_01, flag(x$rate_01, 0.01, x$sims)))
}
writeLines(lines, file.path(config$out, "adjusted-calibration-results.md"))
cat(lines, sep = "\n")
