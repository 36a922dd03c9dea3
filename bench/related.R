# The mixed-model null fit with a dense kinship: seconds per fit (and per iteration) of the
# gaussian REML (eigen route: one eigen-decomposition, then O(n) iterations) and the binomial
# PQL (dense route: a Cholesky factor of S per iteration), nuclear families of four with a
# dense genetic relationship matrix from 2,000 markers, 5 covariates.
#
# Run from the package root (Quorvin installed):
#   Rscript bench/related.R
# Environment: RELATED_BENCH_N (3000,5000,10000), RELATED_BENCH_MODELS (gaussian,binomial),
# RELATED_BENCH_SPARSE_N (20000,200000: a sparse pedigree kinship of families of four, the
# samples shuffled out of family order, sparse route; empty to skip).
# The fit is in R on R's BLAS and LAPACK (which the table names): with the reference BLAS the
# eigen-decomposition and the dense Cholesky factors are single-threaded and dominate.

suppressPackageStartupMessages(library(Quorvin))

sizes <- as.numeric(strsplit(Sys.getenv("RELATED_BENCH_N", "3000,5000,10000"), ",")[[1]])
sparse_sizes <- as.numeric(strsplit(Sys.getenv("RELATED_BENCH_SPARSE_N", "20000,200000"),
                                    ",")[[1]])
models <- strsplit(Sys.getenv("RELATED_BENCH_MODELS", "gaussian,binomial"), ",")[[1]]

# A genetic relationship matrix of families of four: founders' markers at random frequencies,
# children taking one allele of each parent, standardised columns, K = Z Z' / m.
family_grm <- function(n, m = 2000) {
  families <- n / 4
  maf <- stats::runif(m, 0.05, 0.5)
  founder <- function() matrix(stats::rbinom(families * m, 1, rep(maf, each = families)),
                               families, m)
  mother <- list(founder(), founder())
  father <- list(founder(), founder())
  child <- function() {
    from <- function(parent) {
      pick <- matrix(stats::rbinom(families * m, 1, 0.5), families) == 1
      ifelse(pick, parent[[1]], parent[[2]])
    }
    from(mother) + from(father)
  }
  G <- matrix(0, n, m)
  G[seq(1, n, 4), ] <- mother[[1]] + mother[[2]]
  G[seq(2, n, 4), ] <- father[[1]] + father[[2]]
  G[seq(3, n, 4), ] <- child()
  G[seq(4, n, 4), ] <- child()
  Z <- scale(G)
  Z[is.na(Z)] <- 0
  tcrossprod(Z) / m
}

# One timed read and fit of a trait with heritability 0.6 (binary: the top 20%).
time_fit <- function(n, model, K, X, polygenic) {
  y <- drop(X %*% c(0, rep(0.2, 5))) + sqrt(0.6) * polygenic + sqrt(0.4) * stats::rnorm(n)
  if (model == "binomial") y <- as.numeric(y > stats::quantile(y, 0.8))
  started <- proc.time()[["elapsed"]]
  # The eigen-decomposition only where the fit takes the eigen route.
  components <- Quorvin:::read_kinship(K, NULL, n, eigen = model == "gaussian")
  read <- proc.time()[["elapsed"]] - started
  fit <- Quorvin:::fit_mixed_null(y, X, components, family = model)
  total <- proc.time()[["elapsed"]] - started
  row <- data.frame(n = n, model = model, route = fit$route, read_seconds = round(read, 1),
                    fit_seconds = round(total - read, 1), total_seconds = round(total, 1),
                    iterations = fit$iterations, converged = fit$converged,
                    tau = signif(fit$tau, 4), dispersion = signif(fit$dispersion, 4))
  print(row, row.names = FALSE)
  row
}

set.seed(20270105)
rows <- list()
for (n in sizes) {
  K <- family_grm(n)
  X <- cbind(1, matrix(stats::rnorm(n * 5), n))
  polygenic <- drop(t(chol(K + diag(1e-6, n))) %*% stats::rnorm(n))
  for (model in models) rows[[length(rows) + 1L]] <- time_fit(n, model, K, X, polygenic)
}
# The sparse route: the pedigree kinship of families of four in a shuffled sample order.
block <- matrix(c(1, 0, .5, .5, 0, 1, .5, .5, .5, .5, 1, .5, .5, .5, .5, 1), 4)
for (n in sparse_sizes) {
  families <- n / 4
  order <- sample(n)
  K <- Matrix::bdiag(rep(list(Matrix::Matrix(block, sparse = TRUE)), families))
  K <- Matrix::forceSymmetric(methods::as(K, "CsparseMatrix"))[order, order]
  root <- Matrix::kronecker(Matrix::Diagonal(families), Matrix::Matrix(t(chol(block))))
  polygenic <- as.vector(root %*% stats::rnorm(n))[order]
  X <- cbind(1, matrix(stats::rnorm(n * 5), n))
  for (model in models) rows[[length(rows) + 1L]] <- time_fit(n, model, K, X, polygenic)
}
table <- do.call(rbind, rows)
cat("\nBLAS: ", extSoftVersion()[["BLAS"]], "; LAPACK: ", La_library(), "\n", sep = "")
cat("load (1, 5, 15 min): ", paste(readLines("/proc/loadavg", warn = FALSE), collapse = ""),
    "\n\n", sep = "")
print(table, row.names = FALSE)
