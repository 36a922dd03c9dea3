# Adversarial argument lists for the native routines (helper-fuzz.R). Each chunk of calls runs
# in a forked child: the child must survive, and every call must return a well-formed table or
# signal an R error with a real message. tools/fuzz.R runs more of the random cases.

test_that("every argument of quorvinRcpp survives every kind of wrong value", {
  skip_on_os("windows")
  results <- fuzz_run(fuzz_matrix_cases("quorvinRcpp"), chunk = 250L)
  expect_fuzz_clean(results)
  # The matrix must reach both ends: tables from the base calls and from the values some
  # arguments accept, and errors from everything else.
  errors <- vapply(results, function(r) !is.null(r$error), NA)
  expect_gt(sum(errors), 0)
  expect_gt(sum(!errors), 0)
})

test_that("random argument lists for quorvinRcpp never crash or mislead", {
  skip_on_os("windows")
  cases <- lapply(seq_len(500L), fuzz_random_case, routine = "quorvinRcpp")
  expect_fuzz_clean(fuzz_run(cases, chunk = 100L))
})
