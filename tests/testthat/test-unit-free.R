# quorvin()'s rank rule: a column is aliased when its variance left after the null model is at
# most tolerance times its variance before, and the rank is decided on the set's correlation
# scale, so that W and rank move with neither the units of the columns nor rounding noise;
# values whose squares would overflow or underflow are brought into range. quorvinRcpp keeps
# its cut-off relative to the largest eigenvalue.

unit_free_fixture <- function(n = 160, seed = 11) {
  set.seed(seed)
  covariates <- cbind(age = rnorm(n, 50, 10), pc1 = rnorm(n))
  free <- matrix(rbinom(n * 3, 2, 0.3) + rnorm(n * 3, sd = 0.1), n, 3)
  # Two markers in the span of the covariates (one with the intercept), then free ones.
  G <- cbind(span1 = covariates[, "pc1"], span2 = 2 * covariates[, "age"] - 3 + covariates[, 2],
             free1 = free[, 1], free2 = free[, 2], free3 = free[, 3])
  eta <- -0.2 + 0.02 * (covariates[, "age"] - 50) + 0.4 * G[, "free1"]
  list(
    covariates = covariates, G = G, trait = eta + rnorm(n), case = rbinom(n, 1, plogis(eta)),
    time = round(rexp(n, exp(eta)), 2) + 0.01, status = rbinom(n, 1, 0.8),
    sets = list(inside = 1:2, partly = c(1, 3, 2), outside = 3:5)
  )
}

# Whether a set of m columns over n rows takes the n x n dual (observed) or the pairwise row
# products (permutation replicates), as the native route log reports it for a probe.
takes_dual <- function(n, m) {
  probe <- list(outcome = stats::rnorm(n), markers = matrix(stats::rnorm(n * m), n, m),
                sets = list(seq_len(m)), model = "gaussian", variance = "empirical")
  observed_routes(probe)$routes$solve == "dual"
}
takes_pairs <- function(n, m) {
  probe <- list(outcome = stats::rnorm(n), markers = matrix(stats::rnorm(n * m), n, m),
                sets = list(seq_len(m)), model = "gaussian", variance = "empirical")
  replicate_routes(probe, "permutation", 1L)$routes$route == "pairs"
}

# The Cox peers here take Breslow's ties, and the fixture's times are tied.
quiet_free <- function(...) {
  args <- list(...)
  if (identical(args$model, "cox") && is.null(args$ties)) {
    args$ties <- "breslow"
  }
  suppressMessages(do.call(quorvin, c(args, progress = FALSE)),
                   classes = "quorvin_calibration")
}

# quorvin() where the test expects sets with nothing left: the warning names them.
quiet_empty <- function(...) {
  out <- NULL
  expect_warning(out <- quiet_free(...), "nothing left to test")
  out
}

# The rule from its definition: the diagonal of V against `before`, then s' C+ s on the
# correlation matrix of the kept columns.
ref_unit_free <- function(V, s, before, tolerance = sqrt(.Machine$double.eps)) {
  kept <- diag(V) > tolerance * before & diag(V) > 0
  if (!any(kept)) {
    return(c(W = 0, rank = 0))
  }
  d <- 1 / sqrt(diag(V)[kept])
  C <- V[kept, kept, drop = FALSE] * outer(d, d)
  pinv <- ref_pinv(C, tolerance)
  t <- d * s[kept]
  c(W = drop(t(t) %*% pinv$inverse %*% t), rank = pinv$rank)
}

