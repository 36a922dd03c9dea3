# The values of every native job (observed statistics, replicates, replicate pieces, route logs)
# on small fixed fixtures, for every score model and option, through the package's own
# wrappers (R/rcpp.R). test-binding-tables.R compares them with binding-tables.rds, which this
# script wrote before the native entries were merged into one per job, so that the merge (and
# any later change of the binding) is seen to leave every stored number as it was:
#
#   Rscript tests/testthat/binding-tables.R   # with the installed Quorvin; rewrites the .rds
#
# The inputs, null fits included, are stored beside the values, so that the comparison reads
# nothing but the native code.

binding_inputs <- function() {
  set.seed(3501)
  n <- 40
  X <- cbind(1, rnorm(n), rbinom(n, 1, 0.5))
  G <- matrix(rbinom(n * 11, 2, 0.3), n, 11) + 0
  G <- cbind(G, G[, 1] + G[, 2])  # column 12 aliased with 1 and 2
  time <- round(rexp(n), 1) + 0.1  # ties
  status <- rbinom(n, 1, 0.7) + 0
  strata <- sample(0:1, n, replace = TRUE)
  prior <- runif(n, 0.5, 2)
  binary <- rbinom(n, 1, plogis(X[, 2])) + 0
  trait <- X[, 2] + rnorm(n)
  ns <- asNamespace("Quorvin")
  cox_null <- get("cox_null", ns)
  fits <- list(
    "gaussian" = list(kind = "linear", null = get("gaussian_null", ns)(trait, X)),
    "gaussian, weights" = list(kind = "linear",
                               null = get("gaussian_null", ns)(trait, X, prior)),
    "logistic" = list(kind = "linear", null = get("logistic_null", ns)(binary, X)),
    "logistic, no covariates" = list(kind = "linear",
                                     null = get("logistic_null", ns)(binary, X[, 1, drop = FALSE])),
    "cox" = list(kind = "cox", null = cox_null(time, status, NULL, NULL)),
    "cox, covariates, strata" = list(kind = "cox",
                                     null = cox_null(time, status, X[, -1], strata)),
    "cox, strata, Efron, weights" = list(kind = "cox",
                                         null = cox_null(time, status, X[, -1], strata, prior,
                                                         "efron"))
  )
  list(n = n, G = G, X = X, time = time, status = status, binary = binary, trait = trait,
       sets = list(1:3, c(2L, 5L, 7L, 9L), 4:12, 6L, c(1L, 2L, 12L), 1:12),
       fits = fits)
}

