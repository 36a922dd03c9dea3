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
