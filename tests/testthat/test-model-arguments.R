# The arguments of glm() and coxph() that quorvin() takes with their meanings: Cox `ties`
# (Efron by default), prior `weights`, `subset` and `na.action`, and the coxph() formula terms
# that it refuses. Checked against coxph()'s and glm()'s score tests and against plain-R
# references on data with many tied times.

quiet <- function(...) {
  suppressMessages(quorvin(..., progress = FALSE), classes = "quorvin_calibration")
}

# The same table and attributes, whatever the call (and tie method) that made them.
expect_same_fit <- function(object, expected, ...) {
  attr(object, "call") <- attr(expected, "call") <- NULL
  attr(object, "ties") <- attr(expected, "ties") <- NULL
  expect_identical(object, expected, ...)
}

tied_fixture <- function(n = 90, seed = 11) {
  set.seed(seed)
  covariates <- data.frame(age = round(rnorm(n, 50, 10)), pc1 = rnorm(n))
  G <- matrix(rbinom(n * 5, 2, 0.3), n, 5, dimnames = list(NULL, paste0("m", 1:5)))
  G[, 2] <- G[, 2] + (covariates$age > 55)
  G <- cbind(G, copy = G[, 1])
  list(
    covariates = covariates, X = as.matrix(covariates), G = G,
    # Eight distinct times for 90 observations: most events are tied, some in fours and more.
    time = sample(1:8, n, replace = TRUE),
    status = rbinom(n, 1, 0.7),
    centre = sample(c("north", "south"), n, replace = TRUE),
    weights = round(runif(n, 0.2, 3), 2),
    case = rbinom(n, 1, 0.4),
    trait = rnorm(n),
    full = list(one = 2, three = 1:3, five = 1:5),
    deficient = list(copy = c(1, 6, 2))
  )
}

test_that("Cox W under each tie method and prior weights equals coxph()'s score test", {
  d <- tied_fixture()
  surv <- survival::Surv(d$time, d$status)
  grid <- expand.grid(ties = c("efron", "breslow"), covariates = c(FALSE, TRUE),
                      strata = c(FALSE, TRUE), weighted = c(FALSE, TRUE),
                      stringsAsFactors = FALSE)
  for (r in seq_len(nrow(grid))) {
    case <- grid[r, ]
    label <- paste(names(case)[unlist(case[-1])], case$ties)
    fit <- quiet(surv, d$G, d$full, variance = "model", ties = case$ties,
                 covariates = if (case$covariates) d$covariates,
                 strata = if (case$strata) d$centre,
                 weights = if (case$weighted) d$weights)
    peer <- vapply(d$full, function(idx) {
      peer_coxph_score(d$time, d$status, if (case$covariates) d$covariates, d$G, idx,
                       strata = if (case$strata) d$centre, ties = case$ties,
                       weights = if (case$weighted) d$weights)
    }, numeric(1))
    expect_equal(fit$W, unname(peer), tolerance = 1e-9, label = label)
  }
})

test_that("Efron's score, model-based and empirical variances match a plain-R reference", {
  d <- tied_fixture()
  surv <- survival::Surv(d$time, d$status)
  sets <- c(d$full, d$deficient)
  codes <- as.integer(factor(d$centre))
  strata <- survival::strata
  cases <- list(
    "no covariates" = list(args = list(), X = matrix(0, nrow(d$G), 0), beta = numeric(0),
                           strata = rep(1L, nrow(d$G)), weights = rep(1, nrow(d$G))),
    "covariates, strata, weights" = list(
      args = list(covariates = d$covariates, strata = d$centre, weights = d$weights),
      X = d$X,
      beta = unname(stats::coef(survival::coxph(surv ~ d$X + strata(codes), ties = "efron",
                                                weights = d$weights))),
      strata = codes, weights = d$weights)
  )
  for (label in names(cases)) {
    case <- cases[[label]]
    for (variance in c("model", "empirical")) {
      fit <- do.call(quiet, c(list(surv, d$G, sets, variance = variance), case$args))
      want <- ref_adjusted_cox(d$time, d$status, d$G, sets, case$X, case$beta, case$strata,
                               variance = variance, ties = "efron", weights = case$weights)
      expect_equal(fit$W, want$W, tolerance = 1e-8, label = paste(label, variance))
      expect_identical(fit$rank, want$rank, label = paste(label, variance))
    }
  }
  # The reference differs from Breslow's on these data, so it tells the two apart.
  breslow <- ref_adjusted_cox(d$time, d$status, d$G, d$full, variance = "empirical")
  efron <- ref_adjusted_cox(d$time, d$status, d$G, d$full, variance = "empirical",
                            ties = "efron")
  expect_true(all(abs(breslow$W - efron$W) > 1e-3))
})

