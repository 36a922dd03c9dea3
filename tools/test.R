# Runs tests/testthat against the installed package and ends with a one-line summary; the exit
# status is non-zero when any expectation failed or errored.
# The long-running interrupt and out-of-memory checks are skipped on CRAN only.
Sys.setenv(NOT_CRAN = "true")
library(testthat)
library(Quorvin)
results <- as.data.frame(test_dir("tests/testthat", package = "Quorvin",
                                  load_package = "installed", stop_on_failure = FALSE,
                                  reporter = "summary"))
failed <- sum(results$failed) + sum(results$error)
skipped <- sum(results$skipped)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(save = "no", status = if (failed > 0) 1L else 0L)
