# The Cox model-based information at a null fit with covariates from cross products: the
# Schur complement I_GG - C' I_XX^-1 C of the unadjusted markers and the score U_G - C' I_XX^-1
# U_X, except for columns whose information left after the covariates is below cross_share_min
# of their own (read from the native code), which keep their adjusted column. Checked against
# the plain-R efficient score statistics (helper-adjusted.R) and coxph on both sides of that
# share, for columns in the covariate span, over marker sources, threads and panel neighbours.

coxcross_fixture <- function(n = 260, seed = 31) {
  set.seed(seed)
  covariates <- data.frame(age = round(rnorm(n, 50, 10)), sex = rbinom(n, 1, 0.5),
                           pc1 = rnorm(n))
  eta <- 0.03 * (covariates$age - 50) + 0.5 * covariates$sex
  list(n = n, covariates = covariates, X = as.matrix(covariates),
       base = matrix(rbinom(n * 6, 2, 0.3), n, 6),
       # Whole times, so that events tie (Efron's shares and the separate means are used).
       time = ceiling(rexp(n, exp(eta)) * 20), status = rbinom(n, 1, 0.75),
       centre = sample(c("a", "b", "c"), n, replace = TRUE), prior = runif(n, 0.5, 2))
}

# The fits: their quorvin() arguments and the coxph coefficients at the null.
coxcross_fits <- function(d) {
  beta <- function(strata = NULL, ties = "breslow", weights = NULL) {
    coxph_null_beta(d$time, d$status, d$covariates, strata, ties, weights)
  }
  codes <- as.integer(factor(d$centre))
  ones <- rep(1, d$n)
  list(
    "Breslow" = list(args = list(ties = "breslow"), beta = beta(), strata = ones,
                     ties = "breslow", weights = ones),
    "strata, Breslow" = list(args = list(ties = "breslow", strata = d$centre),
                             beta = beta(d$centre), strata = codes, ties = "breslow",
                             weights = ones),
    "Efron, weights" = list(args = list(ties = "efron", weights = d$prior),
                            beta = beta(NULL, "efron", d$prior), strata = ones, ties = "efron",
                            weights = d$prior)
  )
}

coxcross_eff <- function(d, fit, G) {
  ref_cox_efficient(d$time, d$status, G, d$X, fit$beta, fit$strata, fit$ties, fit$weights)
}

# Markers: four plain columns, then base + k sex with whole k chosen so that the share of the
# column's information left after the covariates falls just above and just below the limit,
# one far below it (about 1e-7), and two in the span of the covariates (sex and 2 age + 1).
coxcross_markers <- function(d, fit) {
  limit <- native_layout()$cross_share_min
  share <- function(j, k) {
    eff <- coxcross_eff(d, fit, d$base[, j] + k * d$covariates$sex)
    drop(eff$V) / eff$own
  }
  shares <- vapply(0:200, function(k) share(5, k), numeric(1))
  above <- max(which(shares >= limit)) - 1
  below <- min(which(vapply(0:200, function(k) share(6, k), numeric(1)) < limit)) - 1
  far <- ceiling(stats::uniroot(function(k) log(share(6, k)) - log(1e-7), c(1, 1e6))$root)
  stopifnot(above < 200, below <= 200, share(6, far) > 5 * sqrt(.Machine$double.eps))
  sex <- d$covariates$sex
  G <- cbind(d$base[, 1:4], d$base[, 5] + above * sex, d$base[, 6] + below * sex,
             d$base[, 6] + far * sex, sex, 2 * d$covariates$age + 1)
  colnames(G) <- paste0("m", seq_len(ncol(G)))
  G
}

coxcross_sets <- list(1:4, 5, 6, 7, c(1, 5, 6, 7), 8, c(2, 8), c(3, 9, 5), c(4, 6, 8, 9))

coxcross_run <- function(d, fit, markers, sets, threads = 1L) {
  args <- c(list(survival::Surv(d$time, d$status), markers, sets, model = "cox",
                 covariates = d$covariates, variance = "model", threads = threads,
                 progress = FALSE), fit$args)
  # Sets 6 and 7 hold a column in the span: nothing left to test.
  suppressMessages(suppressWarnings(do.call(quorvin, args)), classes = "quorvin_calibration")
}

