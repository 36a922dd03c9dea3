# Saddlepoint approximation (SPA) of the null distribution of a score, at the fitted null model:
# the classic cure for rare markers with unbalanced outcomes (and skewed traits), where the score
# is far from normal in the tail.
#
# A column g of markers is tested through its score T = sum_i g_i r_i, where r_i is observation
# i's residual under the fitted null model. The residuals are orthogonal to the null model's
# design (the score equations of the fit), so T = sum_i c_i r_i for c = g minus any combination
# of the design's columns; the SPA takes c as g with its projection on the design removed, the
# direction whose null variance is the smallest and the one the adjusted score test measures:
# * binomial: r_i = y_i - mu_i with mu_i the fitted probabilities (mean(y) without covariates),
#   each y_i an independent Bernoulli(mu_i) draw under the null. c is g minus its weighted
#   projection on the covariates (weights mu_i (1 - mu_i)), so that K''(0) is the model-based
#   variance of the adjusted score. The CGF is exact:
#   K(s) = sum_i log(1 - mu_i + mu_i exp(c_i s)) - s sum_i mu_i c_i.
# * cox: r_i the martingale residuals of the fitted null Cox model (Breslow cumulative hazard
#   within each stratum, times the fitted relative risks). T is exactly the Cox score of g at
#   zero effect. c is g centred within strata and with its least-squares projection on the
#   covariates removed. As in SPACox (Bi et al., 2020) the residuals are taken as independent
#   draws from their empirical distribution, K0(x) = log(mean_j exp(x r_j)), and
#   K(s) = sum_i K0_i(c_i s); but each observation draws from the residuals of its own group:
#   its stratum and, with covariates, its band of fitted risk (`spa_risk_bands`), since
#   observations of higher risk have the larger residuals. Without covariates and strata this is
#   one distribution, the permutation distribution's independent twin; with a covariate that
#   shifts both the hazard and the markers, one common distribution would give the carriers the
#   residuals of everyone and the tail too light.
# * gaussian: r_i the least-squares residuals of the null linear model, as in SPACox (Bi et al.,
#   2020) taken as independent draws from their own empirical distribution, whose CGF is
#   K0(x) = log(mean_j exp(x r_j)); then K(s) = sum_i K0(c_i s). With skewed errors the score
#   of a rare marker is skewed too, and the normal tail is too light.
# The two-sided p-value is P(T >= |t|) + P(T <= -|t|), each tail by the Lugannani-Rice formula
#   P(T >= t) ~ 1 - Phi(w) + phi(w) (1 / v - 1 / w),
#   w = sign(z) sqrt(2 (z t - K(z))), v = z sqrt(K''(z)), K'(z) = t,
# and by the normal distribution when |t| is less than `spa_cutoff` standard deviations from 0
# (where the formula is numerically unstable and the normal is accurate). A t at the largest
# value T can take gets that value's exact probability.
#
# p_spa is this p-value for sets of rank 1 (their one direction). p_spa_set, for sets of any
# rank and any correlation between their markers, combines saddlepoint p-values of linear
# combinations of the set's scores, each of which is again a sum of independent observation
# terms whose CGF is known, so that each gets its own exact SPA:
# * the burden: the sum of the set's columns, one direction (Dey et al., 2017 for the SPA of a
#   weighted sum; the 1-df burden of rare variants);
# * the set's decorrelated markers: with R the correlation matrix of the set's scores under the
#   null and z their standardised scores, the m directions R^(+1/2) z (the symmetric, ZCA-cor,
#   whitening of Kessy, Lewin and Strimmer, 2018): uncorrelated, of unit variance, and of all
#   whitenings the one nearest the markers themselves (each is "marker j less what it shares
#   with the others"), so that it is unique even where eigenvalues tie (equicorrelated LD).
# The p-values are combined by the Cauchy combination (ACAT; Liu and Xie, 2020; Liu et al.,
# 2019): the burden with weight 1/2 and each decorrelated marker with weight 1 / (2 m). The
# combination's tail is the weighted mean of its parts' tails under any correlation between
# them, so each part needs only its own calibration, which the SPA of a single direction gives.
# The quadratic forms do not combine so: with sparse markers in LD the squared SPA z-scores of
# uncorrelated directions are dependent (the same few carriers drive them), and their sum is
# far heavier-tailed than the chi-square (the rescaled-variance form of SAIGE-GENE, Zhou et
# al., 2020, was 183 times alpha at 1e-4 with pairwise r = 0.9; validation/spa-ld-results.md).
# For a set of rank 1 every part is the set's one direction and p_spa_set is p_spa.

