# Scenarios A-E. Each returns list(rows, targets): the measured contenders (data frame rows as
# made by measure()) and the targets of the scenario with the measured value.
#
# `ctx` holds: q (the installed build's routines), native (the -march=native build's, or NULL),
# threads (the thread count of the multi-threaded contenders), kernels / native_kernels
# (environments with kernel_variance() and kernel_product(), or NULL).

target <- function(scenario, what, value, goal, met, note = "") {
  data.frame(scenario = scenario, target = what, measured = value, goal = goal,
             met = met, note = note, stringsAsFactors = FALSE)
}

seconds_of <- function(rows, contender) {
  rows$seconds[rows$contender == contender][1]
}

# The routines return a data frame (quorvinRcpp) or a plain list (quorvinObserve) with W and
# rank, or a matrix of replicates.
w_of <- function(result) if (is.list(result)) result$W else result
rank_of <- function(result) if (is.list(result)) result$rank

bind_measured <- function(measured) do.call(rbind, lapply(measured, `[[`, "row"))

compare_to <- function(measured, reference, label = NULL) {
  text <- if (is.null(label)) {
    agreement_label(w_of(measured$result), w_of(reference$result),
                    rank_of(measured$result), rank_of(reference$result))
  } else {
    label
  }
  with_agreement(measured, text)
}

# ---------------------------------------------------------------------------------------------
# A and B: observed statistics, n = p = 5,000, K = 2,000 sets of 5 to 50 columns.

