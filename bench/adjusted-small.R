# Score tests at a fitted null model against the unadjusted ones, with the installed Quorvin:
#
#   Rscript bench/adjusted-small.R                        # full scale, about 2 minutes
#   QUORVIN_BENCH_SCALE=0.1 Rscript bench/adjusted-small.R  # shrunk
#
# F: logistic with 10 covariates, n = p = 5,000, K = 2,000 sets of 5 to 50 markers, against the
#    unadjusted binomial call on the same data (goal: at most 1.5 times its time).
# G: Cox with 5 covariates, n = 200,000, p = 100, the markers in 10 disjoint sets of 10 and one
#    set of all 100 (goal: under 5 s on one thread), against the unadjusted Cox call.
# Each timing is a whole quorvin() call on one thread: the null fit in R, the data preparation
# and the native call. The adjusted sets' W is also checked against the peers on a few sets.
suppressPackageStartupMessages({
  library(Quorvin)
  library(survival)
})
if (!requireNamespace("bench", quietly = TRUE)) stop("bench/adjusted-small.R needs the package bench")
scale <- as.numeric(Sys.getenv("QUORVIN_BENCH_SCALE", "1"))
scaled <- function(x, least) max(least, round(x * scale))
quiet <- function(...) {
  suppressMessages(quorvin(..., progress = FALSE, threads = 1), classes = "quorvin_calibration")
}
time_of <- function(run) {
  timing <- bench::mark(run(), iterations = 3, check = FALSE, memory = FALSE,
                        filter_gc = FALSE)
  as.numeric(timing$median)
}

set.seed(2012)
n <- scaled(5000, 200)
p <- scaled(5000, 200)
K <- scaled(2000, 50)
G <- matrix(stats::rbinom(n * p, 2, 0.3) + 0, n, p)
sets <- lapply(seq_len(K), function(k) sample.int(p, sample(5:50, 1)))
X <- matrix(stats::rnorm(n * 10), n)
case <- stats::rbinom(n, 1, stats::plogis(-0.5 + X[, 1] - 0.5 * X[, 2]))
rows <- list()
plain <- time_of(function() {
  quiet(case, G, sets, model = "binomial", variance = "asymptotic")
})
adjusted <- time_of(function() {
  quiet(case, G, sets, model = "binomial", covariates = X, variance = "model")
})
empirical <- time_of(function() quiet(case, G, sets, model = "binomial", covariates = X))
label_f <- sprintf("F logistic (n=%d, p=%d, K=%d)", n, p, K)
rows[[1]] <- data.frame(scenario = label_f,
                        contender = c("unadjusted, asymptotic", "10 covariates, model",
                                      "10 covariates, empirical"),
                        seconds = c(plain, adjusted, empirical))
fit <- quiet(case, G, sets[1:3], model = "binomial", covariates = X, variance = "model")
rao <- vapply(sets[1:3], function(idx) {
  null <- stats::glm(case ~ X, family = stats::binomial())
  full <- stats::glm(case ~ X + G[, idx], family = stats::binomial())
  stats::anova(null, full, test = "Rao")$Rao[2]
}, numeric(1))
agreement_f <- max(abs(fit$W - rao) / rao)

n <- scaled(200000, 2000)
p <- 100
G <- matrix(stats::rbinom(n * p, 2, 0.3) + 0, n, p)
X <- matrix(stats::rnorm(n * 5), n)
time <- stats::rexp(n, exp(0.3 * X[, 1]))
status <- stats::rbinom(n, 1, 0.6)
cox_sets <- c(lapply(1:10, function(k) (k - 1) * 10 + 1:10), list(all = 1:100))
surv <- Surv(time, status)
plain_cox <- time_of(function() quiet(surv, G, cox_sets))
model_cox <- time_of(function() {
  quiet(surv, G, cox_sets, covariates = X, variance = "model")
})
empirical_cox <- time_of(function() quiet(surv, G, cox_sets, covariates = X))
label_g <- sprintf("G Cox (n=%d, p=%d, K=%d)", n, p, length(cox_sets))
rows[[2]] <- data.frame(scenario = label_g,
                        contender = c("unadjusted, empirical", "5 covariates, model",
                                      "5 covariates, empirical"),
                        seconds = c(plain_cox, model_cox, empirical_cox))
fit <- quiet(surv, G, cox_sets[1], covariates = X, variance = "model")
beta <- stats::coef(coxph(surv ~ X, ties = "breslow"))
peer <- coxph(surv ~ X + G[, 1:10], init = c(beta, rep(0, 10)), iter.max = 0,
              ties = "breslow")$score
agreement_g <- abs(fit$W - peer) / peer

table <- do.call(rbind, rows)
table$ratio <- ave(table$seconds, table$scenario, FUN = function(s) s / s[1])
table$seconds <- signif(table$seconds, 3)
table$ratio <- round(table$ratio, 2)
print(table, row.names = FALSE)
cat("\nTargets\n")
targets <- data.frame(
  target = c("F: 10 covariates (model) / unadjusted", "G: 5 covariates (model), seconds",
             "F: W vs anova(glm, test = \"Rao\"), relative", "G: W vs coxph score test, relative"),
  measured = signif(c(adjusted / plain, model_cox, agreement_f, agreement_g), 3),
  # The peers' own convergence tolerances bound the agreement.
  goal = c("<= 1.5", "< 5", "< 1e-5", "< 1e-5"),
  met = c(adjusted / plain <= 1.5, model_cox < 5, agreement_f < 1e-5, agreement_g < 1e-5)
)
print(targets, row.names = FALSE)
