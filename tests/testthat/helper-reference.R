# Plain-R reference computations of the score matrix and the set statistic, written from the
# definitions (dense risk-set matrix for Cox, lm-style fits for covariates), independent of the
# native code.

no_covariates <- function() matrix(0, 0, 0)

# Calls the native routine with its eleven arguments in order; defaults give observed
# statistics under the empirical variance.
call_native <- function(outcome, status = rep(1, length(outcome)), markers,
                        covariates = no_covariates(), sets, replicate = FALSE,
                        model = "gaussian", variance = "empirical", resampling = "none",
                        diagnostics = FALSE, tolerance = 1e-8) {
  .Call("quorvinRcpp", outcome, status, markers, covariates, sets, replicate, model,
        variance, resampling, diagnostics, tolerance, PACKAGE = "Quorvin")
}

ref_score <- function(y, status, G, X, model) {
  G <- as.matrix(G)
  if (model == "cox") {
    # S[r, c] = 1 when time_c >= time_r; a NaN time is in no risk set.
    S <- outer(y, y, "<=") * 1
    S[is.na(S)] <- 0
    size <- rowSums(S)
    return(status * (G - (1 / size) * (S %*% G)))
  }
  if (model == "binomial" || (model == "gaussian" && nrow(X) == 0)) {
    return((y - mean(y)) * sweep(G, 2, colMeans(G)))
  }
  if (ncol(X) == 0) {
    return(y * G)
  }
  hat <- X %*% solve(crossprod(X), t(X))
  e <- drop(y - hat %*% y)
  e * (G - hat %*% G)
}

ref_variance <- function(U, G, idx, y, model, variance) {
  if (variance == "empirical") {
    return(crossprod(U[, idx, drop = FALSE]))
  }
  phat <- mean(y)
  Gc <- sweep(as.matrix(G), 2, colMeans(as.matrix(G)))
  phat * (1 - phat) * crossprod(Gc[, idx, drop = FALSE])
}

ref_pinv <- function(V, tolerance) {
  e <- eigen(V, symmetric = TRUE)
  keep <- e$values > max(e$values) * tolerance
  Q <- e$vectors[, keep, drop = FALSE]
  list(rank = sum(keep), inverse = Q %*% (t(Q) / e$values[keep]),
       vectors = Q, values = e$values[keep])
}

# W and rank of every set; `z` gives Monte Carlo multipliers for the set score vectors.
ref_stat <- function(y, status = rep(1, length(y)), G, X = no_covariates(), sets,
                     model = "gaussian", variance = "empirical", tolerance = 1e-8,
                     z = NULL, score_y = y, score_status = status) {
  G <- as.matrix(G)
  U <- ref_score(score_y, score_status, G, X, model)
  out <- lapply(sets, function(idx) {
    V <- ref_variance(U, G, idx, y, model, variance)
    pinv <- ref_pinv(V, tolerance)
    s <- if (is.null(z)) colSums(U[, idx, drop = FALSE]) else drop(crossprod(U[, idx, drop = FALSE], z))
    c(W = drop(t(s) %*% pinv$inverse %*% s), rank = pinv$rank)
  })
  out <- do.call(rbind, out)
  data.frame(W = unname(out[, "W"]), rank = as.integer(out[, "rank"]))
}

# The host-RNG permutation: Fisher-Yates from the front on runif(n - 1), applied as
# r[perm[i]] = v[i]. Returns 1-based positions.
ref_permutation <- function(n) {
  perm <- seq_len(n) - 1L
  if (n > 1) {
    u <- runif(n - 1)
    for (i in seq_len(n - 1)) {
      j <- floor((i + 1) * u[i])
      if (j != i) {
        tmp <- perm[i + 1]
        perm[i + 1] <- perm[j + 1]
        perm[j + 1] <- tmp
      }
    }
  }
  perm + 1L
}

ref_permute <- function(v, perm) {
  out <- v
  out[perm] <- v
  out
}