observed_scenario <- function(ctx, name, model, variance, with_covariates) {
  n <- scaled(5000, 100)
  p <- scaled(5000, 100)
  K <- scaled(2000, 20)
  set.seed(if (with_covariates) 2002 else 2001)
  G <- make_markers(n, p)
  sets <- make_sets(K, p, 5:50)
  status <- rep(1, n)
  if (with_covariates) {
    X <- cbind(1, matrix(stats::rnorm(n * 5), n))
    y <- drop(X %*% c(1, 0.5, -0.3, 0.2, 0, 0.1)) + stats::rnorm(n)
  } else {
    X <- no_covariates()
    y <- stats::rbinom(n, 1, 0.3) * 1.0
  }
  scenario <- sprintf("%s (n=%d, p=%d, K=%d)", name, n, p, K)
  q <- ctx$q
  observe <- function(calls, threads) {
    function() calls$observe(y, status, G, X, sets, model, variance, threads)
  }

  ref <- measure(scenario, "Quorvin observe, 1 thread", observe(q, 1), reference = TRUE)
  m <- list(ref)
  m$single <- compare_to(measure(scenario, "Quorvin quorvinRcpp call", function() {
    q$rcpp(y, status, G, X, sets, FALSE, model, variance, "none")
  }), ref)
  if (!is.null(q$observe_unit_free)) {
    m$unit_free <- compare_to(measure(scenario, "Quorvin observe, quorvin()'s rule, 1 thread",
                                      function() {
      q$observe_unit_free(y, status, G, X, sets, model, variance, 1)
    }), ref)
  }
  m$threads <- compare_to(measure(scenario, sprintf("Quorvin observe, %d threads", ctx$threads),
                                  observe(q, ctx$threads)), ref)
  if (!is.null(ctx$native)) {
    m$native <- compare_to(measure(scenario, "Quorvin native build, 1 thread",
                                   observe(ctx$native, 1)), ref)
  }
  if (!is.null(ctx$base)) {
    m$base <- compare_to(measure(scenario, sprintf("previous commit %s, 1 thread", ctx$base_label),
                                 observe(ctx$base, 1)), ref)
  }
  m$plain <- compare_to(measure(scenario, "plain R (crossprod, eigen)", function() {
    plain_observed(y, status, G, X, sets, model, variance)
  }, max_iterations = 3), ref)
  if (with_covariates) {
    m$glm <- compare_to(measure(scenario, "glm + anova(test = \"Rao\") loop", function() {
      glm_rao_loop(y, G, sets, stats::gaussian(), covariates = X[, -1])
    }, max_iterations = 1), ref, "other statistic (model variance)")
  } else {
    m$glm <- compare_to(measure(scenario, "glm + anova(test = \"Rao\") loop", function() {
      glm_rao_loop(y, G, sets, stats::binomial())
    }, max_iterations = 1), ref)
  }
  rows <- bind_measured(m)

  t_ref <- ref$row$seconds
  tg <- list(
    target(scenario, "plain R / Quorvin (1 thread)", m$plain$row$seconds / t_ref, ">= 5",
           m$plain$row$seconds / t_ref >= 5),
    target(scenario, "glm loop / Quorvin (1 thread)", m$glm$row$seconds / t_ref, ">= 50",
           m$glm$row$seconds / t_ref >= 50),
    target(scenario, sprintf("Quorvin 1 thread / %d threads", ctx$threads),
           t_ref / m$threads$row$seconds, if (ctx$threads == 4) ">= 3" else "",
           if (ctx$threads == 4 && parallel::detectCores() >= 4) t_ref / m$threads$row$seconds >= 3 else NA)
  )
  if (!is.null(ctx$native)) {
    tg[[length(tg) + 1]] <- target(scenario, "plain R / Quorvin native build",
                                   m$plain$row$seconds / m$native$row$seconds,
                                   if (variance == "asymptotic") ">= 10" else "",
                                   if (variance == "asymptotic") m$plain$row$seconds / m$native$row$seconds >= 10 else NA)
  }
  if (!is.null(ctx$base)) {
    tg[[length(tg) + 1]] <- target(scenario, "previous commit / Quorvin (1 thread)",
                                   m$base$row$seconds / t_ref, ">= 1 (no slower)",
                                   m$base$row$seconds / t_ref >= 1)
  }
  if (variance == "empirical") {
    # Inputs are resident before the call; the call may add one n x p matrix and small pieces.
    allowed <- n * p * 8 / 2^20 + 16
    tg[[length(tg) + 1]] <- target(scenario, "observed call: MB above inputs",
                                   ref$row$extra_mb, sprintf("<= %.0f (n p 8 B + 16 MB)", allowed),
                                   if (ref$row$peak_reset) ref$row$extra_mb <= allowed else NA)
  }

  # Forming V: the package's Gram routine against Eigen's own rank update and the full product
  # of the same gathered columns, in the same build (installed flags, then native ones).
  kernel_rows <- list()
  for (kind in c("kernels", "native_kernels")) {
    env <- ctx[[kind]]
    if (is.null(env)) next
    M <- if (variance == "asymptotic") G else plain_score(y, status, G, X, model)
    centre <- if (variance == "asymptotic") colMeans(G) else numeric(0)
    k <- env$kernel_variance(M, sets, centre, 3L)
    label <- if (kind == "kernels") "" else " (native)"
    kernel_scenario <- paste0(scenario, ": forming V", label)
    kernel_rows[[length(kernel_rows) + 1]] <- data.frame(
      scenario = kernel_scenario,
      contender = c("Quorvin gramCols", "Eigen rankUpdate (gathered)", "Eigen full A'A (gathered)"),
      reference = c(TRUE, FALSE, FALSE), seconds = c(k$gram, k$rank, k$full), runs = 3L,
      peak_mb = NA_real_, extra_mb = NA_real_, peak_reset = NA,
      agreement = c(sprintf("%d asymmetric", k$asymmetric), sprintf("%.1e", k$difference), ""),
      note = "", stringsAsFactors = FALSE
    )
    tg[[length(tg) + 1]] <- target(kernel_scenario, "gramCols rate / Eigen rankUpdate rate",
                                   k$rank / k$gram, ">= 0.8", k$rank / k$gram >= 0.8)
    tg[[length(tg) + 1]] <- target(kernel_scenario, "V exactly symmetric (asymmetric sets)",
                                   k$asymmetric, "0", k$asymmetric == 0)
  }
  list(rows = rbind(rows, do.call(rbind, kernel_rows)), targets = do.call(rbind, tg))
}

scenario_a <- function(ctx) observed_scenario(ctx, "A binomial asymptotic", "binomial",
                                              "asymptotic", FALSE)
scenario_b <- function(ctx) observed_scenario(ctx, "B gaussian + 5 covariates empirical",
                                              "gaussian", "empirical", TRUE)

# ---------------------------------------------------------------------------------------------
# C: Cox, p = 100, K = 50 sets of 5 to 50 columns; n = 200,000 and 1,000,000 for Quorvin and the
# plain-R running sums, n = 5,000 for the dense contenders too.

