# The cost of spa = TRUE beside the same call without it: binomial, 1% cases, n = 20,000,
# three covariates, 1,000 sets of 20 rare markers (windows over 2,000 markers in linkage
# disequilibrium, AR(1) latent haplotypes with correlation 0.9 between neighbours), one
# thread. Prints the median of `QUORVIN_TIMING_REPEATS` runs [3] of each.
#
# Run from the package root with Quorvin installed: Rscript validation/spa-ld-timing.R

suppressPackageStartupMessages(library(Quorvin))
source(file.path("validation", "common.R"))
repeats <- env_number("QUORVIN_TIMING_REPEATS", 3)
RNGkind("L'Ecuyer-CMRG")
set.seed(20270106)
n <- 20000
X <- cbind(x1 = stats::rnorm(n), x2 = stats::rbinom(n, 1, 0.5), x3 = stats::rnorm(n))
eta <- 0.7 * X[, 1] + 0.3 * X[, 2] - 0.2 * X[, 3]
a <- stats::uniroot(function(a) mean(stats::plogis(a + eta)) - 0.01, c(-20, 5))$root
y <- stats::rbinom(n, 1, stats::plogis(a + eta))
G <- simulate_genotypes(n, stats::runif(2000, 0.002, 0.02), 0.3 * X[, 1], rho = 0.9)
sets <- lapply(seq_len(1000), function(k) (2 * (k - 1)) %% 1981 + seq_len(20))
time_call <- function(spa) {
  stats::median(vapply(seq_len(repeats), function(i) {
    system.time(suppressWarnings(suppressMessages(
      quorvin(y, G, sets, model = "binomial", covariates = X, spa = spa, progress = FALSE)
    )))[["elapsed"]]
  }, numeric(1)))
}
plain <- time_call(FALSE)
spa <- time_call(TRUE)
cat(sprintf("Quorvin %s: without spa %.2f s, spa = TRUE %.2f s (%.1f times)\n",
            as.character(utils::packageVersion("Quorvin")), plain, spa, spa / plain))
