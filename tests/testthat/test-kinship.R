# The kinship argument's reader: a dense or sparse symmetric matrix, or a named list of them,
# matched to the analysed samples by name as the markers are, and refused with an error naming
# the argument when it is not a relationship matrix.

read_kinship <- Quorvin:::read_kinship

# A sparse matrix stored in full (a dgCMatrix), as a symmetric one may come.
general_sparse <- function(x) {
  at <- which(x != 0 | is.na(x), arr.ind = TRUE)
  Matrix::sparseMatrix(at[, 1], at[, 2], x = x[at], dims = dim(x), dimnames = dimnames(x))
}

# Nuclear families of four (two parents, two children): twice the kinship coefficients.
family_kinship <- function(families, prefix = "s") {
  block <- matrix(c(1, 0, .5, .5, 0, 1, .5, .5, .5, .5, 1, .5, .5, .5, .5, 1), 4)
  K <- kronecker(diag(families), block)
  ids <- paste0(prefix, seq_len(nrow(K)))
  dimnames(K) <- list(ids, ids)
  K
}

test_that("dense and sparse kinships are matched to the samples by name", {
  skip_if_not_installed("Matrix")
  K <- family_kinship(3)
  ids <- rownames(K)
  order <- c(5:12, 1:4)
  # Reordered rows give the matrix in the order of the samples.
  expect_message(read <- read_kinship(K[order, order], ids, 12), "reordered",
                 class = "quorvin_samples")
  expect_identical(read$kinship$matrix, unname(K))
  expect_equal(read$kinship$kind, "dense")
  # One dense matrix carries its eigen-decomposition.
  expect_equal(read$kinship$eigen$vectors %*% (read$kinship$eigen$values *
                                                 t(read$kinship$eigen$vectors)), unname(K))
  # Rows of samples not analysed are left out.
  kept <- ids[3:10]
  expect_message(read <- read_kinship(K, kept, 8), "left out", class = "quorvin_samples")
  expect_identical(read$kinship$matrix, unname(K[kept, kept]))
  # Sparse, as a dgCMatrix or a dsCMatrix, stays sparse and symmetric.
  for (sparse in list(Matrix::Matrix(K, sparse = TRUE),
                      general_sparse(K))) {
    read <- suppressMessages(read_kinship(sparse[order, order], ids, 12))
    expect_s4_class(read$kinship$matrix, "dsCMatrix")
    expect_equal(as.matrix(read$kinship$matrix), unname(K), ignore_attr = TRUE)
  }
  # A named list: one component each, dense and sparse mixed.
  household <- Matrix::bdiag(lapply(1:6, function(i) matrix(1, 2, 2)))
  dimnames(household) <- dimnames(K)
  read <- read_kinship(list(grm = K, household = household), ids, 12)
  expect_named(read, c("grm", "household"))
  expect_equal(vapply(read, `[[`, "", "kind"), c(grm = "dense", household = "sparse"))
  expect_null(read$grm$eigen)
  # Without names on either side the rows are taken as given; with names on one side only, a
  # warning says that the order cannot be checked.
  expect_identical(read_kinship(unname(K), NULL, 12)$kinship$matrix, unname(K))
  expect_warning(read_kinship(unname(K), ids, 12), "order cannot be checked")
  expect_warning(read_kinship(K, NULL, 12), "order cannot be checked")
  # Rounding-level negative eigenvalues of a positive semi-definite matrix are accepted.
  G <- matrix(rnorm(12 * 3), 12)
  singular <- tcrossprod(G)
  expect_true(min(eigen(singular, symmetric = TRUE)$values) < 1e-12)
  expect_silent(read_kinship(singular, NULL, 12))
  expect_silent(read_kinship(list(a = singular, b = diag(12)), NULL, 12))
  expect_silent(read_kinship(Matrix::Matrix(singular, sparse = TRUE), NULL, 12))
})

test_that("each bad kinship is refused with an error naming the argument", {
  skip_if_not_installed("Matrix")
  K <- family_kinship(2)
  ids <- rownames(K)
  asymmetric <- K
  asymmetric[1, 3] <- 0.4
  indefinite <- K
  indefinite[1, 2] <- indefinite[2, 1] <- 1.5
  with_na <- K
  with_na[2, 3] <- with_na[3, 2] <- NA
  with_inf <- K
  with_inf[1, 1] <- Inf
  renamed <- K
  colnames(renamed) <- rev(ids)
  repeated <- diag(9)
  repeated[1:8, 1:8] <- K
  dimnames(repeated) <- list(c(ids, "s1"), c(ids, "s1"))
  sparse <- function(x) Matrix::Matrix(x, sparse = TRUE)
  cases <- list(
    list(kinship = "K", error = "`kinship` must be a symmetric numeric matrix"),
    list(kinship = as.data.frame(K), error = "`kinship` must be a symmetric numeric matrix"),
    list(kinship = K > 0, error = "`kinship` must be a symmetric numeric matrix"),
    list(kinship = K[, 1:6], error = "`kinship` must be square .* 8 x 6"),
    list(kinship = with_na, error = "`kinship` has 2 missing \\(NA\\) entries"),
    list(kinship = sparse(with_na), error = "`kinship` has 1 missing \\(NA\\) entry"),
    list(kinship = with_inf, error = "`kinship` has infinite entries"),
    list(kinship = asymmetric, error = "`kinship` is not symmetric: its entries \\[1, 3\\]"),
    list(kinship = general_sparse(asymmetric),
         error = "`kinship` is not symmetric: its entries \\[1, 3\\]"),
    list(kinship = indefinite,
         error = "`kinship` is not positive semi-definite: its most negative eigenvalue is -0.5"),
    list(kinship = sparse(indefinite),
         error = "`kinship` is not positive semi-definite: its LDL' factor .* negative pivot"),
    list(kinship = list(a = K, b = indefinite),
         error = paste0("`kinship\\$b` is not positive semi-definite: its most negative ",
                        "eigenvalue is -0.5, .*; its Cholesky factor fails at row 2 \\(sample ",
                        "\"s2\"\\)")),
    list(kinship = K * 0, error = "`kinship` is zero for the analysed samples"),
    list(kinship = renamed, error = "`kinship` has row names that differ from its column names"),
    list(kinship = repeated, error = "`kinship` has repeated sample names"),
    list(kinship = K[1:6, 1:6],
         error = "`kinship` has no row for 2 of the 8 analysed samples \\(\"s7\", \"s8\"\\)"),
    list(kinship = unname(K[1:6, 1:6]), samples = NULL,
         error = "`kinship` is 6 x 6 but there are 8 analysed samples"),
    list(kinship = list(), error = "`kinship` is an empty list"),
    list(kinship = list(K, K),
         error = "`kinship` is a list of 2 matrices, but not every one is named"),
    list(kinship = list(a = K, a = K), error = "`kinship` has repeated names"),
    list(kinship = list(a = K, b = "x"), error = "`kinship\\$b` must be a symmetric numeric matrix")
  )
  for (case in cases) {
    samples <- if ("samples" %in% names(case)) case$samples else ids
    expect_error(suppressMessages(read_kinship(case$kinship, samples, 8)), case$error)
  }
})
