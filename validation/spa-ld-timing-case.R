# The data of the saddlepoint timing (validation/spa-ld-timing.R, bench/spa.R): binomial, 1%
# cases, n = 20,000, three covariates, 1,000 sets of 20 rare markers (windows over 2,000
# markers in linkage disequilibrium, AR(1) latent haplotypes with correlation 0.9 between
# neighbours). Sourced from the package root after validation/common.R; defines y, X, G, sets.
RNGkind("L'Ecuyer-CMRG")
set.seed(20270106)
n <- 20000
X <- cbind(x1 = stats::rnorm(n), x2 = stats::rbinom(n, 1, 0.5), x3 = stats::rnorm(n))
eta <- 0.7 * X[, 1] + 0.3 * X[, 2] - 0.2 * X[, 3]
a <- stats::uniroot(function(a) mean(stats::plogis(a + eta)) - 0.01, c(-20, 5))$root
y <- stats::rbinom(n, 1, stats::plogis(a + eta))
G <- simulate_genotypes(n, stats::runif(2000, 0.002, 0.02), 0.3 * X[, 1], rho = 0.9)
sets <- lapply(seq_len(1000), function(k) (2 * (k - 1)) %% 1981 + seq_len(20))