spa_cutoff <- 2

# An empirical residual distribution with more support points than this has its CGF read from
# a table (cubic Hermite interpolation on a grid) instead of summed over every point.
spa_exact_support <- 64L
spa_grid_points <- 4097L

# p_spa and p_spa_set of every set (NA where a set is untested, or beyond rank 1 for p_spa).
# Under the logistic model each chunk's sets go to the native routine (src/route_spa.cpp) on
# `threads` threads, which does the per-set algebra below; `native = FALSE` (or the option
# quorvin.spa_native = FALSE) keeps them here, as the tests' reference for the native road.
spa_pvalues <- function(data, observed, model, tolerance = sqrt(.Machine$double.eps),
                        threads = 1L, native = getOption("quorvin.spa_native", TRUE)) {
  K <- length(data$sets)
  out <- list(p_spa = rep(NA_real_, K), p_spa_set = rep(NA_real_, K))
  rows <- which(observed$tested & observed$rank >= 1L)
  if (length(rows) == 0L) {
    return(out)
  }
  null <- spa_null(data, model)
  if (is.null(null)) {
    warn_arg("`spa` = TRUE: under model = \"gaussian\" without an intercept or covariates the ",
             "residuals have no null mean to refer to; p_spa and p_spa_set are NA.")
    return(out)
  }
  for (chunk in spa_chunks(data$sets[rows], length(null$residuals))) {
    sets <- data$sets[rows[chunk]]
    used <- unique(unlist(sets, use.names = FALSE))
    M <- marker_columns(data$G, used)
    # Every column of the chunk adjusted, scored and measured once; a set then needs only its
    # own small algebra.
    if (native && null$kind == "bernoulli") {
      # The columns adjusted there too, in the pass that measures them.
      at <- lapply(sets, match, table = used)
      p <- .Call(quorvinSpaSets, M, attr(null$projection, "pieces"), null$residuals, null$mu,
                 null$common, at, observed$rank[rows[chunk]] == 1L, as.double(tolerance),
                 as.integer(threads))
      out$p_spa[rows[chunk]] <- p$p_spa
      out$p_spa_set[rows[chunk]] <- p$p_spa_set
      next
    }
    C <- spa_columns(null, M)
    scores <- drop(crossprod(C, null$residuals))
    adjusted <- colSums(null$weights * C^2)
    reference <- colSums(null$weights * M^2)
    # Sets that share columns (windows) take their variances from one cross product of the
    # chunk's columns where that is the cheaper.
    gram <- if (length(used)^2 <= sum(lengths(sets)^2)) spa_variance(null, C)
    for (i in seq_along(sets)) {
      k <- rows[chunk[i]]
      at <- match(sets[[i]], used)
      if (observed$rank[k] == 1L) {
        out$p_spa[k] <- spa_two_sided(spa_direction(null, C[, at, drop = FALSE]), null)
      }
      at <- at[is.finite(adjusted[at]) & adjusted[at] > tolerance * reference[at]]
      if (length(at) > 0L) {
        columns <- C[, at, drop = FALSE]
        V <- if (is.null(gram)) spa_variance(null, columns) else gram[at, at, drop = FALSE]
        out$p_spa_set[k] <- spa_set_pvalue(columns, scores[at], V, null, tolerance)
      }
    }
  }
  out
}

