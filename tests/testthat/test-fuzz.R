# Adversarial argument lists for the native routines and quorvin() (helper-fuzz.R). Chunks of
# calls run in child R processes: a child must survive, and every call must return a
# well-formed result or signal an R error with a real message. tools/fuzz.R runs more of the
# random cases.

fuzz_routine_runs <- c(quorvinRcpp = 500L, quorvinObserve = 300L, quorvinReplicates = 300L,
                       quorvin = 300L)

test_that("every argument of every routine survives every kind of wrong value", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  for (routine in names(fuzz_routine_runs)) {
    results <- fuzz_run(fuzz_matrix_cases(routine), chunk = 800L)
    expect_fuzz_clean(results)
    # The matrix must reach both ends: results from the base calls and from the values some
    # arguments accept, errors from everything else.
    errors <- vapply(results, function(r) !is.null(r$error), NA)
    expect_gt(sum(errors), 0)
    expect_gt(sum(!errors), 0)
  }
})

test_that("random argument lists never crash a routine or mislead", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  for (routine in names(fuzz_routine_runs)) {
    cases <- lapply(seq_len(fuzz_routine_runs[[routine]]), fuzz_random_case, routine = routine)
    expect_fuzz_clean(fuzz_run(cases, chunk = 250L))
  }
})
