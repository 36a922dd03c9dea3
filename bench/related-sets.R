# The sets under a mixed-model null against the same sets on independent samples: seconds of
# quorvin(kinship = K) and of quorvin() without it (a linear fit on the same 5 covariates),
# FBM code256 markers, sets of 20 drawn from the markers, `threads` native threads. The null
# fit is timed apart (R/mixed-model.R: the eigen route's decomposition dominates dense runs).
#
# Run from the package root (Quorvin installed):
#   Rscript bench/related-sets.R
# Environment: RELATED_SETS_DENSE_N (2000), RELATED_SETS_SPARSE_N (200000), RELATED_SETS_K
# (sets per run: 20000 dense, 2000 sparse), RELATED_SETS_P (markers: 5000 dense, 1000
# sparse), RELATED_SETS_THREADS (4); an empty size list skips that part. Peak RSS: run under
# /usr/bin/time -v.

suppressPackageStartupMessages({
  library(Quorvin)
  library(bigstatsr)
})

env_number <- function(name, default) {
  value <- Sys.getenv(name, NA)
  if (is.na(value)) default else as.numeric(strsplit(value, ",")[[1]])
}
dense_n <- env_number("RELATED_SETS_DENSE_N", 2000)
sparse_n <- env_number("RELATED_SETS_SPARSE_N", 200000)
threads <- env_number("RELATED_SETS_THREADS", 4)
block <- matrix(c(1, 0, .5, .5, 0, 1, .5, .5, .5, .5, 1, .5, .5, .5, .5, 1), 4)

# Markers passed down families of four (founders at random frequencies), as an FBM code256.
family_markers <- function(n, p) {
  families <- n / 4
  maf <- stats::runif(p, 0.05, 0.5)
  haplotype <- function() {
    matrix(stats::rbinom(families * p, 1, rep(maf, each = families)), families, p)
  }
  parents <- lapply(1:4, function(i) haplotype())
  child <- function() {
    pick <- function(a, b) ifelse(matrix(stats::rbinom(families * p, 1, 0.5), families) == 1,
                                  a, b)
    pick(parents[[1]], parents[[2]]) + pick(parents[[3]], parents[[4]])
  }
  X <- FBM.code256(n, p, code = c(0, 1, 2, NA, rep(NA, 252)), init = 0)
  for (r in 1:4) {
    values <- switch(r, parents[[1]] + parents[[2]], parents[[3]] + parents[[4]], child(),
                     child())
    X[seq(r, n, 4), ] <- as.raw(values)
  }
  X
}

time_of <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - started)
}

run_case <- function(label, n, p, K_sets, kinship, dense) {
  set.seed(20270105)
  G <- family_markers(n, p)
  X <- matrix(stats::rnorm(n * 5), n, dimnames = list(NULL, paste0("x", 1:5)))
  root <- if (dense) t(chol(kinship + diag(1e-8, n))) else
    Matrix::kronecker(Matrix::Diagonal(n / 4), Matrix::Matrix(t(chol(block))))
  y <- drop(X %*% rep(0.2, 5)) + sqrt(0.6) * as.vector(root %*% stats::rnorm(n)) +
    sqrt(0.4) * stats::rnorm(n)
  sets <- lapply(seq_len(K_sets), function(k) sort(sample(p, 20)))
  names(sets) <- paste0("set", seq_len(K_sets))
  fit <- time_of({
    components <- Quorvin:::read_kinship(kinship, NULL, n, eigen = TRUE)
    Quorvin:::mixed_null("gaussian", y, cbind(1, X), components)
  })
  mixed_sets <- time_of(Quorvin:::quorvin_adjusted_observe(
    "mixed", list(path = G$backingfile, nrow = n, ncol = p, type = "unsigned char",
                  code256 = c(0, 1, 2, NA, rep(NA, 252))),
    unname(sets), fit$value$pieces, "model", sqrt(.Machine$double.eps), FALSE,
    as.integer(threads), unit_free = TRUE))
  whole <- time_of(suppressMessages(quorvin(y, G, sets, covariates = X, kinship = kinship,
                                            threads = threads, progress = FALSE)))
  independent <- time_of(suppressMessages(quorvin(y, G, sets, covariates = X,
                                                  variance = "model", threads = threads,
                                                  progress = FALSE)))
  data.frame(case = label, n = n, markers = p, sets = K_sets, threads = threads,
             fit_s = round(fit$seconds, 1), mixed_sets_s = round(mixed_sets$seconds, 1),
             mixed_quorvin_s = round(whole$seconds, 1),
             independent_s = round(independent$seconds, 1),
             ratio = round(mixed_sets$seconds / independent$seconds, 2))
}

rows <- list()
for (n in dense_n) {
  families <- n / 4
  K <- kronecker(diag(families), block)
  # A dense matrix: the pedigree kinship with the small cross-family relatedness that a
  # genetic relationship matrix has, so nothing is zero.
  K <- K + 0.002 * (tcrossprod(stats::rnorm(n)) / n)
  rows[[length(rows) + 1L]] <- run_case("dense", n, env_number("RELATED_SETS_P", 5000),
                                        env_number("RELATED_SETS_K", 20000), K, TRUE)
  print(rows[[length(rows)]], row.names = FALSE)
}
for (n in sparse_n) {
  K <- Matrix::bdiag(rep(list(Matrix::Matrix(block, sparse = TRUE)), n / 4))
  K <- Matrix::forceSymmetric(methods::as(K, "CsparseMatrix"))
  rows[[length(rows) + 1L]] <- run_case("sparse", n, env_number("RELATED_SETS_P", 1000),
                                        env_number("RELATED_SETS_K", 2000), K, FALSE)
  print(rows[[length(rows)]], row.names = FALSE)
}
cat("\nload (1, 5, 15 min): ", paste(readLines("/proc/loadavg", warn = FALSE), collapse = ""),
    "\n\n", sep = "")
print(do.call(rbind, rows), row.names = FALSE)