# The sets in chunks (positions in `sets`) whose columns, n rows each, fit in about `budget`
# doubles together (a set on its own when larger).
spa_chunks <- function(sets, n, budget = 2^23) {
  width <- max(1, budget %/% n)
  used <- cumsum(lengths(sets))
  split(seq_along(sets), (used - 1) %/% width)
}

# The fitted null model as the SPA reads it: the residuals, the distribution they are drawn
# from, the weights and the design of the projection. NULL where the design has no intercept
# (gaussian without one), where the empirical residuals do not have mean 0 and the SPA has no
# null to refer to.
spa_null <- function(data, model) {
  y <- data$y
  n <- length(y)
  if (model == "binomial") {
    pieces <- data$null$pieces
    if (!is.null(pieces)) {
      mu <- pieces$fitted
      design <- pieces$X
    } else {
      mu <- rep(mean(y), n)
      design <- matrix(1, n, 1L)
    }
    weights <- mu * (1 - mu)
    return(list(kind = "bernoulli", residuals = y - mu, mu = mu, common = is.null(pieces),
                weights = weights,
                projection = spa_projection(design, weights), strata = NULL))
  }
  if (model == "cox") {
    pieces <- data$null$pieces
    if (is.null(pieces)) {
      pieces <- list(time = y, status = data$status, strata = integer(n), risk = rep(1, n),
                     X = matrix(0, n, 0L))
    }
    residuals <- martingale_residuals(pieces$time, pieces$status, pieces$strata, pieces$risk)
    strata <- if (any(pieces$strata != 0L)) pieces$strata
    null <- c(spa_empirical(residuals, spa_risk_bands(pieces$strata, pieces$risk)),
              list(strata = strata, centre = TRUE, projection = function(M) M))
    null$projection <- spa_projection(spa_columns(null, pieces$X), NULL)
    return(null)
  }
  design <- data$X
  if (nrow(design) == 0L) {
    design <- matrix(1, n, 1L)
  }
  if (ncol(design) == 0L) {
    return(NULL)
  }
  residuals <- stats::lm.fit(design, y)$residuals
  c(spa_empirical(residuals), list(projection = spa_projection(design, NULL), strata = NULL))
}

# The skewness of the null linear model's residuals (0 for the other models, or where the design
# is empty), which the calibration notes read.
residual_skewness <- function(data, model) {
  if (model != "gaussian") {
    return(0)
  }
  design <- data$X
  if (nrow(design) == 0L) {
    design <- matrix(1, length(data$y), 1L)
  }
  if (ncol(design) == 0L) {
    return(0)
  }
  r <- stats::lm.fit(design, data$y)$residuals
  spread <- mean(r^2)
  if (!is.finite(spread) || spread <= 0) 0 else mean(r^3) / spread^1.5
}

# The empirical distributions of residuals, one per group of observations (`group`, integer
# codes from 1; one group when NULL): each with its support points, their probabilities and, when
# the support is large, a table of its CGF. `weights` is each observation's residual variance.
spa_empirical <- function(residuals, group = NULL) {
  if (is.null(group)) {
    group <- rep(1L, length(residuals))
  }
  members <- split(seq_along(residuals), group)
  parts <- lapply(members, function(rows) {
    r <- residuals[rows]
    support <- unique(r)
    probability <- tabulate(match(r, support), length(support)) / length(r)
    part <- list(support = support, probability = probability,
                 variance = sum(probability * support^2) - sum(probability * support)^2)
    if (length(support) > spa_exact_support) {
      part$table <- spa_cgf_table(support, probability)
    }
    part
  })
  names(parts) <- NULL
  variances <- vapply(parts, `[[`, numeric(1), "variance")
  list(kind = "empirical", residuals = residuals, group = as.integer(group),
       members = unname(members), parts = parts, weights = variances[group])
}

