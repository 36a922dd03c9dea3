good_args <- function() {
  list(
    outcome = c(2, 1, 4, 3, 6, 5),
    status = c(1, 0, 1, 1, 0, 1),
    markers = matrix(c(1, 2, 3, 4, 5, 7, 2, 2, 1, 0, 1, 3, 0, 1, 0, 1, 1, 0), 6, 3),
    covariates = matrix(0, 0, 0),
    sets = list(1L, 2:3),
    replicate = FALSE,
    model = "gaussian",
    variance = "empirical",
    resampling = "none",
    diagnostics = FALSE,
    tolerance = 1e-8
  )
}

bad <- function(message, ...) list(changes = list(...), message = message)

expect_messages <- function(cases) {
  for (case in cases) {
    label <- paste(deparse(case$changes, width.cutoff = 500L), collapse = " ")
    expect_identical(error_message(native_args(with_changes(good_args(), case$changes))),
                     case$message, label = label)
  }
}

single_string <- function(type, extent) {
  sprintf("Expecting a single string value: [type=%s; extent=%d].", type, extent)
}
single_value <- function(extent) sprintf("Expecting a single value: [extent=%d].", extent)
not_compatible <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
}

test_that("the selecting strings must be single strings", {
  values <- list(
    list(NULL, single_string("NULL", 0)),
    list(factor("gaussian"), single_string("integer", 1)),
    list(c("gaussian", "gaussian"), single_string("character", 2)),
    list(character(0), single_string("character", 0)),
    list(1, single_string("double", 1)),
    list(list("gaussian"), single_string("list", 1))
  )
  cases <- list()
  for (arg in c("model", "variance", "resampling")) {
    for (value in values) {
      cases <- c(cases, list(list(changes = setNames(value[1], arg), message = value[[2]])))
    }
  }
  expect_messages(cases)
})

test_that("tolerance and the flags must be single coercible values", {
  expect_messages(list(
    bad(single_value(2), tolerance = c(1e-8, 1e-6)),
    bad(single_value(0), tolerance = numeric(0)),
    bad(not_compatible("character", "double"), tolerance = "a"),
    bad(single_value(0), tolerance = list()),
    bad(not_compatible("list", "double"), tolerance = list(1e-8)),
    bad(single_value(0), tolerance = NULL),
    bad(not_compatible("character", "logical"), replicate = "yes"),
    bad(single_value(0), replicate = NULL),
    bad(single_value(2), replicate = c(FALSE, FALSE)),
    bad(not_compatible("list", "logical"), replicate = list(FALSE)),
    bad(not_compatible("character", "logical"), diagnostics = "yes"),
    bad(single_value(0), diagnostics = NULL),
    bad(single_value(3), diagnostics = logical(3)),
    bad(not_compatible("closure", "logical"), diagnostics = function() FALSE)
  ))
})

test_that("outcome, status, markers and covariates must be doubles", {
  n <- length(good_args()$outcome)
  cases <- list()
  for (arg in c("outcome", "status")) {
    for (value in list(1:n, rep(TRUE, n), complex(n), as.raw(seq_len(n)))) {
      cases <- c(cases, list(list(changes = setNames(list(value), arg),
                                  message = "Wrong R type for mapped vector")))
    }
    cases <- c(cases, list(
      list(changes = setNames(list(as.list(as.double(1:n))), arg),
           message = not_compatible("list", "double")),
      list(changes = setNames(list(as.character(1:n)), arg),
           message = not_compatible("character", "double")),
      list(changes = setNames(list(NULL), arg), message = not_compatible("NULL", "double"))
    ))
  }
  expect_messages(cases)

  markers <- good_args()$markers
  expect_messages(list(
    bad("Wrong R type for mapped matrix", markers = matrix(1L, n, 3)),
    bad("Wrong R type for mapped matrix", markers = matrix(TRUE, n, 3)),
    bad("Wrong R type for mapped matrix", markers = matrix(0i, n, 3)),
    bad("Wrong R type for mapped matrix", markers = as.raw(1:n)),
    bad(not_compatible("list", "double"), markers = as.data.frame(markers)),
    bad(not_compatible("character", "double"), markers = matrix("1", n, 3)),
    # Covariates are converted whatever the model, even when no branch reads them.
    bad("Wrong R type for mapped matrix", covariates = matrix(0L, 0, 0)),
    bad("Wrong R type for mapped matrix", covariates = matrix(1L, n, 1), model = "cox"),
    bad(not_compatible("list", "double"), covariates = data.frame(x = rep(1, n))),
    bad(not_compatible("NULL", "double"), covariates = NULL)
  ))
})

