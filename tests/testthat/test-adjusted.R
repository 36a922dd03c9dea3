# Score tests at a fitted null model: logistic and Cox with covariates (and strata), and the
# model-based variance of every model, against the peers (glm's Rao test, lm, coxph's score
# test at the null fit, the log-rank test) and against plain-R references for sets that are
# not of full rank.

adjusted_fixture <- function(n = 150, seed = 7) {
  set.seed(seed)
  covariates <- data.frame(age = round(rnorm(n, 50, 10)),
                           stage = factor(sample(c("I", "II", "III"), n, replace = TRUE)),
                           pc1 = rnorm(n))
  G <- matrix(rbinom(n * 6, 2, 0.3), n, 6, dimnames = list(NULL, paste0("m", 1:6)))
  # Markers that move with the covariates, so that adjusting changes the statistic.
  G[, 2] <- G[, 2] + (covariates$age > 55)
  G[, 5] <- G[, 5] + (covariates$stage == "III")
  G <- cbind(G, copy = G[, 1])
  eta <- -0.3 + 0.04 * (covariates$age - 50) + 0.5 * (covariates$stage == "III")
  list(
    covariates = covariates,
    X = stats::model.matrix(~ age + stage + pc1, covariates),
    G = G,
    case = rbinom(n, 1, plogis(eta)),
    trait = eta + rnorm(n),
    # Rounded times, so there are ties.
    time = round(rexp(n, exp(eta)), 1) + 0.1,
    status = rbinom(n, 1, 0.75),
    centre = sample(c("north", "south", "west"), n, replace = TRUE),
    full = list(one = 2, three = 1:3, five = c(2, 4:6, 3)),
    deficient = list(copy = c(1, 7, 2), copy_only = c(1, 7))
  )
}

quiet <- function(...) {
  suppressMessages(quorvin(..., progress = FALSE), classes = "quorvin_calibration")
}

test_that("full-rank W equals glm's Rao test, lm's score test and coxph's score test", {
  d <- adjusted_fixture()
  cox_x <- d$X[, -1]
  cases <- list(
    "logistic, covariates" = list(
      fit = function(v) quiet(d$case, d$G, d$full, model = "binomial",
                              covariates = d$covariates, variance = v),
      peer = function(idx) peer_glm_rao(d$case, d$covariates, d$G, idx)),
    "logistic, asymptotic is model" = list(
      fit = function(v) quiet(d$case, d$G, d$full, model = "binomial",
                              covariates = d$covariates, variance = "asymptotic"),
      peer = function(idx) peer_glm_rao(d$case, d$covariates, d$G, idx)),
    "gaussian, covariates" = list(
      fit = function(v) quiet(d$trait, d$G, d$full, covariates = d$covariates, variance = v),
      peer = function(idx) peer_lm_rao(d$trait, d$covariates, d$G, idx)),
    "gaussian, intercept only" = list(
      fit = function(v) quiet(d$trait, d$G, d$full, variance = v),
      peer = function(idx) peer_lm_rao(d$trait, d$covariates[, 0], d$G, idx)),
    "cox, covariates, ties" = list(
      fit = function(v) quiet(survival::Surv(d$time, d$status), d$G, d$full,
                              covariates = d$covariates, variance = v),
      peer = function(idx) peer_coxph_score(d$time, d$status, d$covariates, d$G, idx,
                                            ties = "efron")),
    "cox, covariates and strata" = list(
      fit = function(v) quiet(survival::Surv(d$time, d$status), d$G, d$full,
                              covariates = d$covariates, strata = d$centre, variance = v),
      peer = function(idx) peer_coxph_score(d$time, d$status, d$covariates, d$G, idx,
                                            strata = d$centre, ties = "efron")),
    "cox, strata only" = list(
      fit = function(v) quiet(survival::Surv(d$time, d$status), d$G, d$full,
                              strata = d$centre, variance = v),
      peer = function(idx) peer_coxph_score(d$time, d$status, NULL, d$G, idx,
                                            strata = d$centre, ties = "efron")),
    "cox, no covariates" = list(
      fit = function(v) quiet(survival::Surv(d$time, d$status), d$G, d$full, variance = v),
      peer = function(idx) peer_coxph_score(d$time, d$status, NULL, d$G, idx, ties = "efron")),
    "cox, covariates, Breslow ties" = list(
      fit = function(v) quiet(survival::Surv(d$time, d$status), d$G, d$full,
                              covariates = d$covariates, variance = v, ties = "breslow"),
      peer = function(idx) peer_coxph_score(d$time, d$status, d$covariates, d$G, idx))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- case$fit("model")
    expect_equal(fit$W, unname(vapply(d$full, case$peer, numeric(1))), tolerance = 1e-6,
                 label = name)
    expect_identical(fit$rank, unname(lengths(d$full)), label = name)
    expect_equal(fit$p_value, stats::pchisq(fit$W, fit$rank, lower.tail = FALSE),
                 label = name)
  }
})