test_that("Efron is the default; without tied events it gives Breslow's values", {
  d <- tied_fixture()
  surv <- survival::Surv(d$time, d$status)
  for (variance in c("empirical", "model")) {
    expect_same_fit(quiet(surv, d$G, d$full, variance = variance),
                    quiet(surv, d$G, d$full, variance = variance, ties = "efron"))
    expect_false(isTRUE(all.equal(quiet(surv, d$G, d$full, variance = variance)$W,
                                  quiet(surv, d$G, d$full, variance = variance,
                                        ties = "breslow")$W)))
  }
  # Distinct event times (censored times may repeat): the plain route, whatever `ties`.
  untied <- survival::Surv(d$time + seq_along(d$time) / 1000 * d$status, d$status)
  for (variance in c("empirical", "model")) {
    efron <- quiet(untied, d$G, d$full, variance = variance, covariates = d$covariates)
    breslow <- quiet(untied, d$G, d$full, variance = variance, covariates = d$covariates,
                     ties = "breslow")
    expect_identical(efron$W, breslow$W)
  }
  expect_same_fit(quiet(untied, d$G, d$full), quiet(untied, d$G, d$full, ties = "breslow"))
})

test_that("Efron replicates repeat the plain-R draws: multipliers and permutations", {
  d <- tied_fixture(n = 50)
  surv <- survival::Surv(d$time, d$status)
  B <- 5
  set.seed(5)
  fit <- quiet(surv, d$G, d$full, weights = d$weights, resampling = "monte carlo",
               replicates = B)
  eff <- ref_cox_efficient(d$time, d$status, d$G, ties = "efron", weights = d$weights)
  start_chunk_stream(5)
  want <- sapply(seq_len(B), function(b) {
    z <- stats::rnorm(nrow(eff$U))
    vapply(d$full, function(idx) {
      s <- crossprod(eff$U[, idx, drop = FALSE], z)
      drop(t(s) %*% ref_pinv(crossprod(eff$U[, idx, drop = FALSE]), 1e-8)$inverse %*% s)
    }, numeric(1))
  })
  expect_equal(unname(attr(fit, "replicates")), unname(want), tolerance = 1e-8)

  set.seed(6)
  fit <- quiet(surv, d$G, d$full, resampling = "permutation", replicates = B)
  start_chunk_stream(6)
  want <- sapply(seq_len(B), function(b) {
    perm <- ref_permutation(length(d$time))
    stats::rnorm(length(d$time))
    ref_adjusted_cox(ref_permute(d$time, perm), ref_permute(d$status, perm), d$G, d$full,
                     variance = "empirical", ties = "efron")$W
  })
  expect_equal(unname(attr(fit, "replicates")), unname(want), tolerance = 1e-8)
})

test_that("prior weights of the linear and logistic models match lm() and glm()", {
  d <- tied_fixture()
  # Whole weights, for which glm()'s binomial fit takes them without a warning.
  w <- ceiling(d$weights)
  rao_glm <- function(idx) {
    data <- data.frame(d$covariates, y = d$case)
    null <- stats::glm(y ~ ., data = data, family = stats::binomial(), weights = w)
    full <- stats::glm(y ~ ., data = cbind(data, d$G[, idx, drop = FALSE]),
                       family = stats::binomial(), weights = w)
    stats::anova(null, full, test = "Rao")$Rao[2]
  }
  rao_lm <- function(idx) {
    data <- data.frame(d$covariates, y = d$trait)
    rss0 <- sum(w * stats::lm(y ~ ., data = data, weights = w)$residuals^2)
    rss1 <- sum(w * stats::lm(y ~ ., data = cbind(data, d$G[, idx, drop = FALSE]),
                              weights = w)$residuals^2)
    length(w) * (rss0 - rss1) / rss0
  }
  # glm()'s Rao test sees the null fit's convergence (to 1e-8 in the deviance) differently.
  binomial <- quiet(d$case, d$G, d$full, model = "binomial", covariates = d$covariates,
                    weights = w)
  expect_equal(binomial$W, unname(vapply(d$full, rao_glm, numeric(1))), tolerance = 1e-4)
  gaussian <- quiet(d$trait, d$G, d$full, covariates = d$covariates, weights = w,
                    variance = "model")
  expect_equal(gaussian$W, unname(vapply(d$full, rao_lm, numeric(1))), tolerance = 1e-9)

  # From the definitions at the same null fit: the score of w e g~ with the model-based
  # variance g~' diag(working) g~ or the sandwich of the weighted contributions.
  X <- cbind(1, d$X)
  score_test <- function(y, mu, working, variance, dispersion = 1) {
    R <- d$G - X %*% solve(crossprod(X, working * X), crossprod(X, working * d$G))
    u <- w * (y - mu)
    v <- if (variance == "model") working * dispersion else u^2
    vapply(d$full, function(idx) {
      s <- crossprod(R[, idx, drop = FALSE], u)
      drop(t(s) %*% solve(crossprod(R[, idx, drop = FALSE], v * R[, idx, drop = FALSE])) %*% s)
    }, numeric(1))
  }
  mu <- stats::glm(d$case ~ d$X, family = stats::binomial(), weights = w)$fitted.values
  mu_linear <- stats::lm(d$trait ~ d$X, weights = w)$fitted.values
  for (variance in c("model", "empirical")) {
    fit <- quiet(d$case, d$G, d$full, model = "binomial", covariates = d$covariates,
                 weights = w, variance = variance)
    expect_equal(fit$W, unname(score_test(d$case, mu, w * mu * (1 - mu), variance)),
                 tolerance = 1e-8, label = paste("binomial", variance))
    fit <- quiet(d$trait, d$G, d$full, covariates = d$covariates, weights = w,
                 variance = variance)
    dispersion <- sum(w * (d$trait - mu_linear)^2) / length(w)
    expect_equal(fit$W, unname(score_test(d$trait, mu_linear, w, variance, dispersion)),
                 tolerance = 1e-8, label = paste("gaussian", variance))
  }
})