test_that("sets inside, partly inside and outside the covariate span match glm, lm and coxph", {
  d <- unit_free_fixture()
  peers <- list(
    gaussian = function(idx) peer_lm_rao(d$trait, d$covariates, d$G, idx),
    binomial = function(idx) peer_glm_rao(d$case, d$covariates, d$G, idx),
    cox = function(idx) peer_coxph_score(d$time, d$status, d$covariates, d$G, idx)
  )
  outcomes <- list(gaussian = d$trait, binomial = d$case,
                   cox = survival::Surv(d$time, d$status))
  for (model in names(peers)) {
    for (variance in c("model", "empirical")) {
      label <- paste(model, variance)
      fit <- quiet_empty(outcomes[[model]], d$G, d$sets, model = model,
                         covariates = d$covariates, variance = variance)
      # Nothing is left of the set inside the span: no degree of freedom, as the peers say.
      expect_identical(fit$rank[1], 0L, label = label)
      expect_identical(fit$W[1], 0, label = label)
      expect_true(is.na(fit$p_value[1]), label = label)
      expect_identical(attr(fit, "notes"), c(inside = "explained by the covariates"),
                       label = label)
      checked <- quiet_empty(outcomes[[model]], d$G, d$sets[1], model = model,
                             covariates = d$covariates, variance = variance, diagnostics = TRUE)
      expect_identical(unlist(checked[1, paste0("d", 0:4)], use.names = FALSE), rep(0, 5),
                       label = label)
      # The set partly inside is its free column alone.
      alone <- quiet_free(outcomes[[model]], d$G, list(free1 = 3), model = model,
                          covariates = d$covariates, variance = variance)
      expect_identical(fit$rank[2], 1L, label = label)
      expect_equal(fit$W[2], alone$W, tolerance = 1e-10, label = label)
      expect_identical(fit$rank[3], 3L, label = label)
      if (variance == "model") {
        expect_equal(fit$W[2], peers[[model]](3), tolerance = 1e-6, label = label)
        expect_equal(fit$W[3], peers[[model]](3:5), tolerance = 1e-6, label = label)
      }
    }
  }
})

test_that("the empirical variance of the free columns follows its plain-R definition", {
  d <- unit_free_fixture()
  X <- cbind(1, d$covariates)
  ref <- ref_adjusted_linear(d$trait, X, d$G, list(3, 3:5), "gaussian", "empirical")
  fit <- quiet_empty(d$trait, d$G, d$sets, covariates = d$covariates)
  expect_equal(fit$W[2:3], ref$W, tolerance = 1e-10)
  expect_identical(fit$rank[2:3], ref$rank)
  eff <- ref_cox_efficient(d$time, d$status, d$G[, 3:5], X[, -1],
                           survival::coxph(survival::Surv(d$time, d$status) ~ d$covariates,
                                           ties = "breslow")$coefficients)
  cox <- quiet_empty(survival::Surv(d$time, d$status), d$G, d$sets, covariates = d$covariates,
                     model = "cox")
  expect_equal(cox$W[3], unname(ref_unit_free(crossprod(eff$U), eff$score, rep(0, 3))["W"]),
               tolerance = 1e-8)
})

test_that("a positive factor on any column, from 1e-6 to 1e6, changes neither W nor rank", {
  d <- unit_free_fixture()
  factors <- 10^c(-6, -3, 0, 4, 6)
  outcomes <- list(gaussian = d$trait, binomial = d$case,
                   cox = survival::Surv(d$time, d$status))
  peers <- list(
    gaussian = function(G) peer_lm_rao(d$trait, d$covariates, G, 3:5),
    binomial = function(G) peer_glm_rao(d$case, d$covariates, G, 3:5),
    cox = function(G) peer_coxph_score(d$time, d$status, d$covariates, G, 3:5)
  )
  for (model in names(outcomes)) {
    for (variance in c("model", "empirical")) {
      run <- function(G, covariates = d$covariates) {
        quiet_free(outcomes[[model]], G, list(outside = 3:5), model = model,
                   covariates = covariates, variance = variance)
      }
      plain <- run(d$G)
      for (k in seq_along(factors)) {
        # Every column of the set on its own scale: 1e-6 beside 1e6 at the extremes.
        G <- d$G
        G[, 3:5] <- sweep(G[, 3:5], 2, factors[c(k, length(factors) + 1 - k, 3)], `*`)
        label <- paste(model, variance, "factor", factors[k])
        scaled <- run(G)
        expect_identical(scaled$rank, 3L, label = label)
        expect_equal(scaled$W, plain$W, tolerance = 1e-9, label = label)
        if (variance == "model") {
          expect_equal(scaled$W, peers[[model]](G), tolerance = 1e-6, label = label)
        }
        # And the covariates on scales of their own.
        expect_equal(run(d$G, sweep(d$covariates, 2, factors[c(k, 6 - k)], `*`))$W, plain$W,
                     tolerance = 1e-8, label = label)
      }
    }
  }
})