cox_data <- function(n, p, K, seed) {
  set.seed(seed)
  surv <- make_survival(n)
  list(time = surv$time, status = surv$status, G = make_markers(n, p),
       sets = make_sets(K, p, 5:50))
}

scenario_c <- function(ctx) {
  p <- scaled(100, 20)
  K <- scaled(50, 5)
  q <- ctx$q
  X <- no_covariates()
  observe <- function(d) function() q$observe(d$time, d$status, d$G, X, d$sets, "cox", "empirical", 1)
  rows <- list()
  tg <- list()

  # n = 5,000: every contender.
  d <- cox_data(scaled(5000, 200), p, K, 3001)
  scenario <- sprintf("C Cox empirical (n=%d, p=%d, K=%d)", length(d$time), p, K)
  ref <- measure(scenario, "Quorvin observe, 1 thread", observe(d), reference = TRUE)
  plain <- compare_to(measure(scenario, "plain R (running sums)", function() {
    plain_observed(d$time, d$status, d$G, X, d$sets, "cox", "empirical")
  }), ref)
  dense <- compare_to(measure(scenario, "plain R (dense risk-set matrix)", function() {
    plain_observed(d$time, d$status, d$G, X, d$sets, "cox", "empirical", dense_cox = TRUE)
  }, max_iterations = 1), ref)
  cox <- measure(scenario, "coxph score test loop (Breslow)", function() {
    coxph_score_loop(d$time, d$status, d$G, d$sets)
  }, max_iterations = 1)
  # coxph's score test uses the model information as its variance, so only the score vector is
  # compared (first set): coxph's against the plain-R column sums, which match Quorvin's W above.
  idx <- d$sets[[1]]
  s_cox <- coxph_score_vector(d$time, d$status, d$G, idx)
  s_plain <- colSums(plain_cox_score(d$time, d$status, d$G[, idx, drop = FALSE]))
  cox <- compare_to(cox, ref, sprintf("score vector %.1e; W: other variance",
                                      relative_difference(s_cox, s_plain)))
  rows <- c(rows, list(ref, plain, dense, cox))

  # n = 200,000: the one-core time target.
  d <- NULL
  invisible(gc())
  d <- cox_data(scaled(200000, 2000), p, K, 3002)
  scenario <- sprintf("C Cox empirical (n=%d, p=%d, K=%d)", length(d$time), p, K)
  ref <- measure(scenario, "Quorvin observe, 1 thread", observe(d), reference = TRUE)
  plain <- compare_to(measure(scenario, "plain R (running sums)", function() {
    plain_observed(d$time, d$status, d$G, X, d$sets, "cox", "empirical")
  }, max_iterations = 3), ref)
  rows <- c(rows, list(ref, plain))
  tg[[1]] <- target(scenario, "Quorvin seconds, one core", ref$row$seconds,
                    if (bench_scale() == 1) "< 5" else "< 5 (at full scale)",
                    if (bench_scale() == 1) ref$row$seconds < 5 else NA)
  allowed <- length(d$time) * p * 8 / 2^20 + 16
  tg[[2]] <- target(scenario, "observed call: MB above inputs", ref$row$extra_mb,
                    sprintf("<= %.0f (n p 8 B + 16 MB)", allowed),
                    if (ref$row$peak_reset) ref$row$extra_mb <= allowed else NA)

  # n = 1,000,000: runs at all, within 3 n p 8 bytes + 200 MB of process peak.
  d <- NULL
  invisible(gc())
  d <- cox_data(scaled(1000000, 10000), p, K, 3003)
  scenario <- sprintf("C Cox empirical (n=%d, p=%d, K=%d)", length(d$time), p, K)
  ref <- measure(scenario, "Quorvin observe, 1 thread", observe(d), reference = TRUE,
                 max_iterations = 1)
  rows <- c(rows, list(ref))
  allowed <- 3 * length(d$time) * p * 8 / 2^20 + 200
  tg[[3]] <- target(scenario, "process peak MB", ref$row$peak_mb,
                    sprintf("< %.0f (3 n p 8 B + 200 MB)", allowed),
                    if (ref$row$peak_reset && bench_scale() == 1) ref$row$peak_mb < allowed else NA,
                    note = "peak includes R itself and the inputs")
  d <- NULL
  invisible(gc())
  list(rows = bind_measured(rows), targets = do.call(rbind, tg))
}

