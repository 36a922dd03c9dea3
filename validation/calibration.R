# Null calibration of Quorvin's p-values.
#
# Simulates data with no marker effect under every working model, computes every kind of
# p-value that quorvin() reports, and measures how often each falls below alpha = 0.05, 0.01 and
# 0.001. A well calibrated p-value rejects at rate alpha, up to Monte Carlo error.
#
# Run from the package root with Quorvin installed:
#   Rscript validation/calibration.R
# Environment variables (defaults in brackets) shrink or change the study:
#   QUORVIN_CALIBRATION_SIMS             data sets per scenario and n for p_value [20000]
#   QUORVIN_CALIBRATION_RESAMPLING_SIMS  of those, how many also get p_resampling [1000]
#   QUORVIN_CALIBRATION_REPLICATES       resampling replicates per p_resampling [999]
#   QUORVIN_CALIBRATION_N                sample sizes, comma separated [50,200,1000,5000]
#   QUORVIN_CALIBRATION_SEED             seed of the L'Ecuyer-CMRG streams [20240801]
#   QUORVIN_CALIBRATION_CORES            worker processes [8]
#   QUORVIN_CALIBRATION_OUT              output directory [validation]
#
# Every block of simulations gets its own L'Ecuyer-CMRG stream, fixed by the seed and the
# block's position, so the results do not depend on the number of cores, and a smaller run
# repeats the first simulations of a larger one.

suppressPackageStartupMessages(library(Quorvin))

source(file.path("validation", "common.R"))

config <- list(
  sims = env_number("QUORVIN_CALIBRATION_SIMS", 20000),
  resampling_sims = env_number("QUORVIN_CALIBRATION_RESAMPLING_SIMS", 1000),
  replicates = env_number("QUORVIN_CALIBRATION_REPLICATES", 999),
  n = env_number("QUORVIN_CALIBRATION_N", c(50, 200, 1000, 5000)),
  seed = env_number("QUORVIN_CALIBRATION_SEED", 20240801),
  cores = env_number("QUORVIN_CALIBRATION_CORES", 8),
  out = Sys.getenv("QUORVIN_CALIBRATION_OUT", "validation")
)
config$resampling_sims <- min(config$resampling_sims, config$sims)
alphas <- c(0.05, 0.01, 0.001)
block_size <- 50

# ---- simulated data --------------------------------------------------------------------------

# Genotype-like markers (0, 1, 2 copies of an allele) in linkage disequilibrium: each of the two
# haplotypes thresholds a Gaussian AR(1) series with correlation 0.7 between neighbouring
# markers. `shift` (one value per person) moves the latent series, which makes allele
# frequencies depend on it, as ancestry does.
simulate_haplotypes <- function(n, maf, shift, rho = 0.7) {
  p <- length(maf)
  z <- matrix(stats::rnorm(n * p), n)
  for (j in seq_len(p)[-1]) z[, j] <- rho * z[, j - 1] + sqrt(1 - rho^2) * z[, j]
  sweep(z + shift, 2, stats::qnorm(1 - maf), ">")
}
simulate_genotypes <- function(n, maf, shift) {
  g <- simulate_haplotypes(n, maf, shift) + simulate_haplotypes(n, maf, shift)
  storage.mode(g) <- "double"
  g
}

# 25 common markers (allele frequency 0.3), 25 rare ones (frequencies 0.05, 0.04, ..., 0.01,
# repeated), and an exact copy of common marker 5. quorvin() uses a column number only once per
# set, so the copy is how a set gets a repeated column: its variance matrix is singular and its
# rank must stay 5.
common_maf <- rep(0.3, 25)
rare_maf <- rep(c(0.05, 0.04, 0.03, 0.02, 0.01), 5)
simulate_markers <- function(n, shift = numeric(n)) {
  common <- simulate_genotypes(n, common_maf, shift)
  rare <- simulate_genotypes(n, rare_maf, shift)
  cbind(common, rare, common[, 5])
}
sets <- list(
  "common, 1 marker" = 1L,
  "common, 5 markers" = 1:5,
  "common, 25 markers" = 1:25,
  "common, 5 markers, one repeated" = c(1:5, 51L),
  "rare, 1 marker" = 26L,
  "rare, 5 markers" = 26:30,
  "rare, 25 markers" = 26:50
)