# Bands of fitted risk within each stratum, as integer codes from 1: as many bands of equal size
# as the stratum has `size` observations, at most `most`; one band where the risks are equal.
spa_risk_bands <- function(strata, risk, size = 200L, most = 10L) {
  band <- integer(length(risk))
  code <- 0L
  for (rows in split(seq_along(risk), strata)) {
    k <- max(1L, min(most, length(rows) %/% size))
    if (k == 1L || diff(range(risk[rows])) <= 1e-12 * max(risk[rows])) {
      code <- code + 1L
      band[rows] <- code
      next
    }
    within <- ceiling(rank(risk[rows], ties.method = "first") * k / length(rows))
    band[rows] <- code + within
    code <- code + k
  }
  band
}

# Martingale residuals of a Cox null model: status minus the relative risk times the Breslow
# cumulative hazard at the observation's time, within its stratum.
martingale_residuals <- function(time, status, strata, risk) {
  n <- length(time)
  hazard <- numeric(n)
  for (s in unique(strata)) {
    rows <- which(strata == s)
    times <- sort(unique(time[rows]))
    at <- match(time[rows], times)
    events <- tabulate(at[status[rows] == 1], length(times))
    at_risk <- rev(cumsum(rev(vapply(split(risk[rows], factor(at, seq_along(times))), sum,
                                     numeric(1)))))
    hazard[rows] <- cumsum(ifelse(events > 0, events / at_risk, 0))[at]
  }
  status - risk * hazard
}

# The projection of the null model's design: a function that removes from the columns of a
# matrix their (weighted) least-squares fit on the design, with its pieces (see
# spa_projection_pieces) as attribute "pieces".
spa_projection <- function(design, weights) {
  pieces <- spa_projection_pieces(design, weights)
  if (is.null(pieces)) {
    return(function(M) M)
  }
  project <- function(M) {
    M - pieces$kept %*% backsolve(pieces$R, crossprod(pieces$Q, pieces$root * M))
  }
  attr(project, "pieces") <- pieces
  project
}

# The pieces of that projection, NULL for an empty design: the design's independent columns
# `kept`, and Q, R of the QR decomposition of those columns times `root` (the square roots of
# the weights), so that a column m has fit kept R^(-1) Q' (root m).
spa_projection_pieces <- function(design, weights) {
  if (is.null(design) || ncol(design) == 0L) {
    return(NULL)
  }
  root <- if (is.null(weights)) rep(1, nrow(design)) else sqrt(weights)
  decomposition <- qr(root * design)
  rank <- decomposition$rank
  list(Q = qr.Q(decomposition)[, seq_len(rank), drop = FALSE],
       R = qr.R(decomposition)[seq_len(rank), seq_len(rank), drop = FALSE],
       kept = design[, decomposition$pivot[seq_len(rank)], drop = FALSE], root = root)
}

# A set's marker columns with the null model's share removed: under Cox, centred within strata
# first (the baseline hazard of each stratum), then without their fit on the covariates.
spa_columns <- function(null, M) {
  if (!is.null(null$strata)) {
    M <- M - stats::ave(M, rep(null$strata, ncol(M)))
  } else if (isTRUE(null$centre)) {
    M <- sweep(M, 2L, colMeans(M))
  }
  null$projection(M)
}

# The null variance of the scores of the (adjusted) columns: C' diag(w) C, with w_i the variance
# of observation i's residual.
spa_variance <- function(null, C) {
  crossprod(C, null$weights * C)
}

# The one direction a rank-1 set tests: its one adjusted column, or the leading eigenvector of
# the null variance of its columns applied to them.
spa_direction <- function(null, C) {
  if (ncol(C) == 1L) {
    return(C[, 1])
  }
  q <- eigen(spa_variance(null, C), symmetric = TRUE)$vectors[, 1]
  drop(C %*% q)
}

