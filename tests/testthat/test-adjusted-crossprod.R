# The variances of a linear or logistic null fit from cross products: V = c (G' W G -
# C' M^-1 C) (model-based) or its empirical expansion in X' D G, and the score G' e - C' M^-1 X' e,
# without projected columns, except for columns whose variance left after the covariates is
# below cross_share_min of their own (read from the native code), which keep the projected
# column beside the others of their set. Checked against lm / glm score tests and the
# plain-R efficient score statistics (helper-adjusted.R) on both sides of that share, for a
# column in the covariate span, over every marker source and thread count.

# Markers 0, 1, 2 shifted by a whole offset each, so that the share of a column's variance (in
# the fit's weights w) left after the covariates X falls on a chosen side of cross_share_min.
crossprod_share <- function(g, X, w) {
  own <- sum(w * g^2)
  fit <- crossprod(X, w * g)
  (own - drop(crossprod(fit, solve(crossprod(X, w * X), fit)))) / own
}

crossprod_fixture <- function(n = 300, seed = 5) {
  set.seed(seed)
  covariates <- data.frame(age = round(rnorm(n, 50, 10)), sex = rbinom(n, 1, 0.5),
                           pc1 = rnorm(n))
  X <- cbind(1, as.matrix(covariates))
  eta <- -0.4 + 0.03 * (covariates$age - 50) + 0.5 * covariates$sex
  list(n = n, covariates = covariates, X = X, base = matrix(rbinom(n * 6, 2, 0.3), n, 6),
       case = rbinom(n, 1, plogis(eta)), trait = eta + rnorm(n), prior = runif(n, 0.5, 2))
}

# The markers of a fit with working weights w: four plain columns, then offset ones just above
# and just below the share (whole offsets, so that every source holds them exactly), one far
# below it (a share of about 1e-7, some seven times the rank tolerance, where a difference of
# Grams would keep about 8 digits), and two in the span of the covariates (sex and 2 age + 1).
crossprod_markers <- function(d, w) {
  limit <- native_layout()$cross_share_min
  share <- function(j, k) crossprod_share(d$base[, j] + k, d$X, w)
  shares <- vapply(0:200, function(k) share(5, k), numeric(1))
  above <- max(which(shares >= limit)) - 1
  below <- min(which(vapply(0:200, function(k) share(6, k), numeric(1)) < limit)) - 1
  far <- ceiling(stats::uniroot(function(k) log(share(6, k)) - log(1e-7), c(1, 1e5))$root)
  stopifnot(below <= 200, share(6, far) > 5 * sqrt(.Machine$double.eps))
  G <- cbind(d$base[, 1:4], d$base[, 5] + above, d$base[, 6] + below, d$base[, 6] + far,
             d$covariates$sex, 2 * d$covariates$age + 1)
  colnames(G) <- paste0("m", seq_len(ncol(G)))
  G
}

crossprod_sets <- list(1:4, 5, 6, 7, c(1, 5, 6, 7), 8, c(2, 8), c(3, 9, 5), c(4, 6, 8, 9))

test_that("the cross-product variance is the plain-R score statistic on both sides of its share", {
  d <- crossprod_fixture()
  fits <- list(
    binomial = list(y = d$case, w = {
      mu <- stats::glm.fit(d$X, d$case, family = stats::binomial())$fitted.values
      mu * (1 - mu)
    }),
    gaussian = list(y = d$trait, w = rep(1, d$n))
  )
  for (family in names(fits)) {
    G <- crossprod_markers(d, fits[[family]]$w)
    sources <- list(double = G, integer = `storage.mode<-`(G, "integer"),
                    "file double" = layout_fbm(G, "double"),
                    "file integer" = layout_fbm(G, "integer"))
    if (requireNamespace("Matrix", quietly = TRUE)) {
      sources$sparse <- Matrix::Matrix(G, sparse = TRUE)
    }
    for (variance in c("model", "empirical")) {
      label <- paste(family, variance)
      expected <- ref_adjusted_linear(fits[[family]]$y, d$X, G, crossprod_sets, family,
                                      variance)
      # Set 6 (a column in the span) has nothing left to test, and says so.
      run <- function(markers, threads = 1L) {
        expect_warning(out <- suppressMessages(
          quorvin(fits[[family]]$y, markers, crossprod_sets, model = family,
                  covariates = d$covariates, variance = variance, threads = threads,
                  progress = FALSE),
          classes = "quorvin_calibration"), "nothing left to test")
        out
      }
      first <- run(G)
      expect_equal(first$W, expected$W, tolerance = 1e-10, label = label)
      expect_identical(first$rank, expected$rank, label = label)
      # The columns in the span leave nothing to test.
      expect_identical(first$rank[6], 0L, label = label)
      for (source in names(sources)) {
        one <- run(sources[[source]])
        expect_identical(one$W, first$W, label = paste(label, source))
        expect_identical(as.data.frame(run(sources[[source]], threads = 3L)),
                         as.data.frame(one), label = paste(label, source, "3 threads"))
      }
    }
  }
})

