# The objects that quorvin()'s steps hand on (R/pipeline.R) are checked where they are made, so
# that a step that loses a field, adds an undocumented one or writes one of the wrong type or
# length stops there instead of handing a later step something it misreads.

# The options and the prepared data of a call, as quorvin() hands them to its later steps (the
# route that quorvin_summaries() takes).
pipeline_objects <- function(...) {
  request <- Quorvin:::summaries_request
  request$active <- TRUE
  on.exit(request$active <- FALSE)
  quorvin(...)
}

test_that("a step's object with a missing, undocumented or ill-formed field is refused", {
  set.seed(5)
  n <- 40
  G <- matrix(stats::rbinom(n * 6, 2, 0.3), n, 6)
  y <- stats::rnorm(n)
  made <- pipeline_objects(y, G, list(a = 1:3, b = 4:6), resampling = "monte carlo",
                           replicates = 9, progress = FALSE)
  data <- made$data
  opts <- made$opts
  run <- Quorvin:::run_sets(data, opts)
  expect_s3_class(data, "quorvin_prepared")
  expect_s3_class(opts, "quorvin_options")
  expect_s3_class(run, "quorvin_run")
  change <- function(object, path, value) {
    object[[path]] <- value
    object
  }
  cases <- list(
    # Rows dropped from one field and not from the others.
    list(Quorvin:::new_prepared, change(data, "status", data$status[-1]), "\"status\""),
    list(Quorvin:::new_prepared, change(data, "G", G[-1, ]), "\"G\""),
    # Column numbers as doubles, which the native routines would read as other columns.
    list(Quorvin:::new_prepared, change(data, "sets", lapply(data$sets, as.double)),
         "\"sets\""),
    list(Quorvin:::new_prepared, change(data, "coverage", data$coverage[1]), "\"coverage\""),
    list(Quorvin:::new_prepared, change(data, "sets", NULL), "lack \"sets\""),
    list(Quorvin:::new_prepared, change(data, "extra", 1), "undocumented \"extra\""),
    list(Quorvin:::new_options, change(opts, "B", 9), "\"B\""),
    list(Quorvin:::new_options, change(opts, "model", "poisson"), "\"model\""),
    list(Quorvin:::new_options, change(opts, "na_action", NULL), "lack \"na_action\""),
    list(function(x) Quorvin:::new_run(x, data, opts),
         change(run, "observed", change(run$observed, "rank", as.double(run$observed$rank))),
         "observed statistics have an ill-formed \"rank\""),
    list(function(x) Quorvin:::new_run(x, data, opts),
         change(run, "replicated", change(run$replicated, "matrix",
                                          run$replicated$matrix[, -1])),
         "replicates have an ill-formed \"matrix\""),
    list(function(x) Quorvin:::new_run(x, data, opts),
         change(run, "pvalues", change(run$pvalues, "p_adjusted", NULL)), "\"pvalues\"")
  )
  for (case in cases) {
    expect_error(case[[1]](case[[2]]), case[[3]], class = "quorvin_internal_error")
  }
  # The objects as the steps made them pass.
  expect_identical(Quorvin:::new_prepared(data), data)
  expect_identical(Quorvin:::new_options(opts), opts)
  expect_identical(Quorvin:::new_run(run, data, opts), run)
})
