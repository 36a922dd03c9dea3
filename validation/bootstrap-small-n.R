# The two routes of the bootstrap of a logistic null model at small n, where the first-order
# route's approximation of the refit is coarsest, beside the chi-square (companion of
# validation/bootstrap-calibration.R, which tests 0.01 and 0.001 at n = 3,000). quorvin()'s
# "bootstrap" refits where the fit has fewer than 100 observations per design column (here 4
# columns: below n = 400) and takes the first-order route from there on; both routes are
# forced here at every n.
#
# Data as in validation/adjusted-calibration.R: three covariates (an ancestry-like component
# that shifts the allele frequencies and the outcome, sex, age), about 35% cases, markers in LD;
# four null sets per data set (common 1, 5 and 25 markers at allele frequency 0.3, 5 rare
# markers at 0.02 to 0.05). Both bootstraps take B = 999 replicates from the same seed (same
# outcome draws), under the model variance.
#
# Run from the package root with Quorvin installed:
#   Rscript validation/bootstrap-small-n.R
# Environment variables (defaults in brackets):
#   QUORVIN_BOOT_N        sample sizes [50,200,400,1000]
#   QUORVIN_BOOT_SIMS     data sets per n [5000]
#   QUORVIN_BOOT_CORES    worker processes [6]
#   QUORVIN_BOOT_SEED     seed; data set i at n uses seed + 7919 n + i
#                         [20270103]
#   QUORVIN_BOOT_OUT      output directory [validation]

suppressPackageStartupMessages(library(Quorvin))

source(file.path("validation", "common.R"))
config <- list(
  n = env_number("QUORVIN_BOOT_N", c(50, 200, 400, 1000)),
  sims = env_number("QUORVIN_BOOT_SIMS", 5000),
  cores = env_number("QUORVIN_BOOT_CORES", 6),
  seed = env_number("QUORVIN_BOOT_SEED", 20270103),
  out = Sys.getenv("QUORVIN_BOOT_OUT", "validation")
)
alphas <- c(0.05, 0.01)
B <- 999
seed_of <- function(n, i) config$seed + 7919 * n + i

sets <- list("common, 1 marker" = 1L, "common, 5 markers" = 1:5,
             "common, 25 markers" = 1:25, "rare, 5 markers" = 26:30)

# quorvin() with one of the two native routes of the bootstrap forced, "bootstrap first order"
# or "bootstrap refit", where quorvin() would let the native routine choose by the number of
# observations per design column (see validation/bootstrap-calibration.R).
with_route <- function(route, expr) {
  ns <- asNamespace("Quorvin")
  original <- get("native_arguments", envir = ns)
  patched <- function(data, opts, sets) {
    out <- original(data, opts, sets)
    if (identical(out$resampling, "bootstrap")) out$resampling <- route
    out
  }
  environment(patched) <- list2env(list(original = original, route = route), parent = ns)
  utils::assignInNamespace("native_arguments", patched, "Quorvin")
  on.exit(utils::assignInNamespace("native_arguments", original, "Quorvin"), add = TRUE)
  expr
}

one_data_set <- function(n, i) {
  seed <- seed_of(n, i)
  set.seed(seed)
  pc <- stats::rnorm(n)
  covariates <- data.frame(pc = pc, sex = stats::rbinom(n, 1, 0.5),
                           age = round(stats::rnorm(n, 50, 10)))
  shift <- 0.6 * pc
  G <- cbind(simulate_genotypes(n, rep(0.3, 25), shift),
             simulate_genotypes(n, c(0.05, 0.04, 0.03, 0.02, 0.02), shift))
  eta <- 1.2 * pc + 0.5 * covariates$sex + 0.02 * (covariates$age - 50)
  y <- stats::rbinom(n, 1, stats::plogis(-1 + eta))
  run <- function(resampling, ...) {
    suppressWarnings(suppressMessages(
      quorvin(y, G, sets, model = "binomial", covariates = covariates, resampling = resampling,
              progress = FALSE, keep_replicates = FALSE, ...)))
  }
  chisq <- run("none")
  set.seed(seed + 1e6)
  fast <- with_route("bootstrap first order", run("bootstrap", replicates = B))
  set.seed(seed + 1e6)
  refit <- with_route("bootstrap refit", run("bootstrap", replicates = B))
  data.frame(n = n, data_set = i, set = chisq$set, p_chisq = chisq$p_value,
             p_bootstrap = fast$p_resampling, p_refit = refit$p_resampling)
}

jobs <- expand.grid(i = seq_len(config$sims), n = config$n)
started <- Sys.time()
results <- parallel::mclapply(seq_len(nrow(jobs)), function(j) {
  one_data_set(jobs$n[j], jobs$i[j])
}, mc.cores = config$cores)
failed <- vapply(results, inherits, logical(1), "try-error")
if (any(failed)) stop("data sets failed: ", as.character(results[failed][[1]]))
results <- do.call(rbind, results)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))

methods <- c(chisq = "chi-square", bootstrap = "bootstrap, first order",
             refit = "bootstrap, refit")
summary <- do.call(rbind, lapply(split(results, list(results$n, results$set)), function(r) {
  do.call(rbind, lapply(names(methods), function(m) {
    x <- rejection_rates(r[[paste0("p_", m)]], alphas)
    data.frame(n = r$n[1], set = r$set[1], method = methods[[m]], alpha = x$alpha,
               sims = x$count, rate = x$rate, low = x$low, high = x$high)
  }))
}))
summary <- summary[order(summary$n, summary$set, match(summary$method, methods),
                         -summary$alpha), ]
agree <- do.call(rbind, lapply(split(results, results$n), function(r) {
  ok <- !is.na(r$p_bootstrap) & !is.na(r$p_refit)
  data.frame(n = r$n[1], pairs = sum(ok),
             median = stats::median(abs(log10(r$p_bootstrap[ok] / r$p_refit[ok]))),
             differ_005 = sum((r$p_bootstrap[ok] <= 0.05) != (r$p_refit[ok] <= 0.05)),
             differ_001 = sum((r$p_bootstrap[ok] <= 0.01) != (r$p_refit[ok] <= 0.01)))
}))

dir.create(config$out, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(summary, file.path(config$out, "bootstrap-small-n.csv"), row.names = FALSE)
fmt <- function(x) formatC(x, format = "f", digits = 3)
lines <- c(
  "# The two bootstrap routes at small n (binomial, 3 covariates)",
  "",
  sprintf(paste0("Written by `validation/bootstrap-small-n.R` (%d data sets per n, 4 null sets ",
                 "each, B = %d; %.0f s on %d cores; load before the run: %s)."),
          config$sims, B, elapsed, config$cores,
          Sys.getenv("QUORVIN_BOOT_LOAD", "not recorded")),
  "",
  "Rejection rates under the null, with their 95% Clopper-Pearson intervals:",
  "",
  "| n | set | method | alpha | data sets | rate | 95% interval |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %d | %s | %s | %s | %d | %s | %s to %s |", summary$n, summary$set,
          summary$method, format(summary$alpha), summary$sims, fmt(summary$rate),
          fmt(summary$low), fmt(summary$high)),
  "",
  "The two bootstraps side by side (same outcome draws):",
  "",
  "| n | pairs of p-values | median abs log10 ratio | decisions differ at 0.05 | at 0.01 |",
  "|---|---|---|---|---|",
  sprintf("| %d | %d | %s | %d | %d |", agree$n, agree$pairs, fmt(agree$median),
          agree$differ_005, agree$differ_001),
  ""
)
writeLines(lines, file.path(config$out, "bootstrap-small-n.md"))
cat(lines, sep = "\n")