test_that("sets that as.list cannot turn into a list are refused with a fixed message", {
  failed <- "Could not convert using R function: as.list."
  expect_messages(list(bad(failed, sets = methods::new("externalptr"))))

  with_global("as.list.quorvin_unlistable", function(x, ...) stop("no list here"), {
    expect_messages(list(bad(failed, sets = structure(1:2, class = "quorvin_unlistable"))))
  })
  # A method that returns something other than a list gives nothing to read set by set.
  with_global("as.list.quorvin_unlistable", function(x, ...) unclass(x), {
    expect_messages(list(bad(failed, sets = structure(1:2, class = "quorvin_unlistable"))))
  })
  # as.list is the one visible from the global environment; a list never reaches it.
  with_global("as.list", function(x, ...) stop("masked"), {
    expect_messages(list(bad(failed, sets = 1:2)))
    expect_identical(nrow(native_args(good_args())), 2L)
  })

  # Objects as.list can convert are accepted.
  env <- new.env()
  env$only <- 2L
  expect_identical(native_args(with_changes(good_args(), list(sets = env))),
                   native_args(with_changes(good_args(), list(sets = list(2L)))))
  expect_identical(native_args(with_changes(good_args(), list(sets = pairlist(1L, 2:3)))),
                   native_args(good_args()))
})

test_that("every set must be a non-empty vector of column numbers of markers", {
  expect_messages(list(
    bad("Wrong R type for mapped 1D array", sets = list(1L, 2)),
    bad("Wrong R type for mapped 1D array", sets = list(TRUE)),
    bad("Wrong R type for mapped 1D array", sets = list(1 + 0i)),
    bad("Wrong R type for mapped 1D array", sets = list(as.raw(1))),
    bad("Wrong R type for mapped 1D array", sets = list(numeric(0))),
    bad(not_compatible("character", "integer"), sets = list("1")),
    bad(not_compatible("list", "integer"), sets = list(list(1L))),
    bad(not_compatible("NULL", "integer"), sets = list(1L, NULL)),
    bad("sets[[2]] is empty: a set needs at least one column", sets = list(1L, integer(0))),
    bad("sets[[1]] holds NA: column numbers must not be missing", sets = list(c(1L, NA))),
    bad("sets[[3]] holds column number 0, outside 1..3 (the columns of markers)",
        sets = list(1L, 2L, c(1L, 0L))),
    bad("sets[[1]] holds column number -1, outside 1..3 (the columns of markers)",
        sets = list(-1L)),
    bad("sets[[2]] holds column number 4, outside 1..3 (the columns of markers)",
        sets = list(3L, c(2L, 4L))),
    bad("sets[[1]] holds column number 1, outside 1..0 (the columns of markers)",
        sets = list(1L), markers = matrix(0, 6, 0)),
    bad("sets[[2]] holds column number 4, outside 1..3 (the columns of markers)",
        sets = 3:4)
  ))
})

test_that("a bad set after good ones fails the whole call", {
  out <- "untouched"
  expect_error(out <- native_args(with_changes(good_args(), list(sets = list(1L, 1:3, 2)))),
               "^Wrong R type for mapped 1D array$")
  expect_identical(out, "untouched")
})

test_that("a failing as.data.frame is reported with a fixed message", {
  with_global("as.data.frame", function(x, ...) stop("no frame here"), {
    expect_messages(list(
      bad("Could not convert using R function: as.data.frame."),
      bad("Could not convert using R function: as.data.frame.", sets = list())
    ))
  })
})