test_that("quorvinRcpp keeps its cut-off relative to the largest eigenvalue", {
  # Two free columns whose scales differ by 1e4: the relative cut-off drops the smaller one
  # (its eigenvalue is 1e-8 of the larger), quorvin() keeps both.
  d <- unit_free_fixture()
  G <- d$G[, 3:4]
  G[, 2] <- G[, 2] * 1e4
  X <- cbind(1, d$covariates)
  single <- .Call("quorvinRcpp", d$trait, rep(1, length(d$trait)), G, X, list(1:2), FALSE,
                  "gaussian", "empirical", "none", FALSE, sqrt(.Machine$double.eps),
                  PACKAGE = "Quorvin")
  fit <- quiet_free(d$trait, G, list(1:2), covariates = d$covariates)
  expect_identical(single$rank, 1L)
  expect_identical(fit$rank, 2L)
  ref <- ref_adjusted_linear(d$trait, X, d$G, list(3:4), "gaussian", "empirical")
  expect_equal(fit$W, ref$W, tolerance = 1e-9)
  # With a set in the span the relative cut-off keeps the rank of its rounding noise.
  noise <- .Call("quorvinRcpp", d$trait, rep(1, length(d$trait)), d$G, X, list(1L), FALSE,
                 "gaussian", "empirical", "none", FALSE, sqrt(.Machine$double.eps),
                 PACKAGE = "Quorvin")
  expect_identical(noise$rank, 1L)
})

test_that("Cox strata without a risk set of two give rank 0; pairs match coxph", {
  d <- unit_free_fixture()
  n <- length(d$time)
  surv <- survival::Surv(d$time, d$status)
  for (variance in c("model", "empirical")) {
    single <- quiet_empty(surv, d$G, d$sets, strata = seq_len(n), variance = variance)
    expect_identical(single$rank, c(0L, 0L, 0L), label = variance)
    expect_identical(single$W, c(0, 0, 0), label = variance)
    expect_true(all(is.na(single$p_value)), label = variance)
    expect_identical(unname(attr(single, "notes")), rep("no risk set with two subjects", 3),
                     label = variance)
  }
  # A marker constant within each stratum has no information either.
  centre <- rep(1:4, length.out = n)
  within <- quiet_empty(surv, cbind(G = centre, d$G[, 3]), list(centre = 1, both = 1:2),
                        strata = centre)
  expect_identical(within$rank, c(0L, 1L))
  expect_identical(attr(within, "notes"),
                   c(centre = "its columns are constant within every risk set"))
  pairs <- rep(seq_len(n / 2), each = 2)
  fit <- quiet_free(surv, d$G, list(3:5, 3), strata = pairs, variance = "model")
  expect_equal(fit$W, c(peer_coxph_score(d$time, d$status, NULL, d$G, 3:5, strata = pairs),
                        peer_coxph_score(d$time, d$status, NULL, d$G, 3, strata = pairs)),
               tolerance = 1e-6)
  expect_identical(fit$rank, c(3L, 1L))
})