# ---------------------------------------------------------------------------------------------
# D and E: B = 1,000 replicates, n = p = 2,000, K = 500 sets of 20 columns, binomial outcome.

replicate_data <- function(seed) {
  n <- scaled(2000, 100)
  p <- scaled(2000, 100)
  set.seed(seed)
  list(y = stats::rbinom(n, 1, 0.3) * 1.0, status = rep(1, n), G = make_markers(n, p),
       sets = make_sets(scaled(500, 10), p, 20), B = scaled(1000, 32), X = no_covariates())
}

# Rows for the batched routine (1 and ctx$threads threads), the loop of B single calls, and the
# split of the batched time that isolates its score product: the same call with no sets (draws
# and score matrix only) and with one set of one column (adds the p-column score product).
replicate_rows <- function(ctx, d, scenario, variance, resampling, seed, split = TRUE) {
  q <- ctx$q
  K <- length(d$sets)
  batched <- function(calls, threads, sets = d$sets) {
    function() {
      set.seed(seed)
      calls$replicates(d$y, d$status, d$G, d$X, sets, "binomial", variance, resampling, d$B,
                       threads)
    }
  }
  ref <- measure(scenario, "Quorvin batched, 1 thread", batched(q, 1), reference = TRUE)
  m <- list(ref)
  m$threads <- compare_to(measure(scenario, sprintf("Quorvin batched, %d threads", ctx$threads),
                                  batched(q, ctx$threads)), ref)
  if (!is.null(ctx$native)) {
    m$native <- compare_to(measure(scenario, "Quorvin batched native build, 1 thread",
                                   batched(ctx$native, 1)), ref)
  }
  m$loop <- compare_to(measure(scenario, sprintf("loop of %d quorvinRcpp calls", d$B), function() {
    set.seed(seed)
    vapply(seq_len(d$B), function(b) {
      q$rcpp(d$y, d$status, d$G, d$X, d$sets, TRUE, "binomial", variance, resampling)$W
    }, numeric(K))
  }, max_iterations = 1), ref)
  if (split) {
    m$none <- measure(scenario, "  batched with no sets (draws, U)", batched(q, 1, list()))
    m$one <- measure(scenario, "  batched with one 1-column set (+ score product)",
                     batched(q, 1, list(1L)))
  }
  m
}

product_target <- function(ctx, m, d, scenario) {
  if (is.null(ctx$kernels)) {
    return(NULL)
  }
  Z <- matrix(stats::rnorm(length(d$y) * d$B), length(d$y), d$B)
  plain_product <- ctx$kernels$kernel_product(d$G, Z, 3L)
  product <- m$one$row$seconds - m$none$row$seconds
  target(scenario, "score product rate / plain Eigen product rate", plain_product / product,
         ">= 0.5", plain_product / product >= 0.5,
         note = sprintf("product %.3f s (batched with one set minus with none), Eigen %.3f s",
                        product, plain_product))
}

scenario_d <- function(ctx) {
  d <- replicate_data(4001)
  scenario <- sprintf("D Monte Carlo binomial empirical (B=%d, n=%d, p=%d, K=%d)", d$B,
                      length(d$y), ncol(d$G), length(d$sets))
  seed <- 41
  m <- replicate_rows(ctx, d, scenario, "empirical", "monte carlo", seed)
  ref <- m[[1]]
  m$plain <- compare_to(measure(scenario, "plain R (crossprod, eigen)", function() {
    set.seed(seed)
    plain_monte_carlo(d$y, d$status, d$G, d$X, d$sets, "binomial", d$B)
  }, max_iterations = 3), ref)
  t_ref <- ref$row$seconds
  tg <- list(
    target(scenario, "loop / batched (1 thread)", m$loop$row$seconds / t_ref, ">= 20",
           m$loop$row$seconds / t_ref >= 20),
    product_target(ctx, m, d, scenario),
    target(scenario, sprintf("batched 1 thread / %d threads", ctx$threads),
           t_ref / m$threads$row$seconds, if (ctx$threads == 4) ">= 3" else "",
           if (ctx$threads == 4 && parallel::detectCores() >= 4) t_ref / m$threads$row$seconds >= 3 else NA)
  )
  list(rows = bind_measured(m), targets = do.call(rbind, tg))
}