# Each scenario returns the arguments of one quorvin() call for data of size n under the null:
# the outcome depends on the covariates at most, never on the markers.
binary_scenario <- function(cases) {
  list(model = "binomial", variances = c("empirical", "asymptotic"), simulate = function(n) {
    list(outcome = as.numeric(stats::runif(n) < cases), markers = simulate_markers(n))
  })
}
scenarios <- list(
  "cox" = list(model = "cox", variances = "empirical", simulate = function(n) {
    time <- stats::rexp(n, 1)
    # Independent exponential censoring; about 30% of the times are censored.
    censor <- stats::rexp(n, 0.43)
    list(outcome = pmin(time, censor), status = as.numeric(time <= censor),
         markers = simulate_markers(n))
  }),
  "binomial, 50% cases" = binary_scenario(0.5),
  "binomial, 10% cases" = binary_scenario(0.1),
  "gaussian" = list(model = "gaussian", variances = "empirical", simulate = function(n) {
    list(outcome = stats::rnorm(n), markers = simulate_markers(n))
  }),
  "gaussian, covariates" = list(model = "gaussian", variances = "empirical",
    simulate = function(n) {
      # Age and sex act on the outcome; the markers are independent of both.
      age <- stats::rnorm(n)
      sex <- as.numeric(stats::runif(n) < 0.5)
      list(outcome = 1 + 0.8 * age + 0.5 * sex + stats::rnorm(n),
           markers = simulate_markers(n), covariates = cbind(age = age, sex = sex))
    }),
  "gaussian, covariates correlated with markers" = list(model = "gaussian",
    variances = "empirical", simulate = function(n) {
      # Two populations in equal shares whose allele frequencies differ (0.3 against 0.75 for
      # the common markers, 0.01-0.05 against 0.13-0.33 for the rare ones) and whose outcome
      # differs in mean and in spread; the outcome is adjusted for population and sex.
      # Permuting the outcome moves values between the populations, so the permutation null
      # is not the null of the data.
      population <- as.numeric(stats::runif(n) < 0.5)
      sex <- as.numeric(stats::runif(n) < 0.5)
      list(outcome = 3 * population + 0.5 * sex +
             stats::rnorm(n) * ifelse(population == 1, 3, 1),
           markers = simulate_markers(n, shift = 1.2 * population),
           covariates = cbind(population = population, sex = sex))
    })
)

# The kinds of p-value: `p_value` under each variance, and `p_resampling` for each resampling
# under each variance.
kinds <- expand.grid(method = c("chi-square", "permutation", "monte carlo"),
                     variance = c("empirical", "asymptotic"), stringsAsFactors = FALSE)
kinds$label <- paste0(ifelse(kinds$method == "chi-square", "p_value",
                             paste0("p_resampling (", kinds$method, ")")),
                      ", ", kinds$variance)

# ---- one block of simulations ----------------------------------------------------------------

# p-values of every set and kind for simulations `task$sims` of one scenario at one n, coded
# as integers (scenario, set, kind) to keep a long study small in memory.
run_block <- function(task) {
  assign(".Random.seed", task$stream, envir = globalenv())
  scenario <- scenarios[[task$scenario]]
  K <- length(sets)
  out <- vector("list", length(task$sims))
  warned <- character(0)
  for (k in seq_along(task$sims)) {
    data <- scenario$simulate(task$n)
    resample <- task$sims[k] <= config$resampling_sims
    rows <- list()
    for (variance in scenario$variances) {
      for (method in c("permutation", "monte carlo")) {
        if (!resample && method == "monte carlo") next
        p <- list(p_value = rep(NA_real_, K), p_resampling = rep(NA_real_, K))
        # quorvin() refuses an outcome without both values (a draw with no cases, which a
        # small n with 10% cases gives now and then); such a data set rejects nothing.
        informative <- scenario$model != "binomial" || length(unique(data$outcome)) == 2L
        if (informative) {
          args <- list(outcome = data$outcome, markers = data$markers, sets = sets,
                       model = scenario$model, covariates = data$covariates,
                       status = data$status, variance = variance, progress = FALSE,
                       keep_replicates = FALSE)
          if (resample) args <- c(args, resampling = method, replicates = config$replicates)
          fit <- withCallingHandlers(do.call(quorvin, args), warning = function(w) {
            warned <<- c(warned, conditionMessage(w))
            invokeRestart("muffleWarning")
          })
          p$p_value <- fit$p_value
          if (resample) p$p_resampling <- fit$p_resampling
        }
        if (method == "permutation") {
          rows[[length(rows) + 1]] <- c(which(kinds$method == "chi-square" &
                                                kinds$variance == variance), p$p_value)
        }
        if (resample) {
          rows[[length(rows) + 1]] <- c(which(kinds$method == method &
                                                kinds$variance == variance), p$p_resampling)
        }
      }
    }
    rows <- do.call(rbind, rows)
    out[[k]] <- data.frame(scenario = match(task$scenario, names(scenarios)), n = task$n,
                           sim = task$sims[k], kind = rep(rows[, 1], each = K),
                           set = rep(seq_len(K), nrow(rows)), p = as.vector(t(rows[, -1])))
  }
  structure(do.call(rbind, out), warned = warned)
}

