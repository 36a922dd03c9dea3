# Runs tests/testthat against the installed package and ends with a one-line summary; the exit
# status is non-zero when any expectation failed or errored. Every skipped test is listed with
# its reason, so that a missing package or tool shows in the log; with CI=true a skip fails the
# run.
# The long-running interrupt and out-of-memory checks are skipped on CRAN only.
Sys.setenv(NOT_CRAN = "true")
library(testthat)
library(Quorvin)
run <- test_dir("tests/testthat", package = "Quorvin", load_package = "installed",
                stop_on_failure = FALSE, reporter = "summary")
results <- as.data.frame(run)
for (test in run) {
  for (expectation in test$results) {
    if (inherits(expectation, "expectation_skip")) {
      cat(sprintf("skipped: %s: %s: %s\n", test$file, test$test,
                  conditionMessage(expectation)))
    }
  }
}
failed <- sum(results$failed) + sum(results$error)
skipped <- sum(results$skipped)
# In CI every test must run: a skip there means a missing package or tool that the scripts
# were meant to install, so it fails the run.
if (skipped > 0 && tolower(Sys.getenv("CI")) %in% c("true", "1")) {
  cat(sprintf("CI: %d tests were skipped (listed above); every test must run in CI\n", skipped))
  failed <- failed + skipped
}
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(save = "no", status = if (failed > 0) 1L else 0L)
