# Adjusted analyses on the observed road: a null fit (covariates, strata, prior weights) is a
# score model whose columns are made a set, group or panel at a time from any marker source,
# on the threads, through the cached, group and own columns, the union of variances and the
# dual. Checked against the plain-R efficient score statistics (helper-adjusted.R) and coxph,
# route by route (the routes read from the native code), 1 and several threads the same bits.

road_fixture <- function(n = 240, p = 10, seed = 11) {
  set.seed(seed)
  covariates <- data.frame(age = rnorm(n, 50, 10), sex = rbinom(n, 1, 0.5), pc1 = rnorm(n))
  G <- matrix(rbinom(n * p, 2, 0.25), n, p, dimnames = list(NULL, paste0("m", seq_len(p))))
  G[, 2] <- pmin(G[, 2] + (covariates$age > 55), 2)
  eta <- -0.5 + 0.03 * (covariates$age - 50) + 0.4 * covariates$sex
  list(n = n, covariates = covariates, X = cbind(1, as.matrix(covariates)), G = G,
       case = rbinom(n, 1, plogis(eta)), trait = eta + rnorm(n),
       time = round(rexp(n, exp(eta)), 1) + 0.1, status = rbinom(n, 1, 0.7),
       centre = sample(c("a", "b", "c"), n, replace = TRUE),
       prior = runif(n, 0.5, 2),
       sets = list(1:3, c(2, 5, 9), 4:8, 10, c(1, 10)))
}

# The analyses of the table below through quorvin(), and their plain-R references.
road_cases <- function(d) {
  cox_beta <- function(strata = NULL, ties = "breslow", weights = NULL) {
    coxph_null_beta(d$time, d$status, d$covariates, strata, ties, weights)
  }
  codes <- as.integer(factor(d$centre))
  list(
    "logistic, model" = list(
      args = list(d$case, model = "binomial", covariates = d$covariates, variance = "model"),
      ref = function(G) ref_adjusted_linear(d$case, d$X, G, d$sets, "binomial", "model")),
    "logistic, empirical" = list(
      args = list(d$case, model = "binomial", covariates = d$covariates,
                  variance = "empirical"),
      ref = function(G) ref_adjusted_linear(d$case, d$X, G, d$sets, "binomial", "empirical")),
    "gaussian, model" = list(
      args = list(d$trait, covariates = d$covariates, variance = "model"),
      ref = function(G) ref_adjusted_linear(d$trait, d$X, G, d$sets, "gaussian", "model")),
    "gaussian, empirical" = list(
      args = list(d$trait, covariates = d$covariates, variance = "empirical"),
      ref = function(G) ref_adjusted_linear(d$trait, d$X, G, d$sets, "gaussian", "empirical")),
    "cox, strata, Breslow, model" = list(
      args = list(survival::Surv(d$time, d$status), covariates = d$covariates,
                  strata = d$centre, ties = "breslow", variance = "model"),
      ref = function(G) ref_adjusted_cox(d$time, d$status, G, d$sets, d$X[, -1],
                                         cox_beta(d$centre), codes)),
    "cox, strata, Efron, weights, empirical" = list(
      args = list(survival::Surv(d$time, d$status), covariates = d$covariates,
                  strata = d$centre, ties = "efron", weights = d$prior,
                  variance = "empirical"),
      ref = function(G) ref_adjusted_cox(d$time, d$status, G, d$sets, d$X[, -1],
                                         cox_beta(d$centre, "efron", d$prior), codes,
                                         variance = "empirical", ties = "efron",
                                         weights = d$prior)),
    "cox, Efron, model" = list(
      args = list(survival::Surv(d$time, d$status), covariates = d$covariates,
                  ties = "efron", variance = "model"),
      ref = function(G) ref_adjusted_cox(d$time, d$status, G, d$sets, d$X[, -1],
                                         cox_beta(ties = "efron"), ties = "efron"))
  )
}

road_run <- function(case, G, sets, threads = 1L) {
  args <- c(case$args[1], list(G, sets), case$args[-1],
            list(threads = threads, progress = FALSE))
  suppressMessages(do.call(quorvin, args), classes = "quorvin_calibration")
}