test_that("the cross-product Cox information is the plain-R score statistic on both sides", {
  skip_if_not_installed("survival")
  d <- coxcross_fixture()
  fits <- coxcross_fits(d)
  for (name in names(fits)) {
    fit <- fits[[name]]
    G <- coxcross_markers(d, fit)
    eff <- coxcross_eff(d, fit, G)
    expected <- lapply(coxcross_sets, function(idx) {
      pinv <- ref_pinv(eff$V[idx, idx, drop = FALSE], 1e-8)
      s <- eff$score[idx]
      list(W = drop(t(s) %*% pinv$inverse %*% s), rank = pinv$rank)
    })
    first <- coxcross_run(d, fit, G, coxcross_sets)
    expect_equal(first$W, vapply(expected, `[[`, 0, "W"), tolerance = 1e-9, label = name)
    expect_identical(first$rank, vapply(expected, `[[`, 0L, "rank"), label = name)
    expect_identical(first$rank[6], 0L, label = name)
    sources <- list(integer = `storage.mode<-`(G, "integer"),
                    "file double" = layout_fbm(G, "double"),
                    "file integer" = layout_fbm(G, "integer"))
    for (source in names(sources)) {
      one <- coxcross_run(d, fit, sources[[source]], coxcross_sets)
      expect_identical(one$W, first$W, label = paste(name, source))
    }
    expect_identical(as.data.frame(coxcross_run(d, fit, G, coxcross_sets, threads = 3L)),
                     as.data.frame(first), label = paste(name, "3 threads"))
    # A column's pieces do not depend on the columns made beside it.
    singles <- as.list(9:1)
    alone <- coxcross_run(d, fit, G, singles)
    beside <- coxcross_run(d, fit, G, c(singles, list(1:9, c(9, 3, 7))))
    expect_identical(beside$W[seq_along(singles)], alone$W, label = paste(name, "alone"))
  }
})

test_that("full-rank adjusted Cox sets on both sides of the share give coxph's score tests", {
  skip_if_not_installed("survival")
  d <- coxcross_fixture(seed = 32)
  fits <- coxcross_fits(d)
  full <- list(1:4, c(1, 5), c(2, 6), 7, c(3, 5, 6, 7))
  for (name in names(fits)) {
    fit <- fits[[name]]
    G <- coxcross_markers(d, fit)
    got <- coxcross_run(d, fit, G, full)
    strata <- if (is.null(fit$args$strata)) NULL else fit$args$strata
    weights <- if (is.null(fit$args$weights)) NULL else fit$args$weights
    for (k in seq_along(full)) {
      expect_equal(got$W[k], peer_coxph_score(d$time, d$status, d$covariates, G, full[[k]],
                                              strata = strata, ties = fit$ties,
                                              weights = weights),
                   tolerance = 1e-6, label = paste(name, "set", k))
    }
  }
})

test_that("risk-set means made a panel of columns at a time are each column's own pass", {
  skip_if_not_installed("survival")
  d <- coxcross_fixture(seed = 33)
  fits <- coxcross_fits(d)
  # Two whole panels, a half one and a rest: every width the pass takes.
  width <- native_layout()$cox_width
  m <- 2 * width + width %/% 2 + 3
  set.seed(34)
  G <- cbind(matrix(rbinom(d$n * (m - 3), 2, 0.3), d$n), matrix(rnorm(d$n * 3, 5, 2), d$n))
  singles <- as.list(seq_len(m))
  for (name in names(fits)) {
    fit <- fits[[name]]
    eff <- coxcross_eff(d, fit, G)
    for (variance in c("model", "empirical")) {
      label <- paste(name, variance)
      run <- function(sets) {
        args <- c(list(survival::Surv(d$time, d$status), G, sets, model = "cox",
                       covariates = d$covariates, variance = variance, progress = FALSE),
                  fit$args)
        suppressMessages(do.call(quorvin, args), classes = "quorvin_calibration")
      }
      together <- run(c(singles, list(seq_len(m))))
      V <- if (variance == "model") diag(eff$V) else colSums(eff$U^2)
      expect_equal(together$W[seq_len(m)], unname(eff$score^2 / V), tolerance = 1e-9,
                   label = label)
      alone <- vapply(singles, function(set) run(list(set))$W, numeric(1))
      expect_identical(together$W[seq_len(m)], alone, label = label)
      # The wide set first: the narrow ones after it reuse its larger buffers.
      expect_identical(run(c(list(seq_len(m)), singles))$W, together$W[c(m + 1, seq_len(m))],
                       label = paste(label, "wide first"))
    }
  }
})
