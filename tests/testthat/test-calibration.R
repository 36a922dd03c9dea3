# A small null-calibration check of the permutation p-value (validation/calibration.R is the
# full study). Cox with censoring at n = 50 is where the chi-square p-value of a set of rare
# markers fails badly, so the permutation p-value must hold its level here on its own merits:
# outcome and status are exchangeable under the null, which makes (1 + #{W_b >= W}) / (B + 1)
# exactly valid; with 39 replicates 0.05 is an attainable level (2 / 40). Falling back on the
# chi-square or the Monte Carlo reference (which reject about a third of the rare sets here)
# would show up as excess rejections.

test_that("the permutation p-value keeps its type-I error at 0.05 under the null", {
  set.seed(20240802)
  n <- 50
  sims <- 400
  genotypes <- function(maf) matrix(stats::rbinom(n * 5, 2, maf), n)
  p <- vapply(seq_len(sims), function(i) {
    time <- stats::rexp(n)
    censor <- stats::rexp(n, 0.43)
    markers <- cbind(genotypes(0.3), genotypes(0.03))
    fit <- quorvin(outcome = pmin(time, censor), status = time <= censor,
                   markers = markers, sets = list(common = 1:5, rare = 6:10), model = "cox",
                   resampling = "permutation", replicates = 39, progress = FALSE,
                   keep_replicates = FALSE)
    # A set whose markers carry no information here (rank 0) is not tested: it rejects nothing.
    ifelse(is.na(fit$p_resampling), 1, fit$p_resampling)
  }, numeric(2))

  rate <- rowMeans(p <= 0.05)
  se <- sqrt(0.05 * 0.95 / sims)
  expect_lt(abs(rate[1] - 0.05), 4 * se)
  expect_lt(abs(rate[2] - 0.05), 4 * se)
})