# p_spa_set of a set with adjusted columns C (each with some variance of its own at the null
# fit), their scores s and null variance V: the Cauchy combination of the SPA p-values of the burden (the sum of
# the columns) and of the set's decorrelated markers (see the top of this file). NA where the
# set has nothing left or a direction's saddlepoint fails.
spa_set_pvalue <- function(C, s, V, null, tolerance) {
  d <- diag(V)
  eig <- eigen(V / sqrt(outer(d, d)), symmetric = TRUE)
  kept <- eig$values > tolerance * max(eig$values)
  if (!any(kept)) {
    return(NA_real_)
  }
  Q <- eig$vectors[, kept, drop = FALSE]
  # R^(+1/2) on the columns' own scale: direction j is C %*% A[, j].
  A <- (Q %*% (t(Q) / sqrt(eig$values[kept]))) / sqrt(d)
  # The decorrelated markers' variances: the diagonal of the projection on R's range (1 for
  # a set of full rank); a marker that the others span entirely has none of its own.
  v <- rowSums(Q^2)
  own <- v > tolerance
  if (sum(kept) == 1L) {
    # One direction: every part is it.
    j <- which(own)[1]
    return(spa_directions(C, A[, j, drop = FALSE], sum(A[, j] * s), v[j], null))
  }
  # The burden, unless the columns cancel in their sum.
  burden <- sum(V) > tolerance * sum(d)
  A <- cbind(A[, own, drop = FALSE], if (burden) 1)
  variance <- c(v[own], if (burden) sum(V))
  p <- spa_directions(C, A, drop(crossprod(A, s)), variance, null)
  m <- sum(own)
  weights <- if (burden) c(rep(1 / (2 * m), m), 1 / 2) else rep(1 / m, m)
  cauchy_combination(p, weights)
}

# The two-sided p-values of the directions C %*% A[, j] with scores `t` and null variances
# `variance`: the normal one near the centre, where the SPA is not needed, and the SPA beyond
# `spa_cutoff` standard deviations (the direction's column is only made there).
spa_directions <- function(C, A, t, variance, null) {
  z <- t / sqrt(variance)
  p <- 2 * stats::pnorm(-abs(z))
  for (j in which(abs(z) >= spa_cutoff)) {
    p[j] <- spa_two_sided(drop(C %*% A[, j]), null)
  }
  p
}

# The Cauchy combination (ACAT; Liu and Xie, 2020) of p-values `p` with weights `weights`
# summing to 1: T = sum_j w_j tan((1/2 - p_j) pi), referred to the standard Cauchy tail. A
# p-value below 1e-15 enters by its limit 1 / (p pi); one above 0.999 as 0.999, so that a
# score at its null mean (p = 1, whose term is minus infinity) does not cancel the others.
cauchy_combination <- function(p, weights) {
  if (anyNA(p)) {
    return(NA_real_)
  }
  p <- pmin(p, 0.999)
  small <- p < 1e-15
  terms <- numeric(length(p))
  terms[small] <- 1 / (p[small] * pi)
  terms[!small] <- tan((0.5 - p[!small]) * pi)
  total <- sum(weights * terms)
  if (total > 1e15) {
    return(1 / (total * pi))
  }
  stats::pcauchy(total, lower.tail = FALSE)
}

# The two-sided SPA p-value of T = sum_i c_i r_i at its observed value, under `null`.
spa_two_sided <- function(c, null) {
  t <- abs(sum(c * null$residuals))
  form <- spa_form(c, null)
  if (length(form$values) == 0L) {
    return(NA_real_)
  }
  sd <- sqrt(spa_cgf(0, form, null)[3])
  if (!is.finite(sd) || sd <= 0) {
    return(NA_real_)
  }
  if (t < spa_cutoff * sd) {
    return(2 * stats::pnorm(t / sd, lower.tail = FALSE))
  }
  upper <- spa_upper(t, form, null)
  form$values <- -form$values
  lower <- spa_upper(t, form, null)
  min(1, upper + lower)
}