test_that("constant columns have nothing left once centred", {
  d <- unit_free_fixture()
  G <- cbind(d$G[, 3:4], constant = 7, zero = 0)
  sets <- list(constant = 3:4, mixed = c(1, 3))
  cases <- list(gaussian = list(y = d$trait, variance = "empirical"),
                binomial = list(y = d$case, variance = "model"),
                cox = list(y = survival::Surv(d$time, d$status), variance = "empirical"))
  for (model in names(cases)) {
    # Constant columns are left out before any statistic is formed, with a message that
    # names them.
    expect_message(
      fit <- quiet_free(cases[[model]]$y, G, sets, model = model,
                        variance = cases[[model]]$variance),
      class = "quorvin_uninformative"
    )
    alone <- quiet_free(cases[[model]]$y, G, list(1), model = model,
                        variance = cases[[model]]$variance)
    expect_identical(fit$rank, c(0L, 1L), label = model)
    expect_identical(fit$W[1], 0, label = model)
    expect_equal(fit$W[2], alone$W, tolerance = 1e-12, label = model)
    expect_match(attr(fit, "notes")[["constant"]], "2 constant", label = model)
  }
})

test_that("every observed route applies the rule: cached, union and dual", {
  layout <- native_layout()
  # Sets that overlap enough for the variance of all used columns, a wide set over a few
  # directions (wide enough for the n x n dual), each with a covariate copy and a rescaled
  # column; computed together and one at a time, and against the rule's definition.
  n <- 120L
  u <- as.integer(layout$union_tile + 10)
  m <- 40L
  expect_gte(u, layout$union_min)
  expect_false(takes_dual(n, m))
  wide <- 2L * n
  expect_true(takes_dual(n, wide))
  set.seed(41)
  z <- rnorm(n)
  y <- rnorm(n)
  base <- matrix(rnorm(n * 4), n, 4)
  G <- cbind(matrix(rnorm(n * u), n, u), z, base %*% matrix(rnorm(4 * wide), 4, wide))
  G[, 2] <- G[, 2] * 1e5
  G[, u + 3] <- G[, u + 3] * 1e-5
  copy <- u + 1L
  K <- ceiling(layout$union_share * u * (u + 1) / 2 / (m * (m + 1) / 2)) + 2
  sets <- c(lapply(seq_len(K), function(k) c(copy, sort(sample.int(u, m)))),
            list(c(copy, 2L), u + 1L + seq_len(wide), c(copy, u + 1L + seq_len(wide))))
  X <- cbind(1, z)
  R <- G - X %*% qr.solve(X, G)
  e <- y - drop(X %*% qr.solve(X, y))
  reference <- function(idx) {
    U <- e * R[, idx, drop = FALSE]
    ref_unit_free(crossprod(U), colSums(U), mean(e^2) * colSums(G[, idx, drop = FALSE]^2))
  }
  for (variance in c("empirical", "model")) {
    fit <- quiet_free(y, G, sets, covariates = cbind(z = z), variance = variance)
    one <- vapply(c(1, K + 1, K + 3), function(k) {
      quiet_free(y, G, sets[k], covariates = cbind(z = z), variance = variance)$W
    }, numeric(1))
    expect_equal(fit$W[c(1, K + 1, K + 3)], one, tolerance = 1e-10, label = variance)
    # The copy of the covariate adds nothing; the wide set has the rank of its directions.
    expect_identical(fit$rank[K + 1], 1L, label = variance)
    expect_identical(fit$rank[K + 2:3], c(4L, 4L), label = variance)
    expect_equal(fit$W[K + 3], fit$W[K + 2], tolerance = 1e-8, label = variance)
    expect_identical(fit$rank[seq_len(K)], rep(as.integer(m), K), label = variance)
    # Diagnostics are those of the correlation matrix, and asking for them moves no W.
    checked <- quiet_free(y, G, sets[c(1, K + 1, K + 2)], covariates = cbind(z = z),
                          variance = variance, diagnostics = TRUE)
    expect_equal(checked$W, fit$W[c(1, K + 1, K + 2)], tolerance = 1e-12, label = variance)
    expect_lt(max(abs(as.matrix(checked[, paste0("d", 1:4)]))), 1e-8)
    if (variance == "empirical") {
      for (k in c(1, K + 1, K + 3)) {
        expect_equal(fit$W[k], unname(reference(sets[[k]])["W"]), tolerance = 1e-8,
                     label = paste("set", k))
      }
    } else {
      expect_equal(fit$W[K + 2], peer_lm_rao(y, cbind(z = z), base, 1:4), tolerance = 1e-8)
    }
  }
  # Without covariates (the plain route), the same set with a constant column in place of the
  # copy.
  G[, copy] <- 3
  expect_message(plain <- quiet_free(y, G, sets[c(K + 1, K + 3)]),
                 class = "quorvin_uninformative")
  expect_identical(plain$rank, c(1L, 4L))
  expect_match(attr(plain, "notes"), "1 constant", fixed = TRUE)
})

