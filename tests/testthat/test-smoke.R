test_that("the worked Cox example gives W = 25/17", {
  out <- .Call("quorvinRcpp", c(3, 1, 2, 2), c(1, 0, 1, 1), matrix(1:4 + 0, 4, 1),
               matrix(0, 0, 0), list(1L), FALSE, "cox", "empirical", "none", FALSE, 1e-8,
               PACKAGE = "Quorvin")
  expect_equal(out$W, 25 / 17)
  expect_identical(out$rank, 1L)
})