# T's coefficients in the form the CGF reads: the distinct nonzero values of c with their counts
# and, for Bernoulli residuals, their probabilities (each observation on its own where the
# probabilities differ); for empirical residuals, the group each value is drawn in (`part`).
spa_form <- function(c, null) {
  if (null$kind == "bernoulli" && !null$common) {
    nonzero <- c != 0
    return(list(values = c[nonzero], counts = rep(1, sum(nonzero)), mu = null$mu[nonzero]))
  }
  distinct <- function(x) {
    values <- unique(x)
    counts <- tabulate(match(x, values), length(values))
    keep <- values != 0
    list(values = values[keep], counts = counts[keep])
  }
  if (null$kind == "bernoulli") {
    return(c(distinct(c), list(mu = null$mu[1])))
  }
  forms <- lapply(null$members, function(rows) distinct(c[rows]))
  list(values = unlist(lapply(forms, `[[`, "values")),
       counts = unlist(lapply(forms, `[[`, "counts")),
       part = rep(seq_along(forms), vapply(forms, function(f) length(f$values), integer(1))))
}

# K(s), K'(s), K''(s) of T.
spa_cgf <- function(s, form, null) {
  v <- form$values
  if (null$kind == "bernoulli") {
    x <- s * v
    mu <- form$mu
    # log(1 - mu + mu e^x) without overflow, and the tilted probability of a 1: with
    # e = exp(-|x|), the two terms of 1 - mu + mu e^x divided by e^max(x, 0), by arithmetic on
    # the sign (no branch per element).
    positive <- x > 0
    e <- exp(-abs(x))
    one <- mu * (e + positive * (1 - e))
    zero <- (1 - mu) * (1 + positive * (e - 1))
    total <- one + zero
    value <- pmax(x, 0) + log(total)
    tilted <- one / total
    return(c(sum(form$counts * (value - x * mu)),
             sum(form$counts * v * (tilted - mu)),
             sum(form$counts * v^2 * tilted * (1 - tilted))))
  }
  out <- c(0, 0, 0)
  for (g in unique(form$part)) {
    i <- form$part == g
    base <- spa_base_cgf(s * v[i], null$parts[[g]])
    k <- form$counts[i]
    out <- out + c(sum(k * base$value), sum(k * v[i] * base$first),
                   sum(k * v[i]^2 * base$second))
  }
  out
}

# The CGF of one residual drawn from `part` (log sum_j pi_j exp(x r_j)) and its first two
# derivatives at each x.
spa_base_cgf <- function(x, part) {
  if (is.null(part$table)) {
    return(spa_exact_cgf(x, part$support, part$probability))
  }
  table <- part$table
  inside <- abs(x) <= table$limit
  out <- list(value = numeric(length(x)), first = numeric(length(x)),
              second = numeric(length(x)))
  if (any(inside)) {
    at <- spa_table_cgf(x[inside], table)
    out$value[inside] <- at$value
    out$first[inside] <- at$first
    out$second[inside] <- at$second
  }
  if (any(!inside)) {
    at <- spa_exact_cgf(x[!inside], part$support, part$probability)
    out$value[!inside] <- at$value
    out$first[!inside] <- at$first
    out$second[!inside] <- at$second
  }
  out
}

# The exact CGF of a discrete distribution and its first three derivatives, summed over its
# support with the largest exponent factored out.
spa_exact_cgf <- function(x, support, probability) {
  if (length(x) == 0L) {
    return(list(value = numeric(0), first = numeric(0), second = numeric(0), third = numeric(0)))
  }
  exponent <- outer(x, support)
  top <- ifelse(x > 0, x * max(support), x * min(support))
  weights <- exp(exponent - top) * rep(probability, each = length(x))
  total <- rowSums(weights)
  m1 <- drop(weights %*% support) / total
  m2 <- drop(weights %*% support^2) / total
  m3 <- drop(weights %*% support^3) / total
  list(value = top + log(total), first = m1, second = pmax(m2 - m1^2, 0),
       third = m3 - 3 * m1 * m2 + 2 * m1^3)
}