test_that("without ties or covariates the Cox model-based W is the log-rank statistic", {
  d <- adjusted_fixture()
  time <- d$time + seq_along(d$time) * 1e-6
  group <- as.double(d$G[, 2] > 0)
  fit <- quiet(survival::Surv(time, d$status), cbind(g = group), list(1), variance = "model")
  logrank <- survival::survdiff(survival::Surv(time, d$status) ~ group)$chisq
  expect_equal(fit$W, logrank, tolerance = 1e-10)
})

test_that("every set, full rank or not, matches the plain-R efficient score statistic", {
  d <- adjusted_fixture()
  sets <- c(d$full, d$deficient)
  cox_x <- d$X[, -1]
  # The tied times take Efron's approximation, the default of quorvin() and coxph().
  beta <- unname(stats::coef(survival::coxph(survival::Surv(d$time, d$status) ~ cox_x,
                                             ties = "efron")))
  # coxph knows strata() as a special by its plain name only.
  strata <- survival::strata
  beta_strata <- unname(stats::coef(survival::coxph(
    survival::Surv(d$time, d$status) ~ cox_x + strata(d$centre), ties = "efron")))
  codes <- as.integer(factor(d$centre))
  cases <- expand.grid(variance = c("model", "empirical"),
                       model = c("gaussian", "binomial", "cox", "cox strata"),
                       stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    v <- cases$variance[r]
    label <- paste(cases$model[r], v)
    got <- switch(cases$model[r],
      gaussian = quiet(d$trait, d$G, sets, covariates = d$covariates, variance = v),
      binomial = quiet(d$case, d$G, sets, model = "binomial", covariates = d$covariates,
                       variance = v),
      cox = quiet(survival::Surv(d$time, d$status), d$G, sets, covariates = d$covariates,
                  variance = v),
      "cox strata" = quiet(survival::Surv(d$time, d$status), d$G, sets,
                           covariates = d$covariates, strata = d$centre, variance = v)
    )
    want <- switch(cases$model[r],
      gaussian = ref_adjusted_linear(d$trait, d$X, d$G, sets, "gaussian", v),
      binomial = ref_adjusted_linear(d$case, d$X, d$G, sets, "binomial", v),
      cox = ref_adjusted_cox(d$time, d$status, d$G, sets, cox_x, beta, variance = v,
                             ties = "efron"),
      "cox strata" = ref_adjusted_cox(d$time, d$status, d$G, sets, cox_x, beta_strata,
                                      codes, variance = v, ties = "efron")
    )
    if (cases$model[r] == "gaussian" && v == "empirical") {
      # The historical route, unchanged.
      want$W <- ref_stat(d$trait, G = d$G, X = d$X, sets = sets)$W
    }
    expect_equal(got$W, want$W, tolerance = 1e-6, label = label)
    expect_identical(got$rank, want$rank, label = label)
  }
  # The sets are split over threads, which changes nothing.
  surv <- survival::Surv(d$time, d$status)
  expect_identical(
    quiet(surv, d$G, sets, covariates = d$covariates, strata = d$centre, variance = "model",
          threads = 3)$W,
    quiet(surv, d$G, sets, covariates = d$covariates, strata = d$centre, variance = "model")$W
  )
})

test_that("the unadjusted binomial model-based variance is the asymptotic one, value for value", {
  d <- adjusted_fixture()
  sets <- c(d$full, d$deficient)
  asymptotic <- quiet(d$case, d$G, sets, model = "binomial", variance = "asymptotic")
  model <- quiet(d$case, d$G, sets, model = "binomial", variance = "model")
  expect_identical(model$W, asymptotic$W)
  expect_identical(model$rank, asymptotic$rank)
  expect_identical(attr(model, "variance"), "model")
})

