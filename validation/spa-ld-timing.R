# The cost of spa = TRUE beside the same call without it: binomial, 1% cases, n = 20,000,
# three covariates, 1,000 sets of 20 rare markers (windows over 2,000 markers in linkage
# disequilibrium, AR(1) latent haplotypes with correlation 0.9 between neighbours), one
# thread. Prints the median of `QUORVIN_TIMING_REPEATS` runs [3] of each.
#
# Run from the package root with Quorvin installed: Rscript validation/spa-ld-timing.R

suppressPackageStartupMessages(library(Quorvin))
source(file.path("validation", "common.R"))
repeats <- env_number("QUORVIN_TIMING_REPEATS", 3)
source(file.path("validation", "spa-ld-timing-case.R"))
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