test_that("every marker source gives the plain-R efficient score statistics at a null fit", {
  skip_if_not_installed("survival")
  d <- road_fixture()
  sources <- list(double = d$G + 0, integer = `storage.mode<-`(d$G, "integer"))
  for (type in c("double", "float", "integer", "unsigned short", "unsigned char")) {
    sources[[paste("file", type)]] <- layout_fbm(d$G, type)
  }
  if (requireNamespace("Matrix", quietly = TRUE)) {
    sources$sparse <- Matrix::Matrix(d$G + 0, sparse = TRUE)
  }
  if (requireNamespace("bigstatsr", quietly = TRUE)) {
    coded <- bigstatsr::FBM.code256(d$n, ncol(d$G), code = c(0, 1, 2, NA, rep(NA, 252)),
                                    init = 0)
    coded[] <- as.raw(d$G)
    sources[["bigstatsr code256"]] <- coded
  }
  cases <- road_cases(d)
  for (name in names(cases)) {
    case <- cases[[name]]
    expected <- case$ref(d$G)
    first <- road_run(case, sources$double, d$sets)
    expect_equal(first$W, expected$W, tolerance = 1e-8, label = name)
    expect_identical(first$rank, expected$rank, label = name)
    for (source in names(sources)) {
      one <- road_run(case, sources[[source]], d$sets)
      expect_identical(one$W, first$W, label = paste(name, source))
      expect_identical(as.data.frame(road_run(case, sources[[source]], d$sets, threads = 3L)),
                       as.data.frame(one),
                       label = paste(name, source, "3 threads"))
    }
  }
})

test_that("the full-rank adjusted Cox W is coxph's score test, read from byte codes", {
  skip_if_not_installed("survival")
  d <- road_fixture(seed = 12)
  full <- d$sets[1:4]
  cases <- list(
    list(ties = "breslow", strata = d$centre, weights = NULL),
    list(ties = "efron", strata = d$centre, weights = d$prior),
    list(ties = "efron", strata = NULL, weights = NULL)
  )
  coded <- layout_fbm(d$G, "unsigned char")
  for (case in cases) {
    label <- paste(case$ties, !is.null(case$strata), !is.null(case$weights))
    peer <- vapply(full, function(idx) {
      peer_coxph_score(d$time, d$status, d$covariates, d$G, idx, strata = case$strata,
                       ties = case$ties, weights = case$weights)
    }, numeric(1))
    fit <- suppressMessages(
      quorvin(survival::Surv(d$time, d$status), coded, full, covariates = d$covariates,
              strata = case$strata, ties = case$ties, weights = case$weights,
              variance = "model", threads = 2L, progress = FALSE),
      classes = "quorvin_calibration")
    expect_equal(fit$W, unname(peer), tolerance = 1e-6, label = label)
    expect_identical(fit$rank, lengths(full), label = label)
  }
})

# The null fits of the native routines' tests, as quorvin() hands them over (R/null-model.R).
road_fits <- function(n, seed) {
  set.seed(seed)
  X <- cbind(1, rnorm(n), rbinom(n, 1, 0.5))
  time <- round(rexp(n), 2) + 0.01
  status <- rbinom(n, 1, 0.7) + 0
  strata <- sample(0:2, n, replace = TRUE)
  prior <- runif(n, 0.5, 2)
  y <- rbinom(n, 1, plogis(X[, 2])) + 0
  trait <- X[, 2] + rnorm(n)
  cox_beta <- function(ties, weights) {
    fit <- survival::coxph.fit(X[, -1], survival::Surv(time, status), strata = strata,
                               offset = NULL, init = NULL, control = survival::coxph.control(),
                               weights = weights, method = ties, rownames = NULL,
                               resid = FALSE)
    fit$coefficients
  }
  list(
    "logistic, model" = list(kind = "linear", null = logistic_null(y, X), variance = "model",
      ref = function(G, sets) ref_adjusted_linear(y, X, G, sets, "binomial", "model")),
    "gaussian, empirical" = list(kind = "linear", null = gaussian_null(trait, X),
      variance = "empirical",
      ref = function(G, sets) ref_adjusted_linear(trait, X, G, sets, "gaussian", "empirical")),
    "cox, strata, model" = list(kind = "cox", null = cox_null(time, status, X[, -1], strata),
      variance = "model",
      ref = function(G, sets) ref_adjusted_cox(time, status, G, sets, X[, -1],
                                               cox_beta("breslow", NULL), strata)),
    "cox, strata, Efron, weights, empirical" = list(kind = "cox",
      null = cox_null(time, status, X[, -1], strata, prior, "efron"), variance = "empirical",
      ref = function(G, sets) ref_adjusted_cox(time, status, G, sets, X[, -1],
                                               cox_beta("efron", prior), strata,
                                               variance = "empirical", ties = "efron",
                                               weights = prior))
  )
}