test_that("missing covariates and strata drop their rows and the rest is the complete-case fit", {
  d <- adjusted_fixture()
  covariates <- d$covariates
  covariates$age[c(3, 9)] <- NA
  covariates$stage[20] <- NA
  centre <- d$centre
  centre[31] <- NA
  surv <- survival::Surv(d$time, d$status)
  cases <- list(
    binomial = list(
      got = function() quorvin(d$case, d$G, d$full, model = "binomial",
                               covariates = covariates, progress = FALSE),
      want = function(keep) quiet(d$case[keep], d$G[keep, ], d$full, model = "binomial",
                                  covariates = d$covariates[keep, ]),
      what = "outcome or covariates", rows = c(3, 9, 20)),
    cox = list(
      got = function() quorvin(surv, d$G, d$full, covariates = covariates, strata = centre,
                               progress = FALSE),
      want = function(keep) quiet(surv[keep], d$G[keep, ], d$full,
                                  covariates = d$covariates[keep, ], strata = d$centre[keep]),
      what = "outcome, status, covariates or strata", rows = c(3, 9, 20, 31))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_message(
      got <- suppressMessages(case$got(), classes = "quorvin_calibration"),
      paste0("^Dropped ", length(case$rows), " of 150 observations with a missing value in ",
             case$what, "\\.")
    )
    expect_equal(got$W, case$want(-case$rows)$W, label = name)
    expect_identical(attr(got, "n"), 150L - length(case$rows), label = name)
  }
})

test_that("covariates and strata are refused where they do not apply", {
  d <- adjusted_fixture()
  expect_error(quorvin(d$trait, d$G, d$full, strata = d$centre),
               "`strata` is used under model = \"cox\" only")
  expect_error(quorvin(survival::Surv(d$time, d$status), d$G, d$full, strata = d$centre[-1]),
               "`strata` has length 149 but `outcome` has 150 observations")
})

test_that("strata given as a list are crossed, and a wrong element is named", {
  d <- adjusted_fixture()
  surv <- survival::Surv(d$time, d$status)
  half <- rep(1:2, length.out = 150)
  crossed <- quiet(surv, d$G, d$full, strata = interaction(d$centre, half))
  expect_equal(quiet(surv, d$G, d$full, strata = list(d$centre, half = half))$W, crossed$W)
  expect_equal(quiet(surv, d$G, d$full, strata = data.frame(d$centre, half))$W, crossed$W)
  cases <- list(
    list(list(d$centre, half = 1:3), "element \"half\" has 3 values but `outcome` has 150"),
    list(list(d$centre, NULL), "each of its elements must be a vector or factor .* element 2 is NULL"),
    list(list(centre = as.list(d$centre)), "element \"centre\" is a list object"),
    list(list(d$centre, mean), "element 2 is a function object")
  )
  for (case in cases) {
    expect_error(quorvin(surv, d$G, d$full, strata = case[[1]]),
                 paste0("^`strata` is a list.*", case[[2]]))
  }
})