# ---- tasks and their random-number streams ---------------------------------------------------

RNGkind("L'Ecuyer-CMRG")
set.seed(config$seed)
tasks <- list()
starts <- seq(1, config$sims, by = block_size)
# Task k's stream is the k-th after the seed's: the package's stream helper.
streams <- Quorvin:::lecuyer_streams(.Random.seed, length(scenarios) * length(config$n) *
                                       length(starts), skip = 1L)
for (scenario in names(scenarios)) {
  for (n in config$n) {
    for (start in starts) {
      tasks[[length(tasks) + 1]] <- list(scenario = scenario, n = n,
                                         stream = streams[[length(tasks) + 1]],
                                         sims = start:min(config$sims, start + block_size - 1))
    }
  }
}
# Longest tasks first, so that the cores finish together.
cost <- vapply(tasks, function(task) {
  calls <- 2 * length(scenarios[[task$scenario]]$variances)
  (200 + task$n) * (length(task$sims) +
                      calls * config$replicates * sum(task$sims <= config$resampling_sims))
}, numeric(1))
tasks <- tasks[order(cost, decreasing = TRUE)]

started <- Sys.time()
blocks <- parallel::mclapply(tasks, function(task) try(run_block(task), silent = TRUE),
                             mc.cores = config$cores, mc.set.seed = TRUE,
                             mc.preschedule = FALSE)
failed <- vapply(blocks, function(b) inherits(b, "try-error") || is.null(b), logical(1))
if (any(failed)) stop("a simulation block failed: ", blocks[[which(failed)[1]]])
warned <- table(unlist(lapply(blocks, attr, "warned")))
pvalues <- do.call(rbind, blocks)
rm(blocks)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))

# ---- type-I error table ----------------------------------------------------------------------

group <- interaction(pvalues$scenario, pvalues$n, pvalues$set, pvalues$kind, drop = TRUE,
                     lex.order = TRUE)
by_group <- split(pvalues$p, group)
first <- pvalues[match(levels(group), as.character(group)), c("scenario", "n", "set", "kind")]
rates <- do.call(rbind, lapply(alphas, function(alpha) {
  # A set that could not be tested (rank 0, no cases) rejects nothing.
  rejected <- vapply(by_group, function(p) sum(!is.na(p) & p <= alpha), numeric(1))
  sims <- lengths(by_group)
  rate <- rejected / sims
  data.frame(
    scenario = names(scenarios)[first$scenario], model =
      vapply(scenarios, `[[`, "", "model")[first$scenario], n = first$n,
    set = names(sets)[first$set], p_value = kinds$label[first$kind],
    sims = sims, untested = vapply(by_group, function(p) mean(is.na(p)), numeric(1)),
    alpha = alpha, rate = rate, se = sqrt(rate * (1 - rate) / sims),
    # Distance from alpha in standard errors of a correctly calibrated p-value.
    z = (rate - alpha) / sqrt(alpha * (1 - alpha) / sims),
    row.names = NULL, stringsAsFactors = FALSE
  )
}))
rates <- rates[order(match(rates$scenario, names(scenarios)), rates$n,
                     match(rates$set, names(sets)), match(rates$p_value, kinds$label),
                     -rates$alpha), ]
