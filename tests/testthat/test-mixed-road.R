# quorvin(kinship = ): the mixed-model null as the native score model "mixed", against the
# plain-R score test on the same fit (mixed_set_statistics(): U = G'P y, V = G'P G with P formed
# from the fit's own solves), on every route, marker source and thread count.

read_kinship <- Quorvin:::read_kinship
fit_mixed_null <- Quorvin:::fit_mixed_null
mixed_set_statistics <- Quorvin:::mixed_set_statistics

# Nuclear families of four: twice the kinship coefficients, and a household matrix joining the
# children of a family; markers 0/1/2 named by sample, the last 2 minus the first (aliased with it and the intercept).
road_family <- function(families = 30, seed = 3) {
  set.seed(seed)
  block <- matrix(c(1, 0, .5, .5, 0, 1, .5, .5, .5, .5, 1, .5, .5, .5, .5, 1), 4)
  K <- kronecker(diag(families), block)
  H <- kronecker(diag(families), matrix(c(rep(0, 10), 1, 1, 0, 0, 1, 1), 4))
  n <- nrow(K)
  ids <- sprintf("s%03d", seq_len(n))
  dimnames(K) <- dimnames(H) <- list(ids, ids)
  X <- cbind(age = rnorm(n))
  rownames(X) <- ids
  polygenic <- drop(t(chol(K)) %*% rnorm(n))
  y <- stats::setNames(0.5 * X[, 1] + sqrt(0.6) * polygenic + rnorm(n, sd = sqrt(0.4)), ids)
  case <- stats::setNames(rbinom(n, 1, stats::plogis(-0.3 + 1.2 * polygenic)), ids)
  G <- matrix(rbinom(n * 11, 2, 0.3), n, dimnames = list(ids, paste0("m", 1:11)))
  G <- cbind(G, m12 = 2L - G[, 1])
  sets <- list(a = 1:3, b = 4:8, dup = c(1L, 2L, 12L), c = 9:11, one = 5L)
  list(K = K, H = H, X = X, y = y, case = case, G = G, ids = ids, n = n, sets = sets)
}

road_cases <- function(d) {
  sparse <- function(M) Matrix::Matrix(M, sparse = TRUE)
  list(
    "gaussian, dense (eigen route)" = list(model = "gaussian", kinship = d$K),
    "gaussian, sparse" = list(model = "gaussian", kinship = sparse(d$K)),
    "gaussian, dense and sparse components" =
      list(model = "gaussian", kinship = list(grm = d$K, household = sparse(d$H))),
    "binomial, dense" = list(model = "binomial", kinship = d$K),
    "binomial, sparse" = list(model = "binomial", kinship = sparse(d$K))
  )
}

outcome_of <- function(d, model) if (model == "gaussian") d$y else d$case

mixed_run <- function(d, case, G = d$G, sets = d$sets, ...) {
  quorvin(outcome_of(d, case$model), G, sets, model = case$model, covariates = d$X,
          kinship = case$kinship, progress = FALSE, ...)
}

mixed_reference <- function(d, case, G = d$G, sets = d$sets) {
  kinship <- read_kinship(case$kinship, d$ids, d$n, eigen = case$model == "gaussian")
  fit <- fit_mixed_null(outcome_of(d, case$model), cbind(1, d$X), kinship,
                        family = case$model)
  mixed_set_statistics(fit, G, sets)
}

test_that("W and rank under a kinship are those of the plain-R mixed score test", {
  skip_if_not_installed("Matrix")
  d <- road_family()
  cases <- road_cases(d)
  for (name in names(cases)) {
    case <- cases[[name]]
    got <- mixed_run(d, case)
    expected <- mixed_reference(d, case)
    expect_equal(got$W, expected$W, tolerance = 1e-8, label = name)
    expect_identical(got$rank, expected$rank, label = name)
    expect_identical(got$rank[got$set == "dup"], 2L, label = name)
    expect_equal(got$p_value, expected$p_value, tolerance = 1e-8, label = name)
    two <- mixed_run(d, case, threads = 2)
    expect_identical(two$W, got$W, label = name)
    expect_identical(two$rank, got$rank, label = name)
  }
})