test_that("a formula for the null model gives the same tests as the matrix form", {
  d <- adjusted_fixture()
  df <- data.frame(d$covariates, case = d$case, trait = d$trait, time = d$time,
                   status = d$status, centre = d$centre)
  df$age[4] <- NA
  keep <- -4
  cox <- function(...) quiet(survival::Surv(d$time[keep], d$status[keep]), d$G[keep, ],
                             d$full, ...)
  cases <- list(
    "logistic" = list(
      formula = case ~ age + stage + pc1, model = "binomial",
      matrix = function() quiet(d$case[keep], d$G[keep, ], d$full, model = "binomial",
                                covariates = d$covariates[keep, ])),
    "logistic, transformed terms" = list(
      formula = factor(case) ~ log(age) + stage * pc1,
      matrix = function() quiet(d$case[keep], d$G[keep, ], d$full, model = "binomial",
                                covariates = stats::model.matrix(
                                  ~ log(age) + stage * pc1, d$covariates[keep, ])[, -1])),
    "gaussian, model variance" = list(
      formula = trait ~ age + stage, variance = "model",
      matrix = function() quiet(d$trait[keep], d$G[keep, ], d$full, variance = "model",
                                covariates = d$covariates[keep, c("age", "stage")])),
    "gaussian, no intercept" = list(
      formula = trait ~ pc1 - 1,
      matrix = function() quiet(d$trait, d$G, d$full, intercept = FALSE,
                                covariates = d$covariates$pc1)),
    "cox, strata" = list(
      formula = Surv(time, status) ~ age + stage + strata(centre),
      matrix = function() cox(covariates = d$covariates[keep, c("age", "stage")],
                              strata = d$centre[keep])),
    "cox, strata only" = list(
      formula = Surv(time, status) ~ strata(centre),
      matrix = function() quiet(survival::Surv(d$time, d$status), d$G, d$full,
                                strata = d$centre)),
    "cox, intercept only" = list(
      formula = Surv(time, status) ~ 1, variance = "model",
      matrix = function() quiet(survival::Surv(d$time, d$status), d$G, d$full,
                                variance = "model"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- list(case$formula, data = df, markers = d$G, sets = d$full,
                 variance = case$variance, model = case$model)
    got <- suppressMessages(do.call(quiet, args[!vapply(args, is.null, logical(1))]),
                            "message")
    expect_equal(got$W, case$matrix()$W, label = name)
  }
  positional <- suppressMessages(quiet(case ~ age + stage + pc1, d$G, d$full, data = df,
                                       model = "binomial"), "message")
  expect_equal(positional$W, quiet(d$case[keep], d$G[keep, ], d$full, model = "binomial",
                                   covariates = d$covariates[keep, ])$W)
  expect_error(quorvin(case ~ age, data = df, markers = d$G, sets = d$full,
                       covariates = d$covariates),
               "With a formula in `outcome`, give the covariates and strata in the formula")
  expect_error(quorvin(d$case, d$G, d$full, data = df),
               "`data` is used only with a formula in `outcome`")
  expect_error(quorvin(Surv(time, time + 1, status) ~ age, data = df, markers = d$G,
                       sets = d$full),
               "must be a right-censored Surv object")
})

test_that("a set whose rank reaches the independent rows gets NA p-values and one warning", {
  set.seed(3)
  n <- 30
  G <- matrix(rnorm(n * 40), n, dimnames = list(NULL, paste0("g", 1:40)))
  status <- c(rep(1, 8), rep(0, 22))
  # The latest time is censored, so all 8 event rows are independent.
  surv <- survival::Surv(c(rexp(n - 1), 10), status)
  covariate <- rnorm(n)
  sets <- list(small = 1:5, events = 1:8, wide = 1:40)
  # Rank limit: the events under Cox, n minus the design columns otherwise.
  cases <- list(
    "cox" = list(args = list(surv, G, sets), saturated = c("events", "wide"), limit = 8),
    "cox, covariate" = list(args = list(surv, G, sets, covariates = covariate),
                            saturated = c("events", "wide"), limit = 8),
    "gaussian" = list(args = list(rnorm(n), G, sets), saturated = "wide", limit = 29),
    "gaussian, model" = list(args = list(rnorm(n), G, sets, covariates = covariate,
                                         variance = "model"), saturated = "wide", limit = 28),
    "binomial, covariate" = list(args = list(rep(0:1, 15), G, sets, model = "binomial",
                                             covariates = covariate),
                                 saturated = "wide", limit = 28)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_warning(fit <- do.call(quiet, case$args),
                   paste0(length(case$saturated), " sets? reach.*", case$limit, "\\).*",
                          "p-values are NA: ", paste0("\"", case$saturated, "\"",
                                                     collapse = ", ")),
                   label = name)
    flagged <- fit$set %in% case$saturated
    expect_identical(attr(fit, "saturated"), case$saturated, label = name)
    expect_true(all(is.na(fit$p_value[flagged])), label = name)
    expect_true(all(!is.na(fit$p_value[!flagged])), label = name)
    expect_true(all(fit$rank[flagged] >= case$limit), label = name)
  }
  # Under Cox the empirical W of such a set is the number of events; the model-based one is not
  # saturated and keeps its p-value.
  fit <- suppressWarnings(quiet(surv, G, sets))
  expect_equal(fit$W[2], 8)
  expect_no_warning(model <- quiet(surv, G, sets, variance = "model"))
  expect_identical(attr(model, "saturated"), character(0))
  expect_true(all(!is.na(model$p_value)))
  # An event at the latest time has nobody else at risk: its row is zero.
  last <- survival::Surv(c(rexp(n - 1), 10), c(rep(1, 7), rep(0, 22), 1))
  expect_warning(fit <- quiet(last, G, sets), "2 sets reach .*events \\(7\\)")
  expect_equal(fit$W[2:3], c(7, 7))
})

# The replicate statistics of the resampling methods at a null fit, recomputed in plain R from
# the same draws of R's generator.
ref_adjusted_replicates <- function(case, d, B, seed) {
  # B is below chunk_size: one chunk of replicates.
  start_chunk_stream(seed)
  n <- length(d$case)
  cox_x <- d$X[, -1]
  out <- matrix(NA_real_, length(d$full), B)
  linear_u <- function(y, family, variance) {
    fit <- ref_adjusted_linear(y, d$X, d$G, d$full, family, variance)
    mu <- if (family == "gaussian") drop(d$X %*% qr.solve(d$X, y)) else
      stats::glm(y ~ d$X - 1, family = stats::binomial())$fitted.values
    w <- if (family == "gaussian") rep(1, n) else mu * (1 - mu)
    R <- d$G - d$X %*% solve(crossprod(d$X, w * d$X), crossprod(d$X, w * d$G))
    v <- if (family == "gaussian") rep(sum((y - mu)^2) / n, n) else w
    list(U = (y - mu) * R, V = function(idx) {
      R_S <- R[, idx, drop = FALSE]
      if (variance == "model") crossprod(R_S, v * R_S) else crossprod((y - mu) * R_S)
    })
  }
  quadratic <- function(s, V) {
    pinv <- ref_pinv(V, 1e-8)
    drop(t(s) %*% pinv$inverse %*% s)
  }
  if (case$method == "bootstrap") {
    mu <- stats::glm(d$case ~ d$X - 1, family = stats::binomial())$fitted.values
    for (b in seq_len(B)) {
      y <- as.double(stats::runif(n) < mu)
      out[, b] <- ref_adjusted_linear(y, d$X, d$G, d$full, "binomial", case$variance)$W
    }
  } else if (case$method == "freedman-lane") {
    fitted <- drop(d$X %*% qr.solve(d$X, d$trait))
    e <- d$trait - fitted
    for (b in seq_len(B)) {
      perm <- ref_permutation(n)
      if (case$variance == "empirical") stats::rnorm(n)
      y <- fitted + ref_permute(e, perm)
      out[, b] <- ref_adjusted_linear(y, d$X, d$G, d$full, "gaussian", case$variance)$W
    }
  } else if (case$method == "linear multipliers") {
    y <- if (case$family == "gaussian") d$trait else d$case
    pieces <- linear_u(y, case$family, case$variance)
    for (b in seq_len(B)) {
      z <- stats::rnorm(n)
      out[, b] <- vapply(d$full, function(idx) {
        quadratic(crossprod(pieces$U[, idx, drop = FALSE], z), pieces$V(idx))
      }, numeric(1))
    }
  } else if (case$method == "cox multipliers") {
    codes <- if (case$strata) as.integer(factor(d$centre)) else rep(1L, n)
    # coxph knows strata() as a special by its plain name only.
    strata <- survival::strata
    beta <- unname(stats::coef(survival::coxph(
      survival::Surv(d$time, d$status) ~ cox_x + strata(codes), ties = "efron")))
    eff <- ref_cox_efficient(d$time, d$status, d$G, cox_x, beta, codes, ties = "efron")
    for (b in seq_len(B)) {
      z <- stats::rnorm(nrow(eff$U))
      out[, b] <- vapply(d$full, function(idx) {
        V <- if (case$variance == "model") eff$V[idx, idx, drop = FALSE] else
          crossprod(eff$U[, idx, drop = FALSE])
        quadratic(crossprod(eff$U[, idx, drop = FALSE], z), V)
      }, numeric(1))
    }
  } else if (case$method == "cox permutation") {
    for (b in seq_len(B)) {
      perm <- ref_permutation(n)
      stats::rnorm(n)
      out[, b] <- ref_adjusted_cox(ref_permute(d$time, perm), ref_permute(d$status, perm),
                                   d$G, d$full, variance = case$variance, ties = "efron")$W
    }
  }
  out
}

test_that("resampling at a null fit repeats the plain-R draws and does not depend on threads", {
  d <- adjusted_fixture(n = 60)
  surv <- survival::Surv(d$time, d$status)
  cases <- list(
    list(method = "bootstrap", variance = "model",
         run = function(...) quiet(d$case, d$G, d$full, model = "binomial",
                                   covariates = d$covariates, resampling = "bootstrap", ...)),
    list(method = "bootstrap", variance = "empirical",
         run = function(...) quiet(d$case, d$G, d$full, model = "binomial",
                                   covariates = d$covariates, resampling = "bootstrap", ...)),
    list(method = "freedman-lane", variance = "model",
         run = function(...) quiet(d$trait, d$G, d$full, covariates = d$covariates,
                                   resampling = "permutation", ...)),
    list(method = "freedman-lane", variance = "empirical",
         run = function(...) quiet(d$trait, d$G, d$full, covariates = d$covariates,
                                   resampling = "permutation", ...)),
    list(method = "linear multipliers", family = "binomial", variance = "model",
         run = function(...) quiet(d$case, d$G, d$full, model = "binomial",
                                   covariates = d$covariates, resampling = "monte carlo", ...)),
    list(method = "linear multipliers", family = "gaussian", variance = "model",
         run = function(...) quiet(d$trait, d$G, d$full, covariates = d$covariates,
                                   resampling = "monte carlo", ...)),
    list(method = "cox multipliers", strata = TRUE, variance = "model",
         run = function(...) quiet(surv, d$G, d$full, covariates = d$covariates,
                                   strata = d$centre, resampling = "monte carlo", ...)),
    list(method = "cox multipliers", strata = FALSE, variance = "empirical",
         run = function(...) quiet(surv, d$G, d$full, covariates = d$covariates,
                                   resampling = "monte carlo", ...)),
    list(method = "cox permutation", variance = "model",
         run = function(...) quiet(surv, d$G, d$full, resampling = "permutation", ...))
  )
  for (case in cases) {
    label <- paste(case$method, case$family, case$variance)
    set.seed(42)
    fit <- case$run(variance = case$variance, replicates = 6)
    want <- ref_adjusted_replicates(case, d, 6, 42)
    expect_equal(unname(attr(fit, "replicates")), want, tolerance = 1e-6, label = label)
    set.seed(42)
    threaded <- case$run(variance = case$variance, replicates = 6, threads = 3)
    expect_identical(attr(threaded, "replicates"), attr(fit, "replicates"), label = label)
  }
})

test_that("resampling methods that are not valid for the analysis are refused", {
  d <- adjusted_fixture(n = 60)
  surv <- survival::Surv(d$time, d$status)
  cases <- list(
    list(args = list(d$case, d$G, d$full, model = "binomial", covariates = d$covariates,
                     resampling = "permutation"),
         message = "not exchangeable once `covariates` matter under model = \"binomial\""),
    list(args = list(surv, d$G, d$full, covariates = d$covariates,
                     resampling = "permutation"),
         message = "not exchangeable once `covariates` or `strata` matter under model = \"cox\""),
    list(args = list(surv, d$G, d$full, strata = d$centre, resampling = "permutation"),
         message = "use \"monte carlo\""),
    list(args = list(d$trait, d$G, d$full, covariates = d$covariates,
                     resampling = "bootstrap"),
         message = "is for model = \"binomial\" with covariates"),
    list(args = list(d$case, d$G, d$full, model = "binomial", resampling = "bootstrap"),
         message = "with model = \"binomial\" without covariates")
  )
  for (case in cases) {
    expect_error(do.call(quorvin, case$args), case$message, fixed = TRUE)
  }
})

test_that("resampling at a null fit gives the same chunks on two future workers as on one", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  d <- adjusted_fixture(n = 60)
  cases <- list(
    bootstrap = function() quiet(d$case, d$G, d$full, model = "binomial",
                                 covariates = d$covariates, resampling = "bootstrap",
                                 replicates = 30, parallel = TRUE, chunk_size = 12),
    "cox multipliers" = function() quiet(survival::Surv(d$time, d$status), d$G, d$full,
                                         covariates = d$covariates, strata = d$centre,
                                         resampling = "monte carlo", replicates = 30,
                                         parallel = TRUE, chunk_size = 12)
  )
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  sequential <- lapply(cases, function(run) {
    set.seed(9)
    run()
  })
  future::plan(future::multisession, workers = 2)
  for (name in names(cases)) {
    set.seed(9)
    two <- cases[[name]]()
    expect_identical(attr(two, "replicates"), attr(sequential[[name]], "replicates"),
                     label = name)
    expect_identical(dim(attr(two, "replicates")), c(3L, 30L), label = name)
  }
})

test_that("diagnostics at a null fit describe the pseudo-inverse of the set variance", {
  d <- adjusted_fixture()
  sets <- c(d$full, d$deficient)
  for (variance in c("model", "empirical")) {
    fit <- quiet(survival::Surv(d$time, d$status), d$G, sets, covariates = d$covariates,
                 variance = variance, diagnostics = TRUE)
    expect_identical(names(fit)[7:11], paste0("d", 0:4), label = variance)
    # A copied column leaves a zero eigenvalue that is not rebuilt; the rest is rounding.
    expect_true(all(as.matrix(fit[, paste0("d", 0:4)]) < 1e-8), label = variance)
  }
})

test_that("the null-fit routines refuse malformed pieces with an error, not a crash", {
  d <- adjusted_fixture(n = 30)
  n <- 30
  G <- d$G + 0
  linear <- list(X = matrix(1, n, 1), weights = rep(1, n), residuals = rnorm(n),
                 model_weights = rep(1, n), fitted = rep(0, n), coefficients = 0,
                 dispersion = 1)
  cox <- list(time = d$time, status = as.double(d$status), strata = integer(n),
              risk = rep(1, n), X = matrix(0, n, 0))
  observe <- function(kind = "linear", null = linear, variance = "model") {
    Quorvin:::quorvin_adjusted_observe(kind, G, list(1:2), null, variance, 1e-8, FALSE, 1L)
  }
  replicate <- function(resampling, kind = "linear", null = linear, variance = "model") {
    Quorvin:::quorvin_adjusted_replicates(kind, G, list(1:2), null, variance, resampling, 1e-8,
                                          2L, 1L)
  }
  cases <- list(
    list(quote(observe(kind = "poisson")),
         "kind must be \"plain\", \"linear\", \"cox\" or \"mixed\""),
    list(quote(observe(variance = "asymptotic")), "variance must be \"empirical\" or \"model\""),
    list(quote(observe(null = linear[-3])), "null has no element \"residuals\""),
    list(quote(observe(null = replace(linear, "weights", list(rep(1, 5))))),
         "null$weights has length 5 but markers have 30 rows"),
    list(quote(observe("cox", replace(cox, "strata", list(as.double(integer(n)))))),
         "Wrong R type for mapped 1D array"),
    list(quote(observe(null = 1)), "null must be a list"),
    list(quote(replicate("bootstrap", "cox", cox)),
         "resampling \"bootstrap\" has no method for kind \"cox\""),
    list(quote(replicate("permutation", variance = "empirical")),
         "residual permutations need variance \"model\""),
    list(quote(replicate("permutation", "cox", replace(cox, "X", list(matrix(1, n, 1))))),
         "Cox permutations need a null model without covariates or strata")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  expect_length(observe()$W, 1L)
})

test_that("covariates without a column leave the logistic and Cox analyses unadjusted", {
  d <- adjusted_fixture(n = 40)
  empty <- matrix(0, 40, 0)
  surv <- survival::Surv(d$time, d$status)
  expect_identical(quiet(d$case, d$G, d$full, model = "binomial", covariates = empty,
                         intercept = FALSE)$W,
                   quiet(d$case, d$G, d$full, model = "binomial")$W)
  expect_error(quiet(d$case, d$G, d$full, model = "binomial", covariates = empty,
                     intercept = FALSE, resampling = "bootstrap", replicates = 5),
               "is for model = \"binomial\" with covariates", fixed = TRUE)
  set.seed(3)
  permuted <- quiet(surv, d$G, d$full, covariates = empty, resampling = "permutation",
                    replicates = 5)
  set.seed(3)
  expect_identical(permuted$p_resampling,
                   quiet(surv, d$G, d$full, resampling = "permutation",
                         replicates = 5)$p_resampling)
})
