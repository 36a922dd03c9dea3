library(testthat)
library(Quorvin)

test_check("Quorvin")