test_that("the dense route's triangular factor gives the plain-R test of the same fit", {
  d <- road_family()
  kinship <- read_kinship(d$K, d$ids, d$n, eigen = FALSE)
  for (model in c("gaussian", "binomial")) {
    null <- Quorvin:::mixed_null(model, outcome_of(d, model), cbind(1, d$X), kinship,
                                 route = "dense")
    expect_identical(null$pieces$route, "dense")
    got <- Quorvin:::quorvin_adjusted_observe("mixed", d$G, unname(d$sets), null$pieces,
                                              "model", sqrt(.Machine$double.eps), FALSE, 1L,
                                              unit_free = TRUE)
    expected <- mixed_set_statistics(null$pieces$fit, d$G, d$sets)
    expect_equal(got$W, expected$W, tolerance = 1e-8, label = model)
    expect_identical(got$rank, expected$rank, label = model)
  }
})

test_that("a set explained by the covariates has rank 0 and no p-value under a kinship", {
  d <- road_family()
  G <- cbind(d$G + 0, age = 3 * d$X[, "age"])
  sets <- list(a = 1:3, aliased = 13L, mixed = c(1L, 13L))
  case <- road_cases(d)[[1]]
  expect_warning(got <- mixed_run(d, case, G = G, sets = sets), "nothing left")
  expected <- mixed_reference(d, case, G = G, sets = sets)
  expect_identical(got$rank, c(3L, 0L, 1L))
  expect_identical(got$rank, expected$rank)
  expect_identical(got$W[2], 0)
  expect_true(is.na(got$p_value[2]))
  expect_equal(got$W, expected$W, tolerance = 1e-8)
  expect_match(attr(got, "notes")[["aliased"]], "covariates")
})

test_that("every marker source gives the same mixed-model table", {
  skip_if_not_installed("Matrix")
  d <- road_family()
  G <- d$G
  samples <- d$ids
  sources <- list(integer = `storage.mode<-`(G, "integer"),
                  sparse = Matrix::Matrix(G + 0, sparse = TRUE))
  for (type in c("double", "float", "integer", "unsigned char")) {
    sources[[paste("file", type)]] <- layout_fbm(unname(G), type)
  }
  if (requireNamespace("bigstatsr", quietly = TRUE)) {
    coded <- bigstatsr::FBM.code256(d$n, ncol(G), code = c(0, 1, 2, NA, rep(NA, 252)),
                                    init = 0)
    coded[] <- as.raw(G)
    sources[["bigstatsr code256"]] <- coded
  }
  for (case in road_cases(d)[c(1, 5)]) {
    expected <- mixed_run(d, case, G = G + 0)
    for (name in names(sources)) {
      file <- inherits(sources[[name]], "FBM")
      got <- quorvin(outcome_of(d, case$model), sources[[name]], d$sets, model = case$model,
                     covariates = d$X, kinship = case$kinship, progress = FALSE,
                     samples = if (file) samples)
      expect_equal(got$W, expected$W, tolerance = 1e-10, label = name)
      expect_identical(got$rank, expected$rank, label = name)
    }
    # Rows and columns read in place: the file's rows reversed, its columns shifted.
    wide <- layout_fbm(cbind(0, unname(G))[rev(seq_len(d$n)), ], "double")
    got <- suppressMessages(
      quorvin(outcome_of(d, case$model), wide, d$sets, model = case$model, covariates = d$X,
              kinship = case$kinship, progress = FALSE, samples = rev(samples),
              ind.row = seq_len(d$n), ind.col = 1 + seq_len(12)),
      classes = "quorvin_samples")
    expect_equal(got$W, expected$W, tolerance = 1e-10)
  }
})

