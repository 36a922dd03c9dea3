# The contenders that are not Quorvin: the statistic written in plain R from its formulas, as a
# careful user would vectorise it (whole-matrix operations, crossprod and eigen, a loop over the
# sets but never over observations), and loops of the base R and survival model fits.

# ---------------------------------------------------------------------------------------------
# Plain R

# Centred columns without sweep()'s extra copies.
centre_columns <- function(G) {
  G - rep(colMeans(G), each = nrow(G))
}

# Cox score contributions at beta = 0: status_i (G_i - mean of G over {c : time_c >= time_i}),
# from running sums over the times in decreasing order; tied times share the sum up to the last
# of them.
plain_cox_score <- function(time, status, G) {
  n <- length(time)
  o <- order(time, decreasing = TRUE)
  sorted <- time[o]
  last <- n - match(sorted, rev(sorted)) + 1L
  Go <- G[o, , drop = FALSE]
  running <- apply(Go, 2, cumsum)
  U <- matrix(0, n, ncol(G))
  U[o, ] <- status[o] * (Go - running[last, , drop = FALSE] / last)
  U
}

# The same from the definition, with the dense n x n risk-set matrix: S[r, c] = 1 when
# time_c >= time_r.
plain_cox_score_dense <- function(time, status, G) {
  S <- outer(time, time, "<=") * 1
  status * (G - (S %*% G) / rowSums(S))
}

# The score matrix U of every model: Cox, centred (binomial, or gaussian without covariates),
# or residuals on the covariates (gaussian with covariates; the covariates carry the intercept).
plain_score <- function(y, status, G, X, model, dense_cox = FALSE) {
  if (model == "cox") {
    if (dense_cox) {
      return(plain_cox_score_dense(y, status, G))
    }
    return(plain_cox_score(y, status, G))
  }
  if (nrow(X) == 0) {
    return((y - mean(y)) * centre_columns(G))
  }
  fit <- qr(X)
  qr.resid(fit, y) * qr.resid(fit, G)
}

# Eigen-pairs of V above tolerance * (largest eigenvalue).
plain_pinv <- function(V, tolerance) {
  e <- eigen(V, symmetric = TRUE)
  keep <- e$values > max(e$values) * tolerance
  list(vectors = e$vectors[, keep, drop = FALSE], values = e$values[keep])
}

# W for each column of S (the set's score vectors): sum over kept pairs of (q' s)^2 / lambda.
plain_forms <- function(pinv, S) {
  projected <- crossprod(pinv$vectors, S)
  colSums(projected^2 / pinv$values)
}

# Observed W and rank of every set.
plain_observed <- function(y, status, G, X, sets, model, variance, tolerance = 1e-8,
                           dense_cox = FALSE) {
  if (variance == "asymptotic") {
    # Binomial: V = p(1 - p) Gc_S' Gc_S and s = Gc' (y - ybar); U itself is never needed.
    Gc <- centre_columns(G)
    s <- drop(crossprod(Gc, y - mean(y)))
    spread <- mean(y) * (1 - mean(y))
    variance_of <- function(idx) spread * crossprod(Gc[, idx, drop = FALSE])
  } else {
    U <- plain_score(y, status, G, X, model, dense_cox)
    s <- colSums(U)
    variance_of <- function(idx) crossprod(U[, idx, drop = FALSE])
  }
  out <- vapply(sets, function(idx) {
    pinv <- plain_pinv(variance_of(idx), tolerance)
    c(plain_forms(pinv, s[idx]), length(pinv$values))
  }, numeric(2))
  data.frame(W = out[1, ], rank = as.integer(out[2, ]))
}

# K x B Monte Carlo replicates: U and every V as observed, score vectors U' z_b for the columns
# z_b of Z, drawn here as B successive native calls draw them (n normals per call).
plain_monte_carlo <- function(y, status, G, X, sets, model, B, tolerance = 1e-8) {
  U <- plain_score(y, status, G, X, model)
  Z <- matrix(stats::rnorm(length(y) * B), length(y), B)
  S <- crossprod(U, Z)
  t(vapply(sets, function(idx) {
    plain_forms(plain_pinv(crossprod(U[, idx, drop = FALSE]), tolerance), S[idx, , drop = FALSE])
  }, numeric(B)))
}

# K x B binomial permutation replicates under the asymptotic variance: V is fixed, and the score
# vectors of all replicates are Gc' (Y - ybar) for the n x B matrix Y of permuted outcomes.
plain_permutation_asymptotic <- function(y, G, sets, Y, tolerance = 1e-8) {
  Gc <- centre_columns(G)
  S <- crossprod(Gc, Y - mean(y))
  spread <- mean(y) * (1 - mean(y))
  t(vapply(sets, function(idx) {
    V <- spread * crossprod(Gc[, idx, drop = FALSE])
    plain_forms(plain_pinv(V, tolerance), S[idx, , drop = FALSE])
  }, numeric(ncol(Y))))
}

# The permuted outcomes of B successive native permutation calls from the current RNG state:
# each call shuffles with n - 1 uniforms (Fisher-Yates from the front, r[perm[i]] = y[i]) and
# then draws the n multipliers it does not use. Slow (a loop over observations), so it runs
# before the timing starts.
native_permutations <- function(y, B) {
  n <- length(y)
  Y <- matrix(0, n, B)
  for (b in seq_len(B)) {
    perm <- seq_len(n) - 1L
    if (n > 1) {
      u <- stats::runif(n - 1)
      for (i in seq_len(n - 1)) {
        j <- floor((i + 1) * u[i])
        if (j != i) {
          swap <- perm[i + 1]
          perm[i + 1] <- perm[j + 1]
          perm[j + 1] <- swap
        }
      }
    }
    Y[perm + 1L, b] <- y
    stats::rnorm(n)
  }
  Y
}

# ---------------------------------------------------------------------------------------------
# Model-fitting loops

# Rao score test of each set against the null model, from glm() and anova(test = "Rao"). For
# the binomial with an intercept-only null model it is the asymptotic-variance W at full rank.
glm_rao_loop <- function(y, G, sets, family, covariates = NULL) {
  if (is.null(covariates)) {
    null <- stats::glm(y ~ 1, family = family)
  } else {
    null <- stats::glm(y ~ covariates, family = family)
  }
  vapply(sets, function(idx) {
    S <- G[, idx, drop = FALSE]
    full <- if (is.null(covariates)) {
      stats::glm(y ~ S, family = family)
    } else {
      stats::glm(y ~ covariates + S, family = family)
    }
    stats::anova(null, full, test = "Rao")$Rao[2]
  }, numeric(1))
}

# Cox score test of each set at beta = 0 (Breslow ties), without iterating the fit. Its variance
# is the model information, not the empirical U_S' U_S, so its statistic differs from W.
coxph_score_loop <- function(time, status, G, sets) {
  vapply(sets, function(idx) {
    S <- G[, idx, drop = FALSE]
    fit <- survival::coxph(survival::Surv(time, status) ~ S, ties = "breslow",
                           init = rep(0, ncol(S)),
                           control = survival::coxph.control(iter.max = 0))
    fit$score
  }, numeric(1))
}

# The Cox score vector of one set at beta = 0 as coxph sees it: the column sums of its
# Schoenfeld residuals.
coxph_score_vector <- function(time, status, G, idx) {
  S <- G[, idx, drop = FALSE]
  fit <- survival::coxph(survival::Surv(time, status) ~ S, ties = "breslow",
                         init = rep(0, ncol(S)), control = survival::coxph.control(iter.max = 0))
  colSums(stats::residuals(fit, type = "schoenfeld"))
}