adjusted_routes <- function(fit, G, sets, threads = 1L, diagnostics = FALSE) {
  quorvin_adjusted_observe_routes(fit$kind, G, sets, fit$null, fit$variance, 1e-8, diagnostics,
                                  threads)
}

test_that("adjusted sets read V from the variance of all used columns or take the dual", {
  skip_if_not_installed("survival")
  layout <- native_layout()
  # As for the unadjusted run (test-batch.R): enough used columns for the shared variance,
  # over two of its tiles, sets whose own variances hold more entries, and a set wide enough
  # for the n x n dual.
  u <- as.integer(layout$union_tile + 20)
  n <- 150L
  m <- 60L
  K <- ceiling(layout$union_share * u * (u + 1) / 2 / (m * (m + 1) / 2)) + 2
  expect_lte(8 * u^2, layout$union_bytes)
  set.seed(72)
  G <- matrix(rbinom(n * u, 2, 0.3) + 0, n, u)
  sets <- c(lapply(seq_len(K), function(k) sort(sample.int(u, m))), list(seq_len(u)))
  fits <- road_fits(n, 73)
  for (name in names(fits)) {
    fit <- fits[[name]]
    routed <- adjusted_routes(fit, G, sets, threads = 2L)
    expect_identical(routed$routes$columns, rep("cached", K + 1), label = name)
    if (fit$kind == "cox" && fit$variance == "model") {
      # The information less the risk-set means' Gram is formed per set, and never dual.
      expect_identical(routed$routes$variance, rep("own", K + 1), label = name)
      expect_identical(routed$routes$solve, rep("primal", K + 1), label = name)
    } else {
      expect_identical(routed$routes$variance, c(rep("union", K), "none"), label = name)
      expect_identical(routed$routes$solve, c(rep("primal", K), "dual"), label = name)
    }
    expected <- fit$ref(G, sets[seq_len(K)])
    expect_equal(routed$value$W[seq_len(K)], expected$W, tolerance = 1e-8, label = name)
    expect_identical(routed$value$rank[seq_len(K)], expected$rank, label = name)
    # The wide set alone, its V formed on its own, gives the same statistic.
    alone <- adjusted_routes(fit, G, sets[K + 1], diagnostics = TRUE)$value
    expect_equal(routed$value$W[K + 1], alone$W, tolerance = 1e-8, label = name)
    expect_identical(routed$value$rank[K + 1], alone$rank, label = name)
    expect_identical(adjusted_routes(fit, G, sets)$value, routed$value, label = name)
  }
})

test_that("adjusted sets beyond the score cache make their columns by group or alone, same bits", {
  skip_if_not_installed("survival")
  layout <- native_layout()
  n <- 20000L
  fits <- road_fits(n, 34)
  # The empirical Cox variance has a row per event: the fewest rows per column of the fits.
  rows <- sum(fits[[4]]$null$status)
  p <- as.integer(ceiling(layout$score_cache_bytes / (8 * rows))) + 10L
  per_group <- floor(layout$group_bytes / (8 * rows))
  set.seed(33)
  G <- matrix(rbinom(n * p, 2, 0.3), n, p)
  windows <- lapply(seq(1L, p - 11L, by = 4L), function(j) j + 0:11)
  scattered <- lapply(1:4, function(k) sort(sample.int(p, 12)))
  wide <- 200L + seq_len(per_group + 10L)
  sets <- c(windows[1:40], scattered[1:2], list(wide), windows[41:length(windows)],
            scattered[3:4])
  expect_gt(8 * rows * length(unique(unlist(sets))), layout$score_cache_bytes)
  picked <- c(1L, 41L, 42L, 43L, length(sets))
  for (name in names(fits)) {
    fit <- fits[[name]]
    routed <- adjusted_routes(fit, G, sets, threads = 3L)
    columns <- routed$routes$columns
    expect_identical(unique(columns[1:40]), "group", label = name)
    expect_identical(columns[43], "own", label = name)
    alone <- adjusted_routes(fit, G, sets[picked])
    expect_identical(alone$routes$columns, rep("cached", length(picked)), label = name)
    expect_identical(routed$value$W[picked], alone$value$W, label = name)
    expect_identical(routed$value$rank[picked], alone$value$rank, label = name)
    expect_identical(adjusted_routes(fit, G, sets)$value, routed$value, label = name)
  }
  # The plain-R statistics of a few of them (the linear fits; Cox's dense risk sets are too
  # slow in R at this n).
  for (name in names(fits)[1:2]) {
    fit <- fits[[name]]
    few <- sets[c(1L, 42L)]
    expected <- fit$ref(G[, sort(unique(unlist(few)))], lapply(few, match,
                                                               sort(unique(unlist(few)))))
    got <- adjusted_routes(fit, G, few)$value
    expect_equal(got$W, expected$W, tolerance = 1e-8, label = name)
  }
})