test_that("sparse and dense inputs of one kinship, and its rows in another order, agree", {
  skip_if_not_installed("Matrix")
  d <- road_family()
  order <- sample(d$n)
  for (model in c("gaussian", "binomial")) {
    case <- list(model = model, kinship = d$K)
    dense <- mixed_run(d, case)
    sparse <- mixed_run(d, list(model = model, kinship = Matrix::Matrix(d$K, sparse = TRUE)))
    shuffled <- suppressMessages(mixed_run(d, list(model = model, kinship = d$K[order, order])),
                                 classes = "quorvin_samples")
    expect_equal(sparse$W, dense$W, tolerance = 1e-5, label = model)
    expect_identical(sparse$rank, dense$rank, label = model)
    expect_equal(shuffled$W, dense$W, tolerance = 1e-6, label = model)
    expect_equal(attr(sparse, "mixed")$tau, attr(dense, "mixed")$tau, tolerance = 1e-4)
  }
})

test_that("what a kinship refuses is refused with a clear error", {
  d <- road_family(families = 5)
  run <- function(...) {
    quorvin(d$y, d$G, d$sets, covariates = d$X, kinship = d$K, progress = FALSE, ...)
  }
  expect_error(quorvin(d$y, d$G, d$sets, model = "cox", status = rep(1, d$n), kinship = d$K),
               "model = \"cox\".*`cluster`.*not built yet")
  expect_error(run(resampling = "permutation", replicates = 9), "not exchangeable")
  expect_error(run(resampling = "monte carlo", replicates = 9), "not available with `kinship`")
  expect_error(run(variance = "empirical"), "G'PG")
  expect_error(run(spa = TRUE), "spa")
  short <- d$K[-1, -1]
  expect_error(quorvin(d$y, d$G, d$sets, covariates = d$X, kinship = short), "no row for 1 of the 20")
})

test_that("print(), summary() and glance() report the mixed-model null", {
  skip_if_not_installed("Matrix")
  d <- road_family()
  one <- mixed_run(d, road_cases(d)[[1]])
  fit <- attr(one, "mixed")
  expect_true(fit$converged)
  expect_equal(fit$heritability, unname(fit$tau / (fit$tau + fit$dispersion)))
  shown <- paste(capture.output(print(one)), collapse = " ")
  expect_match(shown, "under a mixed-model null \\(kinship [0-9.]+, dispersion [0-9.]+, heritability")
  expect_match(shown, paste0("REML, ", fit$iterations, " iterations, converged"))
  expect_match(paste(capture.output(print(summary(one))), collapse = " "), "mixed-model null")
  glanced <- as.data.frame(generics::glance(one))
  expect_identical(glanced$iterations, as.integer(fit$iterations))
  expect_true(glanced$converged)
  expect_equal(glanced$heritability, fit$heritability)
  two <- mixed_run(d, road_cases(d)[[3]])
  glanced <- as.data.frame(generics::glance(two))
  expect_match(glanced$variance.components, "^grm [0-9.e-]+, household [0-9.e-]+, dispersion")
  expect_true(is.na(glanced$heritability))
  binary <- mixed_run(d, road_cases(d)[[4]])
  expect_match(paste(capture.output(print(binary)), collapse = " "), "PQL")
  # Without a kinship the glance keeps its columns.
  plain <- quorvin(d$y, d$G, d$sets, progress = FALSE)
  expect_false("converged" %in% names(generics::glance(plain)))
})

test_that("the rank rule measures a column against g'S^-1 g, whatever the outcome's scale", {
  d <- road_family()
  # An outcome in large units makes S large, so g'S^-1 g is far below g'g: a column close to
  # the covariate keeps about 1e-6 of g'S^-1 g (kept at the default tolerance), which is only
  # about 1e-12 of g'g.
  d$y <- 1000 * d$y
  G <- cbind(d$G + 0, near = d$X[, "age"] + 1e-3 * rnorm(d$n))
  sets <- list(near = 13L, a = 1:3)
  case <- road_cases(d)[[1]]
  got <- mixed_run(d, case, G = G, sets = sets)
  expected <- mixed_reference(d, case, G = G, sets = sets)
  expect_identical(got$rank, c(1L, 3L))
  expect_identical(got$rank, expected$rank)
  expect_equal(got$W, expected$W, tolerance = 1e-6)
})
