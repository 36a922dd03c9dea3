# Every native job's values on fixed fixtures, bit for bit those recorded in
# binding-tables.rds (written by binding-tables.R, which lists the cases): observed statistics,
# replicates, replicate pieces and route logs under the plain and the fitted score models, both
# rank rules, one and two threads, and the single call. The values rest on this machine's
# floating point and BLAS, so the comparison is left out of CRAN's checks.
test_that("every native job gives the values recorded for it", {
  skip_on_cran()
  source(test_path("binding-tables.R"), local = TRUE)
  stored <- readRDS(test_path("binding-tables.rds"))
  tables <- binding_tables(stored$inputs)
  expect_identical(names(tables), names(stored$tables))
  for (name in names(stored$tables)) {
    expect_identical(tables[[name]], stored$tables[[name]], label = name)
  }
})

test_that("the job routines refuse a malformed score model or options, naming what is wrong", {
  G <- matrix(c(0, 1, 2, 1), 4, 1)
  plain <- list(kind = "plain", model = "gaussian", outcome = c(1, 2, 0, 3), status = rep(1, 4),
                covariates = matrix(0, 0, 0))
  options <- list(unit_free = FALSE, routes = FALSE)
  observe <- function(model = plain, opts = options) {
    .Call("quorvinObserve", model, G, list(1L), "empirical", 1e-8, FALSE, 1L, opts,
          PACKAGE = "Quorvin")
  }
  cases <- list(
    list(quote(observe(model = 1)), "model must be a list"),
    list(quote(observe(model = list(model = "gaussian"))), "model has no element \"kind\""),
    list(quote(observe(model = replace(plain, "kind", "poisson"))),
         "kind must be \"plain\", \"linear\", \"cox\" or \"mixed\""),
    list(quote(observe(model = plain[-3])), "model has no element \"outcome\""),
    list(quote(observe(model = list(kind = "linear"))), "model has no element \"null\""),
    list(quote(observe(opts = TRUE)), "options must be a list"),
    list(quote(observe(opts = list(unit_free = NA))), "options$unit_free must be TRUE or FALSE"),
    list(quote(observe(opts = list(route = TRUE))),
         "options has an element \"route\" that no job reads"),
    list(quote(.Call("quorvinReplicatePieces", plain, G, list(1L), "empirical", "monte carlo",
                     1e-8, 2L, 1L, NULL, options, PACKAGE = "Quorvin")),
         "states must be a list of generator states")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  # The options may be left out, and the route log comes beside the value.
  expect_identical(observe(opts = list()), observe())
  routed <- observe(opts = list(routes = TRUE))
  expect_named(routed, c("value", "routes"))
  expect_identical(routed$value, observe())
})