test_that("replicates at a null fit read every marker source alike, past a chunk and a tile", {
  skip_if_not_installed("survival")
  layout <- native_layout()
  # More used columns than a tile of the replicate score product and more replicates than a
  # chunk, so that both boundaries are crossed; a set's replicates do not depend on the sets
  # run beside it, nor on the threads.
  n <- 120L
  u <- as.integer(max(layout$entrywise_panel, layout$panel_width) + 9)
  B <- as.integer(layout$chunk_width + 5)
  set.seed(74)
  G <- matrix(rbinom(n * u, 2, 0.3), n, u)
  sets <- c(lapply(seq(1L, u - 7L, by = 8L), function(j) j + 0:7), list(c(3L, u)))
  fits <- road_fits(n, 75)
  trait <- fits[["gaussian, empirical"]]
  cases <- list(
    c(fits[["logistic, model"]], resampling = "monte carlo"),
    c(fits[["logistic, model"]], resampling = "bootstrap first order"),
    c(fits[["logistic, model"]], resampling = "bootstrap"),
    c(fits[["gaussian, empirical"]], resampling = "monte carlo"),
    c(modifyList(trait, list(variance = "model")), resampling = "permutation"),
    c(fits[["cox, strata, model"]], resampling = "monte carlo"),
    c(fits[["cox, strata, Efron, weights, empirical"]], resampling = "monte carlo")
  )
  unstratified <- fits[["cox, strata, model"]]
  unstratified$null <- cox_null(unstratified$null$time, unstratified$null$status, NULL, NULL)
  cases <- c(cases, list(c(unstratified, resampling = "permutation")))
  # "bootstrap" refits in every replicate below refit_rows_per_column rows per design column.
  small <- n < layout$refit_rows_per_column * ncol(fits[["logistic, model"]]$null$X)
  routes <- c("multipliers", "bootstrap", if (small) "bootstrap refit" else "bootstrap",
              "multipliers", "fixed", "multipliers", "multipliers", "cox")
  coded <- layout_fbm(G, "unsigned char")
  sources <- list(integer = G, double = G + 0,
                  coded = list(path = coded$backingfile, nrow = n, ncol = u,
                               type = "unsigned char", code256 = coded$code256))
  for (c in seq_along(cases)) {
    case <- cases[[c]]
    label <- paste(case$kind, case$variance, case$resampling)
    run <- function(markers, sets, threads = 1L) {
      set.seed(76)
      quorvin_adjusted_replicates(case$kind, markers, sets, case$null, case$variance,
                                  case$resampling, 1e-8, B, threads, TRUE)
    }
    set.seed(76)
    routed <- quorvin_adjusted_replicate_routes(case$kind, G, sets, case$null, case$variance,
                                                case$resampling, 1e-8, B, 3L)
    expect_identical(unique(routed$routes$route), routes[c], label = label)
    whole <- routed$value
    expect_identical(dim(whole), c(length(sets), B), label = label)
    expect_true(all(is.finite(whole)), label = label)
    for (name in names(sources)) {
      expect_identical(run(sources[[name]], sets), whole, label = paste(label, name))
    }
    last <- length(sets)
    expect_identical(run(G, sets[c(2L, last)], 2L), whole[c(2L, last), , drop = FALSE],
                     label = label)
  }
})
