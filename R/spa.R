# Saddlepoint approximation (SPA) of the null distribution of a one-degree-of-freedom score, for
# the binomial and Cox models: the classic cure for rare markers with unbalanced outcomes, where
# the score is far from normal in the tail.
#
# A set of rank 1 tests a single direction: its markers are (up to the pseudo-inverse's cut-off)
# one column c, the leading principal component of the set's centred markers (for a one-marker
# set, the centred marker itself). Its score is
#   T = sum_i c_i r_i,
# where r_i is observation i's null residual:
# * binomial: r_i = y_i - mean(y). Under the null of the logistic model with an intercept the
#   y_i are independent Bernoulli(mean(y)) draws, so each r_i takes the value 1 - mu with
#   probability mu and -mu with probability 1 - mu (mu = mean(y)). T has the cumulant
#   generating function (CGF) K(s) = sum_i log(1 - mu + mu exp(c_i s)) - s mu sum_i c_i, exactly;
#   its variance K''(0) = mu (1 - mu) sum_i c_i^2 is that of the asymptotic variance, so far
#   from the tail the SPA agrees with p_value under variance = "asymptotic". This is the SPA of
#   Dey et al. (2017, SPAtest).
# * cox: r_i = status_i - Lambda(time_i), the martingale residuals of the null Cox model, with
#   Lambda the Nelson-Aalen (Breslow, tied times sharing a risk set) cumulative hazard. Since
#   sum_i Lambda(time_i) c_i = sum over events of the risk-set mean of c, T is exactly the Cox
#   score of c (the sum over events of c minus its risk-set mean). As in SPACox (Bi et al.,
#   2020) the residuals are taken as independent draws from their own empirical distribution,
#   whose CGF is K0(x) = log(mean_j exp(x r_j)); then K(s) = sum_i K0(c_i s), with variance
#   K''(0) = mean(r^2) sum_i c_i^2.
# In both cases the r_i are independent draws from a finite distribution with mean 0 (support
# points r_j with probabilities pi_j), so one routine serves both. The two-sided p-value is
# P(T >= |t|) + P(T <= -|t|), each tail by the Lugannani-Rice formula
#   P(T >= t) ~ 1 - Phi(w) + phi(w) (1 / w - 1 / v),
#   w = sign(z) sqrt(2 (z t - K(z))), v = z sqrt(K''(z)), K'(z) = t,
# and by the normal distribution when |t| is less than `spa_cutoff` standard deviations from 0
# (where the formula is numerically unstable and the normal is accurate). A t at the largest
# value T can take gets that value's exact probability.

spa_cutoff <- 2

# p_spa of every set: the SPA p-value for the tested sets of rank 1, NA for the others.
spa_pvalues <- function(data, observed, model) {
  K <- length(data$sets)
  out <- rep(NA_real_, K)
  rows <- which(observed$tested & observed$rank == 1L)
  if (length(rows) == 0L) {
    return(out)
  }
  null <- spa_residuals(data$y, data$status, model)
  for (k in rows) {
    direction <- spa_direction(data$G, data$sets[[k]])
    out[k] <- spa_two_sided(direction, null$residuals, null$support, null$probability)
  }
  out
}

# The null residuals r_i of the observations and the distribution that the SPA draws them
# from (support points and probabilities).
spa_residuals <- function(y, status, model) {
  n <- length(y)
  if (model == "binomial") {
    mu <- mean(y)
    return(list(residuals = y - mu, support = c(1 - mu, -mu), probability = c(mu, 1 - mu)))
  }
  # Nelson-Aalen at each distinct time: events there over the number still at risk.
  times <- sort(unique(y))
  at <- match(y, times)
  events <- tabulate(at[status == 1], length(times))
  at_risk <- rev(cumsum(rev(tabulate(at, length(times)))))
  hazard <- cumsum(events / at_risk)
  residuals <- status - hazard[at]
  support <- unique(residuals)
  list(residuals = residuals, support = support,
       probability = tabulate(match(residuals, support), length(support)) / n)
}