test_that("full-rank adjusted sets give lm's and glm's score tests", {
  d <- crossprod_fixture(seed = 6)
  G <- crossprod_markers(d, stats::glm(d$case ~ d$X - 1, family = stats::binomial())$weights)
  full <- list(1:4, c(1, 5), c(2, 6), 7, c(3, 5, 6, 7))
  got_logistic <- quorvin(d$case, G, full, model = "binomial", covariates = d$covariates,
                          variance = "model", progress = FALSE)
  got_linear <- suppressMessages(
    quorvin(d$trait, G, full, model = "gaussian", covariates = d$covariates,
            variance = "model", progress = FALSE),
    classes = "quorvin_calibration")
  for (k in seq_along(full)) {
    expect_equal(got_logistic$W[k], peer_glm_rao(d$case, d$covariates, G, full[[k]]),
                 tolerance = 1e-6, label = paste("glm", k))
    expect_equal(got_linear$W[k], peer_lm_rao(d$trait, d$covariates, G, full[[k]]),
                 tolerance = 1e-9, label = paste("lm", k))
  }
})

test_that("prior weights keep the cross-product variance on the weighted score test", {
  d <- crossprod_fixture(seed = 7)
  # The weighted working weights of the logistic fit decide the shares here.
  mu <- stats::glm.fit(d$X, d$case, weights = d$prior,
                       family = stats::quasibinomial())$fitted.values
  G <- crossprod_markers(d, d$prior * mu * (1 - mu))
  w <- d$prior * mu * (1 - mu)
  e <- d$prior * (d$case - mu)
  R <- G - d$X %*% solve(crossprod(d$X, w * d$X), crossprod(d$X, w * G))
  for (variance in c("model", "empirical")) {
    # Fractional weights under the model-based variance also warn, as glm() does.
    expect_warning(
      withCallingHandlers(
        got <- quorvin(d$case, G, crossprod_sets, model = "binomial",
                       covariates = d$covariates, weights = d$prior, variance = variance,
                       progress = FALSE),
        warning = function(w) {
          if (grepl("Non-integer `weights`", conditionMessage(w))) invokeRestart("muffleWarning")
        }
      ),
      "nothing left to test"
    )
    v <- if (variance == "model") w else e^2
    for (k in seq_along(crossprod_sets)) {
      label <- paste(variance, "set", k)
      R_S <- R[, crossprod_sets[[k]], drop = FALSE]
      pinv <- ref_pinv(crossprod(R_S, v * R_S), 1e-8)
      s <- crossprod(R_S, e)
      expect_equal(got$W[k], drop(t(s) %*% pinv$inverse %*% s), tolerance = 1e-9, label = label)
      expect_identical(got$rank[k], pinv$rank, label = label)
    }
  }
})

test_that("markers too many for the kept cross products give the same bits without them", {
  skip_on_cran()
  layout <- native_layout()
  # Enough covariates that the kept cross products of every column (X'WG and X'DG under the
  # empirical variance) pass column_table_bytes with a file of byte codes that stays small.
  n <- 120L
  q <- 50L
  set.seed(81)
  covariates <- matrix(rnorm(n * q), n, q)
  trait <- drop(covariates[, 1:3] %*% c(0.3, -0.2, 0.1)) + rnorm(n)
  p <- as.integer(ceiling(layout$column_table_bytes / (8 * 2 * (q + 1)))) + 10L
  first <- matrix(rbinom(n * 40, 2, 0.3), n, 40)
  path <- tempfile(fileext = ".bk")
  con <- file(path, "wb")
  writeBin(as.raw(first), con)
  writeBin(raw(n * (p - 40L)), con)
  close(con)
  wide <- structure(list(backingfile = path, nrow = n, ncol = p,
                         type = stats::setNames(1L, "unsigned char"),
                         code256 = c(0, 1, 2, NA, rep(NA, 252))),
                    class = c("FBM.code256", "FBM"))
  expect_gt(8 * 2 * (q + 1) * p, layout$column_table_bytes)
  # Sets that share columns, so that a kept column would be read again.
  sets <- list(1:6, 4:12, c(2, 9, 20, 33), 30:40)
  for (variance in c("empirical", "model")) {
    run <- function(markers) {
      suppressMessages(quorvin(trait, markers, sets, model = "gaussian",
                               covariates = covariates, variance = variance,
                               progress = FALSE),
                       classes = c("quorvin_calibration", "quorvin_uninformative"))
    }
    kept <- run(first)
    expect_identical(run(wide)$W, kept$W, label = variance)
    expected <- ref_adjusted_linear(trait, cbind(1, covariates), first, sets, "gaussian",
                                    variance)
    expect_equal(kept$W, expected$W, tolerance = 1e-9, label = variance)
  }
  unlink(path)
})