# Every value as a named list; an error is kept as its message.
binding_tables <- function(d) {
  ns <- asNamespace("Quorvin")
  fn <- function(name) get(name, ns)
  keep <- function(expr) tryCatch(expr, error = function(e) paste("error:", conditionMessage(e)))
  seeded <- function(seed, expr) {
    set.seed(seed)
    value <- keep(expr)
    list(value = value, after = .Random.seed)
  }
  states <- function() {
    set.seed(11)
    one <- .Random.seed
    set.seed(12)
    list(one, .Random.seed)
  }
  out <- list()
  n <- d$n
  none <- matrix(0, 0, 0)
  plain <- list(
    "gaussian" = list(y = d$trait, status = rep(1, n), X = none, model = "gaussian",
                      variance = "empirical"),
    "gaussian, covariates" = list(y = d$trait, status = rep(1, n), X = d$X, model = "gaussian",
                                  variance = "empirical"),
    "binomial, empirical" = list(y = d$binary, status = rep(1, n), X = none, model = "binomial",
                                 variance = "empirical"),
    "binomial, asymptotic" = list(y = d$binary, status = rep(1, n), X = none,
                                  model = "binomial", variance = "asymptotic"),
    "cox" = list(y = d$time, status = d$status, X = none, model = "cox", variance = "empirical")
  )
  for (name in names(plain)) {
    p <- plain[[name]]
    for (threads in 1:2) for (unit in c(FALSE, TRUE)) for (diag in c(FALSE, TRUE)) {
      label <- sprintf("plain observe %s, threads %d, unit-free %s, diagnostics %s", name,
                       threads, unit, diag)
      out[[label]] <- keep(fn("quorvin_observe")(p$y, p$status, d$G, p$X, d$sets, p$model,
                                                 p$variance, 1e-8, diag, threads, unit))
    }
    out[[paste("plain observe routes", name)]] <- keep(
      fn("quorvin_observe_routes")(p$y, p$status, d$G, p$X, d$sets, p$model, p$variance, 1e-8,
                                   FALSE, 2L))
    for (resampling in c("monte carlo", "permutation", "bootstrap")) {
      for (threads in 1:2) for (unit in c(FALSE, TRUE)) {
        label <- sprintf("plain replicates %s, %s, threads %d, unit-free %s", name, resampling,
                         threads, unit)
        out[[label]] <- seeded(7, fn("quorvin_replicates")(
          p$y, p$status, d$G, p$X, d$sets, p$model, p$variance, resampling, 1e-8, 5L, threads,
          unit))
      }
      out[[paste("plain replicate routes", name, resampling)]] <- seeded(8,
        fn("quorvin_replicate_routes")(p$y, p$status, d$G, p$X, d$sets, p$model, p$variance,
                                       resampling, 1e-8, 4L, 2L))
      for (unit in c(FALSE, TRUE)) {
        out[[paste("plain pieces", name, resampling, unit)]] <- seeded(9,
          fn("quorvin_replicates")(p$y, p$status, d$G, p$X, d$sets, p$model, p$variance,
                                   resampling, 1e-8, c(3, 2), 2L, unit, states()))
      }
    }
    for (replicate in c(FALSE, TRUE)) {
      out[[paste("single call", name, replicate)]] <- seeded(10, .Call(
        "quorvinRcpp", p$y, p$status, d$G, p$X, d$sets, replicate, p$model, p$variance,
        "monte carlo", TRUE, 1e-8, PACKAGE = "Quorvin"))
    }
  }
  resamplings <- c("monte carlo", "permutation", "bootstrap", "bootstrap refit",
                   "bootstrap first order")
  for (name in names(d$fits)) {
    f <- d$fits[[name]]
    for (variance in c("empirical", "model")) {
      for (threads in 1:2) for (unit in c(FALSE, TRUE)) for (diag in c(FALSE, TRUE)) {
        label <- sprintf("fitted observe %s, %s, threads %d, unit-free %s, diagnostics %s",
                         name, variance, threads, unit, diag)
        out[[label]] <- keep(fn("quorvin_adjusted_observe")(f$kind, d$G, d$sets, f$null,
                                                            variance, 1e-8, diag, threads, unit))
      }
      out[[paste("fitted observe routes", name, variance)]] <- keep(
        fn("quorvin_adjusted_observe_routes")(f$kind, d$G, d$sets, f$null, variance, 1e-8,
                                              FALSE, 2L))
      for (resampling in resamplings) {
        for (threads in 1:2) for (unit in c(FALSE, TRUE)) {
          label <- sprintf("fitted replicates %s, %s, %s, threads %d, unit-free %s", name,
                           variance, resampling, threads, unit)
          out[[label]] <- seeded(7, fn("quorvin_adjusted_replicates")(
            f$kind, d$G, d$sets, f$null, variance, resampling, 1e-8, 5L, threads, unit))
        }
        out[[paste("fitted replicate routes", name, variance, resampling)]] <- seeded(8,
          fn("quorvin_adjusted_replicate_routes")(f$kind, d$G, d$sets, f$null, variance,
                                                  resampling, 1e-8, 4L, 2L))
        for (unit in c(FALSE, TRUE)) {
          out[[paste("fitted pieces", name, variance, resampling, unit)]] <- seeded(9,
            fn("quorvin_adjusted_replicates")(f$kind, d$G, d$sets, f$null, variance,
                                              resampling, 1e-8, c(3, 2), 2L, unit, states()))
        }
      }
    }
  }
  out
}

if (sys.nframe() == 0L) {
  library(Quorvin)
  inputs <- binding_inputs()
  saveRDS(list(inputs = inputs, tables = binding_tables(inputs)),
          file.path("tests", "testthat", "binding-tables.rds"), version = 2, compress = "xz")
}