test_that("sets beyond the column cache, by groups or each on its own, give the cached bits", {
  layout <- native_layout()
  n <- 20000L
  p <- as.integer(ceiling(layout$score_cache_bytes / (8 * n))) + 10L
  set.seed(43)
  G <- matrix(rbinom(n * p, 2, 0.3), n, p)
  G[, 2] <- G[, 2] * 100000L
  G[, 3] <- 0L
  # Overlapping windows (made once per group) and scattered sets (each makes its own).
  windows <- lapply(seq(1L, p - 11L, by = 4L), function(j) j + 0:11)
  scattered <- lapply(1:4, function(k) c(3L, 2L, sort(3L + sample.int(p - 3L, 7))))
  sets <- c(windows, scattered, list(c(3L, 3L)))
  expect_gt(8 * n * length(unique(unlist(sets))), layout$score_cache_bytes)
  y <- rnorm(n)
  run <- function(sets) {
    quorvin_observe(y, rep(1, n), G, matrix(0, 0, 0), sets, "gaussian", "empirical",
                    sqrt(.Machine$double.eps), FALSE, 2L, unit_free = TRUE)
  }
  grouped <- run(sets)
  picked <- c(1L, length(windows) + 1:4, length(sets))
  alone <- run(sets[picked])
  expect_identical(grouped$W[picked], alone$W)
  expect_identical(grouped$rank[picked], alone$rank)
  # The zero column adds nothing, the one a hundred thousand times larger keeps its rank.
  expect_identical(grouped$rank[length(windows) + 1:4], rep(8L, 4))
  expect_identical(grouped$rank[1], 11L)
  expect_identical(grouped$note[length(sets)],
                   "nothing left once the null model is accounted for")
})

test_that("every replicate route applies the rule", {
  d <- unit_free_fixture(n = 100)
  G <- d$G
  scaled <- G
  scaled[, 3] <- scaled[, 3] * 1e6
  scaled[, 5] <- scaled[, 5] * 1e-6
  cases <- list(
    list(y = d$trait, model = "gaussian", variance = "empirical", resampling = "permutation"),
    list(y = d$trait, model = "gaussian", variance = "empirical", resampling = "monte carlo"),
    list(y = d$case, model = "binomial", variance = "model", resampling = "permutation"),
    list(y = d$case, model = "binomial", variance = "empirical", resampling = "permutation"),
    list(y = survival::Surv(d$time, d$status), model = "cox", variance = "empirical",
         resampling = "permutation"),
    list(y = survival::Surv(d$time, d$status), model = "cox", variance = "model",
         resampling = "permutation"),
    list(y = d$trait, model = "gaussian", variance = "model", resampling = "permutation",
         covariates = d$covariates),
    list(y = d$trait, model = "gaussian", variance = "model", resampling = "monte carlo",
         covariates = d$covariates),
    list(y = d$case, model = "binomial", variance = "model", resampling = "bootstrap",
         covariates = d$covariates),
    list(y = d$case, model = "binomial", variance = "empirical", resampling = "bootstrap",
         covariates = d$covariates),
    list(y = survival::Surv(d$time, d$status), model = "cox", variance = "model",
         resampling = "monte carlo", covariates = d$covariates)
  )
  sets <- list(outside = 3:5, pair = 3:4)
  for (case in cases) {
    label <- paste(case$model, case$variance, case$resampling, !is.null(case$covariates))
    run <- function(G, sets) {
      set.seed(3)
      fit <- quiet_free(case$y, G, sets, model = case$model, variance = case$variance,
                        covariates = case$covariates, resampling = case$resampling,
                        replicates = 20)
      attr(fit, "replicates")
    }
    plain <- run(G, sets)
    expect_equal(run(scaled, sets), plain, tolerance = 1e-8, label = label)
    if (!is.null(case$covariates)) {
      # A set inside the span has nothing left in any replicate.
      set.seed(3)
      fit <- quiet_empty(case$y, G, list(inside = 1:2, outside = 3:5), model = case$model,
                         variance = case$variance, covariates = case$covariates,
                         resampling = case$resampling, replicates = 20)
      expect_identical(unname(attr(fit, "replicates")[1, ]), rep(0, 20), label = label)
    }
  }
})

