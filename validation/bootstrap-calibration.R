# Type-I error of the parametric bootstrap of a logistic null model with covariates, beside the
# route it replaced and the chi-square.
#
# resampling = "bootstrap" draws each replicate's outcome y* from the fitted null probabilities
# mu and takes the refit of the null model to its first Newton step: the markers stay projected
# at the observed fit (R = G - X (X'WX)^-1 X'W G), the set score is R_S' (y* - mu), and under
# the model variance V_S = R_S' W R_S is the observed one. The route it replaced refitted the
# null model to every y* and projected the markers again in the refit's weights ("bootstrap
# refit", still a native route of the package, and quorvin()'s choice for fits with fewer than
# 100 observations per design column: validation/bootstrap-small-n.R; here, with 4 design
# columns at n = 3,000, "bootstrap" takes the first-order route). Both bootstraps run here from
# the same seed,
# so they use the same outcomes y*: what differs between their p-values is the refit's terms
# beyond the first order alone.
#
# Two cells, n = 3,000, three covariates (an ancestry-like component that shifts both the
# allele frequencies and the outcome, sex, age):
#   common: about 20% cases, sets of 5 common markers (allele frequency 0.2, in LD);
#   rare:   about 3% cases, one-marker sets of rare markers (allele frequency 0.002 to 0.01).
# Every set is null. Each data set gets quorvin()'s chi-square p_value (model variance) and
# the adaptive p_resampling of both bootstraps (replicates up to QUORVIN_BOOT_MAX, 999 for
# every set, 10 exceedances), so a p-value can fall well below 0.001.
#
# Run from the package root with Quorvin installed:
#   Rscript validation/bootstrap-calibration.R
# Environment variables (defaults in brackets):
#   QUORVIN_BOOT_N        observations [3000]
#   QUORVIN_BOOT_DATA     data sets per cell [common 60, rare 40]: "60,40"
#   QUORVIN_BOOT_SETS     null sets per data set [common 500, rare 1000]: "500,1000"
#   QUORVIN_BOOT_MAX      the adaptive runs' maximum number of replicates [20000]
#   QUORVIN_BOOT_CORES    worker processes [6]
#   QUORVIN_BOOT_SEED     seed; data set i of a cell uses seed + 1000 * cell + i [20270102]
#   QUORVIN_BOOT_OUT      output directory [validation]
#
# The refit route is reached through quorvin() by handing the native routine the name
# "bootstrap refit" where quorvin() would hand it "bootstrap" (a patch of the namespace's
# native_arguments() for the duration of that call only): everything else of the run (the
# observed statistics, the adaptive rule, the p-values) is quorvin()'s own.

suppressPackageStartupMessages(library(Quorvin))

source(file.path("validation", "common.R"))
config <- list(
  n = env_number("QUORVIN_BOOT_N", 3000),
  data_sets = env_number("QUORVIN_BOOT_DATA", c(60, 40)),
  sets = env_number("QUORVIN_BOOT_SETS", c(500, 1000)),
  max = env_number("QUORVIN_BOOT_MAX", 20000),
  cores = env_number("QUORVIN_BOOT_CORES", 6),
  seed = env_number("QUORVIN_BOOT_SEED", 20270102),
  out = Sys.getenv("QUORVIN_BOOT_OUT", "validation")
)
alphas <- c(0.05, 0.01, 0.001)
cells <- c("common", "rare")

# ---- simulated data --------------------------------------------------------------------------

simulate_data <- function(cell, n, K) {
  pc <- stats::rnorm(n)
  covariates <- data.frame(pc = pc, sex = stats::rbinom(n, 1, 0.5),
                           age = round(stats::rnorm(n, 50, 10)))
  eta <- 0.8 * pc + 0.5 * covariates$sex + 0.02 * (covariates$age - 50)
  if (cell == "common") {
    G <- simulate_genotypes(n, rep(0.2, 5 * K), 0.4 * pc, rho = 0.5)
    sets <- split(seq_len(5 * K), rep(seq_len(K), each = 5))
    intercept <- -1.9
  } else {
    G <- simulate_genotypes(n, rep(c(0.002, 0.004, 0.006, 0.008, 0.01), length.out = K),
                            0.4 * pc, rho = 0)
    sets <- as.list(seq_len(K))
    intercept <- -4.1
  }
  names(sets) <- paste0("set", seq_len(K))
  # A marker without a carrier cannot be tested; it is left out, as a user would.
  keep <- colSums(G) > 0
  sets <- sets[vapply(sets, function(idx) all(keep[idx]), logical(1))]
  list(y = stats::rbinom(n, 1, stats::plogis(intercept + eta)), G = G, sets = sets,
       covariates = covariates)
}

# ---- the three p-values of one data set ------------------------------------------------------

# quorvin() with the native routine of the refit bootstrap in place of the first-order one.
with_refit <- function(expr) {
  ns <- asNamespace("Quorvin")
  original <- get("native_arguments", envir = ns)
  patched <- function(data, opts, sets) {
    out <- original(data, opts, sets)
    if (identical(out$resampling, "bootstrap")) {
      out$resampling <- "bootstrap refit"
    }
    out
  }
  # Evaluated in the namespace, with `original` at hand.
  environment(patched) <- list2env(list(original = original), parent = ns)
  utils::assignInNamespace("native_arguments", patched, "Quorvin")
  on.exit(utils::assignInNamespace("native_arguments", original, "Quorvin"), add = TRUE)
  expr
}