scenario_e <- function(ctx) {
  d <- replicate_data(5001)
  shape <- sprintf("(B=%d, n=%d, p=%d, K=%d)", d$B, length(d$y), ncol(d$G), length(d$sets))
  q <- ctx$q

  seed <- 51
  scenario <- paste("E permutation binomial asymptotic", shape)
  m <- replicate_rows(ctx, d, scenario, "asymptotic", "permutation", seed)
  ref <- m[[1]]
  set.seed(seed)
  Y <- native_permutations(d$y, d$B)
  m$plain <- compare_to(measure(scenario, "plain R (crossprod, eigen; shuffles made before)", function() {
    plain_permutation_asymptotic(d$y, d$G, d$sets, Y)
  }, max_iterations = 3), ref)
  t_ref <- ref$row$seconds
  tg <- list(
    target(scenario, "loop / batched (1 thread)", m$loop$row$seconds / t_ref, ">= 20",
           m$loop$row$seconds / t_ref >= 20),
    product_target(ctx, m, d, scenario)
  )
  asymptotic <- m

  seed <- 52
  scenario <- paste("E permutation binomial empirical", shape)
  m <- replicate_rows(ctx, d, scenario, "empirical", "permutation", seed, split = FALSE)
  m$observed <- measure(scenario, "  one observed call (observe, 1 thread)", function() {
    q$observe(d$y, d$status, d$G, d$X, d$sets, "binomial", "empirical", 1)
  })
  per_replicate <- m[[1]]$row$seconds / d$B
  tg[[length(tg) + 1]] <- target(scenario, "batched per replicate / one observed call",
                                 per_replicate / m$observed$row$seconds, "<= 1",
                                 per_replicate <= m$observed$row$seconds)
  list(rows = rbind(bind_measured(asymptotic), bind_measured(m)), targets = do.call(rbind, tg))
}

# ---------------------------------------------------------------------------------------------
# F, G and H: collections whose cost lies in the per-set solve and in overlap. Each runs the
# observed statistic (binomial, asymptotic variance) in this build and, when run-all.R built it
# (QUORVIN_BENCH_BASE), in the build of the previous commit, whose ratio is the target.

# Gene popularity for F: a few hub genes sit in many sets, most in few (weights falling as a
# power of the gene's rank), with set sizes log-uniform on 15 .. 200, as pathway collections
# have them.
make_pathways <- function(K, p, smallest, largest) {
  weights <- 1 / seq_len(p)^0.6
  weights <- weights[sample.int(p)]
  sizes <- pmin(p, round(exp(stats::runif(K, log(smallest), log(largest)))))
  lapply(sizes, function(m) sort(sample.int(p, m, prob = weights)))
}

# Windows of `width` consecutive columns every `step` columns.
make_windows <- function(p, width, step) {
  starts <- seq(1L, p - width + 1L, by = step)
  lapply(starts, function(s) s:(s + width - 1L))
}

# Expression-like data: correlated continuous columns (each a mix of 20 shared factors and its
# own noise).
make_expression <- function(n, p) {
  factors <- matrix(stats::rnorm(n * 20), n, 20)
  loadings <- matrix(stats::rnorm(20 * p, sd = 0.4), 20, p)
  factors %*% loadings + matrix(stats::rnorm(n * p), n, p)
}