# A table of the CGF of a distribution with many support points on an even grid over
# [-limit, limit], wide enough for the saddlepoints of one-marker tails far below 1e-10: where
# |x| s.d. of the residuals reaches 40. Beyond it the CGF is summed exactly.
spa_cgf_table <- function(support, probability) {
  sd <- sqrt(sum(probability * support^2) - sum(probability * support)^2)
  limit <- 40 / sd
  grid <- seq(-limit, limit, length.out = spa_grid_points)
  rows <- split(seq_along(grid), ceiling(seq_along(grid) / 256L))
  parts <- lapply(rows, function(i) spa_exact_cgf(grid[i], support, probability))
  field <- function(name) unlist(lapply(parts, `[[`, name), use.names = FALSE)
  list(limit = limit, step = grid[2] - grid[1], grid = grid, value = field("value"),
       first = field("first"), second = field("second"), third = field("third"))
}

# The CGF read from its table by cubic Hermite interpolation: each of K0, K0' and K0'' between
# its grid values, with the next derivative as the slopes.
spa_table_cgf <- function(x, table) {
  h <- table$step
  at <- pmin(floor((x + table$limit) / h) + 1, length(table$grid) - 1)
  u <- (x - table$grid[at]) / h
  h00 <- (1 + 2 * u) * (1 - u)^2
  h10 <- u * (1 - u)^2
  h01 <- u^2 * (3 - 2 * u)
  h11 <- u^2 * (u - 1)
  hermite <- function(f, df) {
    h00 * f[at] + h10 * h * df[at] + h01 * f[at + 1] + h11 * h * df[at + 1]
  }
  list(value = hermite(table$value, table$first), first = hermite(table$first, table$second),
       second = pmax(hermite(table$second, table$third), 0))
}

# The largest value T can take and its probability: every residual at the end that its
# coefficient favours.
spa_largest <- function(form, null) {
  v <- form$values
  if (null$kind == "bernoulli") {
    mu <- form$mu
    return(c(sum(form$counts * ifelse(v > 0, v * (1 - mu), -v * mu)),
             sum(form$counts * log(ifelse(v > 0, mu, 1 - mu)))))
  }
  end <- numeric(length(v))
  chance <- numeric(length(v))
  for (g in unique(form$part)) {
    i <- form$part == g
    part <- null$parts[[g]]
    best <- ifelse(v[i] > 0, which.max(part$support), which.min(part$support))
    end[i] <- part$support[best]
    chance[i] <- part$probability[best]
  }
  c(sum(form$counts * v * end), sum(form$counts * log(chance)))
}

# P(T >= t) for t > 0 by Lugannani-Rice. Bernoulli terms go to the native kernel
# (src/solve_spa.cpp), which follows the same steps as below.
spa_upper <- function(t, form, null) {
  if (null$kind == "bernoulli") {
    return(.Call(quorvinSpaBernoulliTail, as.double(form$values), as.double(form$counts),
                 as.double(form$mu), as.double(t)))
  }
  largest <- spa_largest(form, null)
  if (t >= largest[1] * (1 - 1e-10)) {
    return(exp(largest[2]))
  }
  variance <- spa_cgf(0, form, null)[3]
  zeta <- spa_root(t, form, null, variance)
  k <- spa_cgf(zeta, form, null)
  w <- sqrt(max(2 * (zeta * t - k[1]), 0))
  v <- zeta * sqrt(k[3])
  if (w <= 0 || v <= 0) {
    return(stats::pnorm(t / sqrt(variance), lower.tail = FALSE))
  }
  p <- stats::pnorm(w, lower.tail = FALSE) + stats::dnorm(w) * (1 / v - 1 / w)
  min(max(p, 0), 1)
}

# The saddlepoint: the root of K'(s) = t for s > 0, by Newton steps from the normal guess
# t / K''(0), kept inside a bracket [low, high] that every step narrows (a step that leaves it
# bisects instead). K' increases, so the root is unique.
spa_root <- function(t, form, null, variance) {
  low <- 0
  high <- Inf
  s <- t / variance
  for (step in seq_len(200L)) {
    k <- spa_cgf(s, form, null)
    gap <- k[2] - t
    if (gap > 0) high <- s else low <- s
    # No upper end yet (high infinite) is no bracket to have closed.
    if (abs(gap) <= 1e-10 * t || (is.finite(high) && high - low <= 1e-12 * high)) {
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