one_data_set <- function(cell, i) {
  seed <- config$seed + 1000 * match(cell, cells) + i
  set.seed(seed)
  d <- simulate_data(cell, config$n, config$sets[match(cell, cells)])
  run <- function(resampling, ...) {
    suppressMessages(
      quorvin(d$y, d$G, d$sets, model = "binomial", covariates = d$covariates,
              resampling = resampling, progress = FALSE, keep_replicates = FALSE, ...),
      classes = "quorvin_calibration")
  }
  bootstrap <- function() {
    set.seed(seed + 0.5e6)
    run("bootstrap", replicates = config$max, adaptive = TRUE)
  }
  chisq <- run("none")
  fast_time <- system.time(fast <- bootstrap())[["elapsed"]]
  refit_time <- system.time(refit <- with_refit(bootstrap()))[["elapsed"]]
  data.frame(cell = cell, data_set = i, set = chisq$set, cases = sum(d$y),
             p_chisq = chisq$p_value, p_bootstrap = fast$p_resampling,
             p_refit = refit$p_resampling, used_bootstrap = fast$replicates_used,
             used_refit = refit$replicates_used, seconds_bootstrap = fast_time,
             seconds_refit = refit_time)
}

# ---- run -------------------------------------------------------------------------------------

jobs <- do.call(rbind, lapply(seq_along(cells), function(k) {
  data.frame(cell = cells[k], i = seq_len(config$data_sets[k]))
}))
started <- Sys.time()
results <- parallel::mclapply(seq_len(nrow(jobs)), function(j) {
  one_data_set(jobs$cell[j], jobs$i[j])
}, mc.cores = config$cores, mc.preschedule = FALSE)
failed <- vapply(results, inherits, logical(1), "try-error")
if (any(failed)) {
  stop("data sets failed: ", paste(vapply(results[failed], as.character, ""), collapse = "; "))
}
results <- do.call(rbind, results)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))

# ---- summary ---------------------------------------------------------------------------------

methods <- c(chisq = "chi-square (p_value)", bootstrap = "bootstrap, first-order (new)",
             refit = "bootstrap, refit per replicate (replaced)")
summary <- do.call(rbind, lapply(cells, function(cell) {
  r <- results[results$cell == cell, ]
  do.call(rbind, lapply(names(methods), function(m) {
    x <- rejection_rates(r[[paste0("p_", m)]], alphas)
    data.frame(cell = cell, method = methods[[m]], alpha = x$alpha, sets = x$count,
               rejected = x$rejected, rate = x$rate, ratio = x$rate / x$alpha,
               ratio_low = x$low / x$alpha, ratio_high = x$high / x$alpha)
  }))
}))
agreement <- do.call(rbind, lapply(cells, function(cell) {
  r <- results[results$cell == cell & !is.na(results$p_bootstrap) & !is.na(results$p_refit), ]
  ratio <- abs(log10(r$p_bootstrap / r$p_refit))
  data.frame(cell = cell, sets = nrow(r), cases = stats::median(r$cases),
             median_log10_ratio = stats::median(ratio),
             q99_log10_ratio = unname(stats::quantile(ratio, 0.99)),
             differ_001 = sum((r$p_bootstrap <= 0.01) != (r$p_refit <= 0.01)),
             differ_0001 = sum((r$p_bootstrap <= 0.001) != (r$p_refit <= 0.001)),
             seconds_bootstrap = sum(r$seconds_bootstrap[!duplicated(r$data_set)]),
             seconds_refit = sum(r$seconds_refit[!duplicated(r$data_set)]))
}))

dir.create(config$out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(summary, file.path(config$out, "bootstrap-calibration.csv"), row.names = FALSE)
fmt <- function(x, digits = 2) formatC(x, format = "f", digits = digits)
lines <- c(
  "# Type-I error of the bootstrap with covariates (binomial)",
  "",
  sprintf(paste0("Written by `validation/bootstrap-calibration.R` (n = %d; %s data sets; ",
                 "adaptive bootstrap to %d replicates, 999 for every set, 10 exceedances; ",
                 "%.0f s on %d cores; load before the run: %s)."),
          config$n, paste(config$data_sets, collapse = " and "), config$max, elapsed,
          config$cores, Sys.getenv("QUORVIN_BOOT_LOAD", "not recorded")),
  "",
  paste0("Cells: `common`, about 20% cases, sets of 5 markers of allele frequency 0.2 in LD; ",
         "`rare`, about 3% cases, one-marker sets of allele frequency 0.002 to 0.01. Three ",
         "covariates, one of which shifts both the allele frequencies and the outcome. Both ",
         "bootstraps use the same outcome draws (same seed), under the model variance (the ",
         "default)."),
  "",
  "Rejection rate / alpha, with the 95% Clopper-Pearson interval of the ratio:",
  "",
  "| cell | method | alpha | null sets | rejected | ratio | 95% interval |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %d | %d | %s | %s to %s |", summary$cell, summary$method,
          format(summary$alpha), summary$sets, summary$rejected, fmt(summary$ratio),
          fmt(summary$ratio_low), fmt(summary$ratio_high)),
  "",
  "The two bootstraps side by side (same outcome draws):",
  "",
  paste0("| cell | sets | median cases | median abs log10 ratio of p | its 99% quantile | ",
         "decisions differ at 0.01 | at 0.001 | seconds, first-order | seconds, refit |"),
  "|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d | %.0f | %s | %s | %d | %d | %.0f | %.0f |", agreement$cell,
          agreement$sets, agreement$cases, fmt(agreement$median_log10_ratio, 3),
          fmt(agreement$q99_log10_ratio, 3), agreement$differ_001, agreement$differ_0001,
          agreement$seconds_bootstrap, agreement$seconds_refit),
  ""
)
writeLines(lines, file.path(config$out, "bootstrap-calibration.md"))
cat(lines, sep = "\n")