# The centred column c that a rank-1 set tests: its one marker, or the leading principal
# component of its markers.
spa_direction <- function(G, columns) {
  M <- marker_columns(G, columns)
  M <- M - rep(colMeans(M), each = nrow(M))
  if (ncol(M) == 1L) {
    return(M[, 1])
  }
  q <- eigen(crossprod(M), symmetric = TRUE)$vectors[, 1]
  drop(M %*% q)
}

# The two-sided SPA p-value of T = sum_i c_i r_i at its observed value, for r_i independent
# draws from (support, probability). `residuals` are the observed r_i.
spa_two_sided <- function(c, residuals, support, probability) {
  t <- abs(sum(c * residuals))
  values <- unique(c)
  counts <- tabulate(match(c, values), length(values))
  keep <- values != 0
  values <- values[keep]
  counts <- counts[keep]
  if (length(values) == 0L) {
    return(NA_real_)
  }
  sd <- sqrt(sum(counts * values^2) * sum(probability * support^2))
  if (!is.finite(sd) || sd <= 0) {
    return(NA_real_)
  }
  if (t < spa_cutoff * sd) {
    return(2 * stats::pnorm(t / sd, lower.tail = FALSE))
  }
  upper <- spa_upper(t, values, counts, support, probability)
  lower <- spa_upper(t, -values, counts, support, probability)
  min(1, upper + lower)
}

# The CGF of r (log sum_j pi_j exp(x r_j)) and its first two derivatives at each x.
spa_base_cgf <- function(x, support, probability) {
  exponent <- outer(x, support)
  top <- ifelse(x > 0, x * max(support), x * min(support))
  weights <- exp(exponent - top) * rep(probability, each = length(x))
  total <- rowSums(weights)
  mean <- drop(weights %*% support) / total
  second <- drop(weights %*% support^2) / total
  list(value = top + log(total), first = mean, second = pmax(second - mean^2, 0))
}

# K(s), K'(s), K''(s) of T = sum over distinct values v (with counts) of v r.
spa_cgf <- function(s, values, counts, support, probability) {
  base <- spa_base_cgf(s * values, support, probability)
  c(sum(counts * base$value), sum(counts * values * base$first),
    sum(counts * values^2 * base$second))
}

# P(T >= t) for t > 0 by Lugannani-Rice.
spa_upper <- function(t, values, counts, support, probability) {
  # The largest value T can take, and its probability: every r at the end that v favours.
  best <- ifelse(values > 0, which.max(support), which.min(support))
  largest <- sum(counts * values * support[best])
  if (t >= largest * (1 - 1e-10)) {
    return(exp(sum(counts * log(probability[best]))))
  }
  variance <- spa_cgf(0, values, counts, support, probability)[3]
  zeta <- spa_root(t, values, counts, support, probability, variance)
  k <- spa_cgf(zeta, values, counts, support, probability)
  w <- sqrt(max(2 * (zeta * t - k[1]), 0))
  v <- zeta * sqrt(k[3])
  if (w <= 0 || v <= 0) {
    return(stats::pnorm(t / sqrt(variance), lower.tail = FALSE))
  }
  p <- stats::pnorm(w, lower.tail = FALSE) + stats::dnorm(w) * (1 / w - 1 / v)
  min(max(p, 0), 1)
}

# The saddlepoint: the root of K'(s) = t for s > 0, by Newton steps from the normal guess
# t / K''(0), kept inside a bracket [low, high] that every step narrows (a step that leaves it
# bisects instead). K' increases, so the root is unique.
spa_root <- function(t, values, counts, support, probability, variance) {
  low <- 0
  high <- Inf
  s <- t / variance
  for (step in seq_len(200L)) {
    k <- spa_cgf(s, values, counts, support, probability)
    gap <- k[2] - t
    if (gap > 0) high <- s else low <- s
    if (abs(gap) <= 1e-10 * t || (high - low) <= 1e-12 * high) {
      break
    }
    proposal <- s - gap / k[3]
    s <- if (is.finite(proposal) && proposal > low && proposal < high) {
      proposal
    } else if (is.finite(high)) {
      (low + high) / 2
    } else {
      2 * s
    }
  }
  s
}