# The rows of one of F, G, H: this build (1 and ctx$threads threads, native build), the
# previous commit's build, plain R and, on a subset of the sets, the glm loop (its time scaled
# to all K sets).
collection_scenario <- function(ctx, scenario, y, G, sets, goal, glm_sets = 50) {
  q <- ctx$q
  status <- rep(1, length(y))
  X <- no_covariates()
  observe <- function(calls, threads) {
    function() calls$observe(y, status, G, X, sets, "binomial", "asymptotic", threads)
  }
  ref <- measure(scenario, "Quorvin observe, 1 thread", observe(q, 1), reference = TRUE,
                 max_iterations = 3)
  m <- list(ref)
  if (!is.null(ctx$base)) {
    m$base <- compare_to(measure(scenario, sprintf("previous commit %s, 1 thread", ctx$base_label),
                                 observe(ctx$base, 1), max_iterations = 3), ref)
  }
  m$threads <- compare_to(measure(scenario, sprintf("Quorvin observe, %d threads", ctx$threads),
                                  observe(q, ctx$threads), max_iterations = 3), ref)
  if (!is.null(ctx$native)) {
    m$native <- compare_to(measure(scenario, "Quorvin native build, 1 thread",
                                   observe(ctx$native, 1), max_iterations = 3), ref)
  }
  m$plain <- compare_to(measure(scenario, "plain R (crossprod, eigen)", function() {
    plain_observed(y, status, G, X, sets, "binomial", "asymptotic")
  }, max_iterations = 1), ref)
  # glm cannot fit more columns than observations; elsewhere it runs on the first sets only.
  narrow <- which(lengths(sets) < length(y) - 1)
  if (length(narrow) > 0) {
    few <- sets[narrow[seq_len(min(glm_sets, length(narrow)))]]
    glm <- measure(scenario, sprintf("glm + anova(test = \"Rao\") loop (%d sets, time x %.0f)",
                                     length(few), length(sets) / length(few)), function() {
      glm_rao_loop(y, G, few, stats::binomial())
    }, max_iterations = 1)
    glm$row$seconds <- glm$row$seconds * length(sets) / length(few)
    positions <- match(few, sets)
    glm$row$agreement <- agreement_label(glm$result, w_of(ref$result)[positions])
    m$glm <- glm
  }
  rows <- bind_measured(m)
  # How much of the call forming V alone takes (the package's gramCols over every set, the
  # same build): what is left for the per-set solve, the scores and the rest.
  if (!is.null(ctx$kernels)) {
    k <- ctx$kernels$kernel_variance(G, sets, colMeans(G), 1L)
    rows <- rbind(rows, data.frame(
      scenario = scenario, contender = "  forming every V alone (gramCols)", reference = FALSE,
      seconds = k$gram, runs = 1L, peak_mb = NA_real_, extra_mb = NA_real_, peak_reset = NA,
      agreement = "", note = "", stringsAsFactors = FALSE
    ))
  }
  t_ref <- ref$row$seconds
  tg <- list()
  if (!is.null(ctx$base)) {
    tg[[1]] <- target(scenario, "previous commit / Quorvin (1 thread)",
                      m$base$row$seconds / t_ref, goal,
                      m$base$row$seconds / t_ref >= as.numeric(sub(">= ", "", goal)))
  }
  tg[[length(tg) + 1]] <- target(scenario, "plain R / Quorvin (1 thread)",
                                 m$plain$row$seconds / t_ref, "", NA)
  list(rows = rows, targets = do.call(rbind, tg))
}

scenario_f <- function(ctx) {
  n <- scaled(5000, 100)
  p <- scaled(5000, 250)
  K <- scaled(2000, 20)
  set.seed(6001)
  G <- make_markers(n, p)
  y <- stats::rbinom(n, 1, 0.3) * 1.0
  sets <- make_pathways(K, p, 15, 200)
  memberships <- sum(lengths(sets)) / length(unique(unlist(sets)))
  scenario <- sprintf("F pathways, binomial asymptotic (n=%d, p=%d, K=%d, %.0f sets per gene)",
                      n, p, K, memberships)
  collection_scenario(ctx, scenario, y, G, sets, ">= 3")
}

scenario_g <- function(ctx) {
  n <- scaled(5000, 100)
  p <- scaled(20000, 500)
  set.seed(7001)
  G <- make_markers(n, p)
  y <- stats::rbinom(n, 1, 0.3) * 1.0
  sets <- make_windows(p, 50, 10)
  scenario <- sprintf("G windows of 50, step 10, binomial asymptotic (n=%d, p=%d, K=%d)", n, p,
                      length(sets))
  collection_scenario(ctx, scenario, y, G, sets, ">= 3")
}

scenario_h <- function(ctx) {
  # n stays 300 at every scale: the point is sets wider than the observations.
  n <- 300
  p <- scaled(5000, 600)
  K <- scaled(500, 20)
  set.seed(8001)
  G <- make_expression(n, p)
  y <- stats::rbinom(n, 1, 0.5) * 1.0
  sets <- make_sets(K, p, 100:500)
  scenario <- sprintf("H expression-like, binomial asymptotic (n=%d, p=%d, K=%d sets of 100-500)",
                      n, p, K)
  collection_scenario(ctx, scenario, y, G, sets, ">= 10")
}