test_that("weights of 1 change nothing, weights of 0 drop rows, and bad weights are refused", {
  d <- tied_fixture()
  surv <- survival::Surv(d$time, d$status)
  calls <- list(
    cox = function(...) quiet(surv, d$G, d$full, ...),
    # Fractional weights under the model-based variance warn, as glm() does.
    binomial = function(...) {
      withCallingHandlers(quiet(d$case, d$G, d$full, model = "binomial", ...),
                          warning = function(w) {
                            if (grepl("Non-integer `weights`", conditionMessage(w))) {
                              invokeRestart("muffleWarning")
                            }
                          })
    },
    gaussian = function(...) quiet(d$trait, d$G, d$full, ...)
  )
  keep <- d$weights > 1
  for (model in names(calls)) {
    run <- calls[[model]]
    plain <- run()
    expect_same_fit(run(weights = rep(1, nrow(d$G))), plain, label = model)
    zero <- run(weights = ifelse(keep, d$weights, 0))
    on_rows <- run(weights = d$weights, subset = keep)
    expect_equal(zero$W, on_rows$W, tolerance = 1e-12, label = model)
    expect_identical(attr(zero, "n"), sum(keep), label = model)
  }
  bad <- list(
    list(-d$weights, "`weights` must not be negative"),
    list(d$weights[-1], "`weights` has length 89 but `outcome` has 90"),
    list(replace(d$weights, 3, Inf), "`weights` holds infinite values"),
    list(as.character(d$weights), "`weights` must be a numeric vector"),
    list(factor(d$weights), "`weights` must be a numeric vector")
  )
  for (case in bad) {
    expect_error(calls$cox(weights = case[[1]]), case[[2]], fixed = TRUE)
  }
  expect_message(calls$cox(weights = replace(d$weights, 1:2, NA)),
                 "Dropped 2 of 90 observations with a missing value in outcome, status or weights")
  refused <- list(
    list(calls$cox, list(resampling = "permutation"), "not available with `weights`"),
    list(calls$gaussian, list(resampling = "permutation"), "not available with `weights`"),
    list(function(...) calls$binomial(covariates = d$covariates, ...),
         list(resampling = "bootstrap"), "not available with `weights`"),
    list(calls$cox, list(spa = TRUE, resampling = "none"),
         "`spa` = TRUE is not available with `weights`")
  )
  for (case in refused) {
    expect_error(do.call(case[[1]], c(list(weights = d$weights), case[[2]])), case[[3]],
                 fixed = TRUE)
  }
})