rownames(rates) <- NULL
dir.create(config$out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(rates, file.path(config$out, "calibration-results.csv"), row.names = FALSE)

# ---- QQ plots, one file per model ------------------------------------------------------------

colours <- c("#d95f02", "#1b9e77", "#7570b3", "#e7298a", "#66a61e", "#a6761d")
qq_sets <- c("common, 25 markers", "rare, 5 markers")
for (model in unique(vapply(scenarios, `[[`, "", "model"))) {
  rows <- expand.grid(set = qq_sets, scenario = names(scenarios)[
    vapply(scenarios, `[[`, "", "model") == model], stringsAsFactors = FALSE)
  grDevices::png(file.path(config$out, paste0("qq-", model, ".png")),
                 width = 280 * length(config$n), height = 250 * nrow(rows) + 90, res = 96)
  graphics::par(mfrow = c(nrow(rows), length(config$n)), mar = c(3.2, 3.2, 2.6, 0.5),
                mgp = c(2, 0.6, 0), oma = c(5, 0, 0, 0))
  for (r in seq_len(nrow(rows))) {
    for (n in config$n) {
      d <- pvalues[pvalues$scenario == match(rows$scenario[r], names(scenarios)) &
                     pvalues$n == n & pvalues$set == match(rows$set[r], names(sets)), ]
      m <- max(table(d$kind))
      top <- -log10(0.5 / m)
      # Smaller p-values are drawn at the top edge, so that a badly anti-conservative kind
      # does not squeeze the others.
      ceiling <- 1.6 * top
      graphics::plot(NULL, xlim = c(0, top), ylim = c(0, ceiling),
                     xlab = "expected -log10(p)", ylab = "observed -log10(p)",
                     main = sprintf("%s\n%s, n = %d", rows$scenario[r], rows$set[r], n),
                     cex.main = 0.8)
      # Pointwise 95% band of the order statistics of m uniform p-values.
      i <- seq_len(m)
      expected <- -log10((i - 0.5) / m)
      graphics::polygon(c(expected, rev(expected)),
                        c(-log10(stats::qbeta(0.025, i, m - i + 1)),
                          rev(-log10(stats::qbeta(0.975, i, m - i + 1)))),
                        col = "grey88", border = NA)
      graphics::abline(0, 1, col = "grey40")
      for (k in sort(unique(d$kind))) {
        # An untested set plots as p = 1.
        p <- sort(ifelse(is.na(d$p[d$kind == k]), 1, d$p[d$kind == k]))
        graphics::points(-log10((seq_along(p) - 0.5) / length(p)),
                         pmin(-log10(p), ceiling), pch = 20, cex = 0.35, col = colours[k])
      }
    }
  }
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
  graphics::plot.new()
  used <- sort(unique(pvalues$kind[pvalues$scenario %in%
                                     match(rows$scenario, names(scenarios))]))
  graphics::legend("bottom", legend = kinds$label[used], col = colours[used], pch = 19,
                   ncol = 3, bty = "n", cex = 0.85,
                   title = "grey band: 95% pointwise range of calibrated p-values")
  grDevices::dev.off()
}

# ---- report ----------------------------------------------------------------------------------

format_cell <- function(rate, se, z) {
  flag <- ifelse(z > 3, " **+**", ifelse(z < -3, " **-**", ""))
  sprintf("%.4f ± %.4f%s", rate, se, flag)
}
lines <- c(
  "# Calibration results",
  "",
  sprintf(paste("Seed %d; %d data sets per scenario and n, the first %d of them with %d",
                "resampling replicates; %d cores, %.1f minutes; R %s, Quorvin %s."),
          config$seed, config$sims, config$resampling_sims, config$replicates, config$cores,
          elapsed, getRversion(), utils::packageVersion("Quorvin")),
  "",
  "Each cell: empirical type-I error ± its Monte Carlo standard error. **+** marks a rate more",
  "than 3 standard errors (of a calibrated p-value) above alpha, **-** more than 3 below.",
  "`untested`: share of data sets in which the set had rank 0 or the outcome no cases, which",
  "count as not rejected.",
  "",
  if (length(warned) == 0) "quorvin() gave no warnings." else
    c("Warnings of quorvin() (count, message):", "",
      sprintf("- %d: %s", as.integer(warned), names(warned))),
  ""
)
for (scenario in names(scenarios)) {
  lines <- c(lines, paste("##", scenario), "",
             "| n | set | p-value | sims | untested | 0.05 | 0.01 | 0.001 |",
             "|---|---|---|---|---|---|---|---|")
  d <- rates[rates$scenario == scenario, ]
  key <- paste(d$n, d$set, d$p_value, sep = "\r")
  for (one in unique(key)) {
    r <- d[key == one, ]
    lines <- c(lines, sprintf("| %d | %s | %s | %d | %.3f | %s |", r$n[1], r$set[1],
                              r$p_value[1], r$sims[1], r$untested[1],
                              paste(format_cell(r$rate, r$se, r$z), collapse = " | ")))
  }
  lines <- c(lines, "")
}
writeLines(lines, file.path(config$out, "calibration-results.md"))
cat(sprintf("calibration: %d tasks, %d p-values in %.1f minutes; results in %s\n",
            length(tasks), nrow(pvalues), elapsed, config$out))