test_that("lengths and row counts must agree with the outcome", {
  n <- length(good_args()$outcome)
  G <- good_args()$markers
  expect_messages(list(
    bad(sprintf("length(status) is %d but length(outcome) is %d", n - 1, n),
        status = rep(1, n - 1)),
    bad(sprintf("length(status) is %d but length(outcome) is %d", n + 2, n),
        status = rep(1, n + 2), model = "binomial"),
    bad(sprintf("nrow(markers) is %d but length(outcome) is %d", n + 1, n),
        markers = rbind(G, 1)),
    bad(sprintf("nrow(markers) is %d but length(outcome) is %d", n - 2, n),
        markers = as.double(1:(n - 2))),
    bad(sprintf("nrow(covariates) is %d but length(outcome) is %d", n - 1, n),
        covariates = matrix(1, n - 1, 1)),
    bad(sprintf("nrow(covariates) is 0 but length(outcome) is %d", n),
        covariates = matrix(0, 0, 2), model = "Gaussian"),
    bad(sprintf("nrow(covariates) is 0 but length(outcome) is %d", n),
        covariates = matrix(0, 0, 0), model = "")
  ))
  # Covariate rows matter only where the adjusted branch reads them.
  for (changes in list(list(model = "cox", covariates = matrix(1, 2, 1)),
                       list(model = "binomial", covariates = matrix(1, n + 3, 2)),
                       list(model = "gaussian", covariates = matrix(0, 0, 2)))) {
    expect_identical(nrow(native_args(with_changes(good_args(), changes))), 2L,
                     label = paste(changes$model, nrow(changes$covariates)))
  }
})

test_that("variance and model must name a pair with a variance formula", {
  msg <- function(variance, model) {
    sprintf(paste0("variance \"%s\" has no formula for model \"%s\": use variance ",
                   "\"empirical\", or \"asymptotic\" with model \"binomial\""),
            variance, model)
  }
  expect_messages(list(
    bad(msg("asymptotic", "cox"), variance = "asymptotic", model = "cox"),
    bad(msg("asymptotic", "gaussian"), variance = "asymptotic"),
    bad(msg("asymptotic", "Binomial"), variance = "asymptotic", model = "Binomial",
        covariates = matrix(1, 6, 1)),
    bad(msg("Empirical", "gaussian"), variance = "Empirical"),
    bad(msg("", "binomial"), variance = "", model = "binomial"),
    bad(msg("asymptotic ", "binomial"), variance = "asymptotic ", model = "binomial")
  ))
})

test_that("several bad arguments are reported in the order they are read", {
  n <- length(good_args()$outcome)
  G <- good_args()$markers
  # Start with everything wrong; each step mends the argument just reported and the next one
  # in reading order must come up.
  args <- list(
    outcome = 1:n, status = list(), markers = matrix(1L, n + 1, 3),
    covariates = data.frame(x = 1:n), sets = methods::new("externalptr"),
    replicate = NULL, model = 1, variance = NULL, resampling = c("a", "b"),
    diagnostics = list(TRUE), tolerance = "a"
  )
  steps <- list(
    list(fix = list(), message = single_string("double", 1)),
    list(fix = list(model = "gaussian"), message = single_string("NULL", 0)),
    list(fix = list(variance = "asymptotic"), message = single_string("character", 2)),
    list(fix = list(resampling = "none"), message = not_compatible("character", "double")),
    list(fix = list(tolerance = 1e-8), message = single_value(0)),
    list(fix = list(replicate = FALSE), message = not_compatible("list", "logical")),
    list(fix = list(diagnostics = FALSE), message = "Wrong R type for mapped vector"),
    list(fix = list(outcome = as.double(1:n)), message = not_compatible("list", "double")),
    list(fix = list(status = rep(1, n - 1)), message = "Wrong R type for mapped matrix"),
    list(fix = list(markers = rbind(G, 1)), message = not_compatible("list", "double")),
    list(fix = list(covariates = matrix(1, n - 1, 1)),
         message = sprintf("length(status) is %d but length(outcome) is %d", n - 1, n)),
    list(fix = list(status = rep(1, n)),
         message = sprintf("nrow(markers) is %d but length(outcome) is %d", n + 1, n)),
    list(fix = list(markers = G),
         message = sprintf("nrow(covariates) is %d but length(outcome) is %d", n - 1, n)),
    list(fix = list(covariates = cbind(rep(1, n))),
         message = paste0("variance \"asymptotic\" has no formula for model \"gaussian\": ",
                          "use variance \"empirical\", or \"asymptotic\" with model ",
                          "\"binomial\"")),
    list(fix = list(variance = "empirical"),
         message = "Could not convert using R function: as.list."),
    list(fix = list(sets = list(1L, 2.5, "a", integer(0))),
         message = "Wrong R type for mapped 1D array"),
    list(fix = list(sets = list(1L, 2L, "a", integer(0))),
         message = not_compatible("character", "integer")),
    list(fix = list(sets = list(1L, 2L, 3L, integer(0))),
         message = "sets[[4]] is empty: a set needs at least one column")
  )
  for (step in steps) {
    args <- with_changes(args, step$fix)
    expect_identical(error_message(native_args(args)), step$message,
                     label = paste("after mending", paste(names(step$fix), collapse = ", ")))
  }
  args <- with_changes(args, list(sets = list(1L, 2L, 3L, 1:3)))
  with_global("as.data.frame", function(x, ...) stop("no frame here"), {
    expect_identical(error_message(native_args(args)),
                     "Could not convert using R function: as.data.frame.")
  })
  expect_identical(nrow(native_args(args)), 4L)
})