test_that("`subset` takes the rows as glm() does, in and out of a formula", {
  d <- tied_fixture()
  surv <- survival::Surv(d$time, d$status)
  keep <- d$covariates$age > 45
  want <- quiet(surv[keep], d$G[keep, ], d$full, covariates = d$covariates[keep, ])
  forms <- list(logical = keep, "logical with NA" = replace(keep, which(!keep)[1], NA),
                positive = which(keep), negative = -which(!keep))
  for (label in names(forms)) {
    fit <- quiet(surv, d$G, d$full, covariates = d$covariates, subset = forms[[label]])
    expect_equal(fit$W, want$W, tolerance = 1e-12, label = label)
    expect_identical(attr(fit, "n"), sum(keep), label = label)
    expect_identical(attr(fit, "dropped"), 0L, label = label)
  }
  study <- data.frame(d$covariates, time = d$time, status = d$status, w = d$weights)
  formula_fit <- quiet(survival::Surv(time, status) ~ age + pc1, data = study,
                       markers = d$G, sets = d$full, subset = age > 45)
  expect_equal(formula_fit$W, want$W, tolerance = 1e-12)
  weighted <- quiet(survival::Surv(time, status) ~ age + pc1, data = study, markers = d$G,
                    sets = d$full, weights = w, subset = age > 45)
  expect_equal(weighted$W,
               quiet(surv, d$G, d$full, covariates = d$covariates, weights = d$weights,
                     subset = keep)$W, tolerance = 1e-12)
  # Missing values count among the observations of the subset only.
  gappy <- d$covariates
  gappy$pc1[1:3] <- NA
  expect_message(quiet(surv, d$G, d$full, covariates = gappy, subset = 3:90),
                 "Dropped 1 of 88 observations")
  errors <- list(
    list(keep[-1], "`subset` is a logical vector of length 89"),
    list(c(1, -2), "mixes positive and negative"),
    list(c(1, 1, 2), "`subset` repeats row numbers"),
    list(c(1, 200), "row numbers above 90"),
    list(1.5, "not whole row numbers"),
    list("a", "`subset` must be a logical vector or row numbers"),
    list(1, "leave 1 observation")
  )
  for (case in errors) {
    expect_error(quiet(surv, d$G, d$full, subset = case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("`na.action` omits, excludes or fails as in model.frame()", {
  d <- tied_fixture()
  trait <- replace(d$trait, 1:4, NA)
  expect_message(quiet(trait, d$G, d$full), "Dropped 4 of 90")
  omitted <- suppressMessages(quiet(trait, d$G, d$full))
  for (action in list(stats::na.omit, "na.omit", stats::na.exclude, "na.exclude")) {
    expect_identical(suppressMessages(quiet(trait, d$G, d$full, na.action = action))$W,
                     omitted$W)
  }
  expect_error(quiet(trait, d$G, d$full, na.action = stats::na.fail),
               "4 of 90 observations have a missing value in outcome, and `na.action` is na.fail",
               fixed = TRUE)
  expect_identical(quiet(d$trait, d$G, d$full, na.action = "na.fail")$W,
                   quiet(d$trait, d$G, d$full)$W)
  withr_option <- options(na.action = "na.fail")
  on.exit(options(withr_option), add = TRUE)
  expect_error(quiet(trait, d$G, d$full), "`na.action` is na.fail", fixed = TRUE)
  options(withr_option)
  expect_error(quiet(trait, d$G, d$full, na.action = stats::na.pass),
               "`na.action` = na.pass is not available", fixed = TRUE)
  expect_error(quiet(trait, d$G, d$full, na.action = mean), "`na.action` must be na.omit",
               fixed = TRUE)
})

test_that("coxph() terms without a covariate meaning are refused by name", {
  d <- tied_fixture()
  study <- data.frame(d$covariates, time = d$time, status = d$status, centre = d$centre,
                      id = rep(1:45, 2))
  run <- function(formula) {
    quiet(formula, data = study, markers = d$G, sets = d$full)
  }
  refused <- list(
    list(survival::Surv(time, status) ~ age + cluster(id), "has a cluster() term"),
    list(survival::Surv(time, status) ~ age + survival::cluster(id), "has a cluster() term"),
    list(survival::Surv(time, status) ~ tt(age), "has a tt() term"),
    list(survival::Surv(time, status) ~ age + frailty(id), "has a frailty() term"),
    list(survival::Surv(time, status) ~ frailty.gamma(id), "has a frailty() term"),
    list(survival::Surv(time, status) ~ ridge(age, pc1), "has a ridge() term")
  )
  for (case in refused) {
    expect_error(run(case[[1]]), case[[2]], fixed = TRUE)
  }
  # survival::strata() is read as strata(), as coxph() reads it.
  expect_identical(run(survival::Surv(time, status) ~ age + survival::strata(centre))$W,
                   run(survival::Surv(time, status) ~ age + strata(centre))$W)
})

test_that("`ties` is checked and used under Cox only", {
  d <- tied_fixture()
  expect_error(quiet(survival::Surv(d$time, d$status), d$G, d$full, ties = "exact"),
               "`ties` must be one of", fixed = TRUE)
  expect_warning(quiet(d$trait, d$G, d$full, ties = "breslow"),
                 "`ties` is used only with model = \"cox\"", fixed = TRUE)
})