test_that("the permutation replicates of wide and narrow sets take the rule on both routes", {
  # Under the empirical variance a narrow set's replicate variances come from the pairwise
  # products of its rows, a wide one's from its own V per replicate (read from the layout).
  n <- 60L
  narrow <- 3L
  wide <- 2L * n
  expect_true(takes_pairs(n, narrow))
  expect_false(takes_pairs(n, wide))
  set.seed(8)
  base <- matrix(rnorm(n * 3), n, 3)
  G <- cbind(base, base %*% matrix(rnorm(3 * wide), 3, wide))
  scaled <- G
  scaled[, c(1, 5)] <- scaled[, c(1, 5)] * 1e6
  y <- rnorm(n)
  sets <- list(narrow = 1:3, wide = 3L + seq_len(wide))
  run <- function(G) {
    set.seed(4)
    attr(quiet_free(y, G, sets, resampling = "permutation", replicates = 15), "replicates")
  }
  plain <- run(G)
  expect_equal(run(scaled), plain, tolerance = 1e-8)
  # The wide set spans the narrow set's three directions: the same W in every replicate.
  expect_equal(plain[2, ], plain[1, ], tolerance = 1e-8)
})

test_that("extreme values are brought into range, and values near zero refused by name", {
  d <- unit_free_fixture()
  sets <- d$sets[2:3]
  cases <- list(
    gaussian = list(y = d$trait, big = function(y) y * 1e300),
    binomial = list(y = d$case, big = identity),
    cox = list(y = survival::Surv(d$time, d$status),
               big = function(y) survival::Surv(d$time * 1e300, d$status))
  )
  for (model in names(cases)) {
    case <- cases[[model]]
    run <- function(y = case$y, G = d$G, covariates = d$covariates) {
      fit <- quiet_empty(y, G, d$sets, model = model, covariates = covariates)
      as.data.frame(fit)[, c("W", "rank")]
    }
    plain <- run()
    for (scaling in list(list(G = d$G * 1e160), list(G = d$G * 1e-160),
                         list(covariates = d$covariates * 1e160),
                         list(covariates = d$covariates * 1e-170), list(y = case$big(case$y)))) {
      label <- paste(model, names(scaling))
      got <- do.call(run, scaling)
      expect_identical(got$rank, plain$rank, label = label)
      expect_equal(got$W, plain$W, tolerance = 1e-9, label = label)
    }
  }
  expect_error(quiet_free(d$trait, d$G * 1e-310, sets), "`markers` holds values too close")
  expect_error(quiet_free(d$trait, d$G, sets, covariates = d$covariates * 1e-310),
               "`covariates` holds values too close")
})