test_that("scalars, flags and data are coerced as documented", {
  args <- good_args()
  call <- function(...) native_args(with_changes(args, list(...)))

  for (tolerance in list(1L, TRUE, 1 + 0i, as.raw(1))) {
    expect_identical(call(tolerance = tolerance), call(tolerance = 1))
  }
  for (tolerance in list(0L, FALSE, as.raw(0))) {
    expect_identical(call(tolerance = tolerance), call(tolerance = 0))
  }
  expect_identical(call(tolerance = NA), call(tolerance = NaN))

  # A flag is true for any non-zero or missing value; replicate true is a permutation here.
  seeded <- function(replicate) {
    set.seed(31)
    call(replicate = replicate)
  }
  permuted <- seeded(TRUE)
  expect_false(identical(permuted, seeded(FALSE)))
  for (replicate in list(2, -1L, NA, NaN, NA_integer_, 1i, as.raw(7))) {
    expect_identical(seeded(replicate), permuted, label = deparse(replicate))
  }
  for (replicate in list(0, 0L, as.raw(0), 0i)) {
    expect_identical(seeded(replicate), seeded(FALSE), label = deparse(replicate))
  }
  for (diagnostics in list(TRUE, NA, 3, 1L)) {
    expect_identical(names(call(diagnostics = diagnostics)), c("W", "rank", paste0("d", 0:4)))
  }
  for (diagnostics in list(FALSE, 0, 0L)) {
    expect_identical(names(call(diagnostics = diagnostics)), c("W", "rank"))
  }

  # Attributes of the data are ignored; a plain vector of markers is one column.
  expect_identical(call(outcome = matrix(args$outcome, 2, 3, dimnames = list(NULL, letters[1:3])),
                        status = setNames(args$status, letters[1:6])),
                   call())
  expect_identical(call(markers = args$markers[, 2], sets = list(1L)),
                   call(markers = args$markers[, 2, drop = FALSE], sets = list(1L)))
  expect_identical(call(markers = args$markers[, 2], sets = list(1L)),
                   call(sets = list(2L)))
})

test_that("the library registers quorvinRcpp with eleven arguments and turns off lookup", {
  routines <- getDLLRegisteredRoutines("Quorvin")
  expect_true("quorvinRcpp" %in% names(routines$.Call))
  expect_identical(routines$.Call$quorvinRcpp$numParameters, 11L)
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  expect_error(.Call("quorvinRcpp", 1, 1, 1, PACKAGE = "Quorvin"), "expecting 11")

  # Without dynamic lookup only registered names resolve, although the init routine is an
  # exported symbol of the library.
  expect_false(unclass(getLoadedDLLs()[["Quorvin"]])[["dynamicLookup"]])
  expect_true(is.loaded("quorvinRcpp", PACKAGE = "Quorvin"))
  expect_false(is.loaded("R_init_Quorvin", PACKAGE = "Quorvin"))
  expect_error(getNativeSymbolInfo("R_init_Quorvin", PACKAGE = "Quorvin"))
})
