# Plain-R references for the score tests at a fitted null model, written from the definitions:
# the efficient score and information of the markers after the covariates (weighted
# least-squares projection for the linear and logistic models; dense risk sets for Cox), with
# the pseudo-inverse of ref_pinv(). Independent of the package's R and native code.

# W and rank of every set under the linear ("gaussian") or logistic ("binomial") null model on
# the design X (intercept included). variance "model": sigma^2 R'R with sigma^2 = RSS / n
# (gaussian) or R' diag(mu (1 - mu)) R (binomial); "empirical": R' diag(e^2) R.
ref_adjusted_linear <- function(y, X, G, sets, family, variance, tolerance = 1e-8) {
  G <- as.matrix(G)
  if (family == "gaussian") {
    mu <- if (ncol(X) > 0) drop(X %*% qr.solve(X, y)) else rep(0, length(y))
    w <- rep(1, length(y))
    v <- rep(sum((y - mu)^2) / length(y), length(y))
  } else {
    mu <- stats::glm(y ~ X - 1, family = stats::binomial())$fitted.values
    w <- v <- mu * (1 - mu)
  }
  e <- y - mu
  R <- if (ncol(X) > 0) G - X %*% solve(crossprod(X, w * X), crossprod(X, w * G)) else G
  rows <- lapply(sets, function(idx) {
    R_S <- R[, idx, drop = FALSE]
    V <- if (variance == "model") crossprod(R_S, v * R_S) else crossprod(R_S, e^2 * R_S)
    pinv <- ref_pinv(V, tolerance)
    s <- crossprod(R_S, e)
    c(W = drop(t(s) %*% pinv$inverse %*% s), rank = pinv$rank)
  })
  rows <- do.call(rbind, rows)
  data.frame(W = unname(rows[, "W"]), rank = as.integer(rows[, "rank"]))
}

# The Cox efficient score and information of the markers G after the covariates X at the null
# coefficients beta (risk sets within strata), from dense risk sets; U holds the efficient
# score contributions of the events. With prior weights every risk-set sum weighs its members
# by weight times relative risk, and an event's contribution is its weight times its marker
# minus the risk-set mean. Under Efron's ties the k-th of the d events of a tied time (k = 0,
# ..., d - 1) sees the risk set with each tied event's weight cut by k/d; an event's mean is
# the average of those d means, and the information is the mean prior weight of the tied
# events times the sum of the d risk-set variances.
ref_cox_efficient <- function(time, status, G, X = matrix(0, length(time), 0), beta = numeric(0),
                              strata = rep(1, length(time)), ties = "breslow",
                              weights = rep(1, length(time))) {
  G <- as.matrix(G)
  Z <- cbind(X, G)
  q <- ncol(X)
  w <- drop(exp(X %*% beta)) * weights
  events <- which(status == 1)
  contributions <- matrix(0, length(events), ncol(Z))
  information <- matrix(0, ncol(Z), ncol(Z))
  for (r in seq_along(events)) {
    k <- events[r]
    at_risk <- strata == strata[k] & time >= time[k]
    tied <- which(strata == strata[k] & time == time[k] & status == 1)
    d <- if (ties == "efron") length(tied) else 1L
    # Each event of a tied time takes one of the d shares, so the d events use them all.
    share <- match(k, tied) - 1L
    means <- matrix(0, d, ncol(Z))
    for (j in seq_len(d) - 1L) {
      cut <- w * at_risk
      if (d > 1L) cut[tied] <- cut[tied] * (1 - j / d)
      wk <- cut / sum(cut)
      means[j + 1L, ] <- colSums(wk * Z)
      if (j == share || d == 1L) {
        centred <- sweep(Z, 2, means[j + 1L, ])
        factor <- if (d == 1L) weights[k] else mean(weights[tied])
        information <- information + factor * crossprod(centred, wk * centred)
      }
    }
    contributions[r, ] <- weights[k] * (Z[k, ] - colMeans(means))
  }
  g <- q + seq_len(ncol(G))
  if (q > 0) {
    A <- solve(information[seq_len(q), seq_len(q), drop = FALSE],
               information[seq_len(q), g, drop = FALSE])
    U <- contributions[, g, drop = FALSE] - contributions[, seq_len(q), drop = FALSE] %*% A
    V <- information[g, g] - information[g, seq_len(q), drop = FALSE] %*% A
  } else {
    U <- contributions
    V <- information
  }
  list(U = U, V = V, score = colSums(U), own = diag(information)[g])
}

ref_adjusted_cox <- function(time, status, G, sets, X = matrix(0, length(time), 0),
                             beta = numeric(0), strata = rep(1, length(time)),
                             variance = "model", tolerance = 1e-8, ties = "breslow",
                             weights = rep(1, length(time))) {
  eff <- ref_cox_efficient(time, status, G, X, beta, strata, ties, weights)
  rows <- lapply(sets, function(idx) {
    V <- if (variance == "model") eff$V[idx, idx, drop = FALSE] else
      crossprod(eff$U[, idx, drop = FALSE])
    pinv <- ref_pinv(V, tolerance)
    s <- eff$score[idx]
    c(W = drop(t(s) %*% pinv$inverse %*% s), rank = pinv$rank)
  })
  rows <- do.call(rbind, rows)
  data.frame(W = unname(rows[, "W"]), rank = as.integer(rows[, "rank"]))
}

# The peers. glm's Rao score statistic of adding the set's markers to the logistic model.
peer_glm_rao <- function(y, covariates, G, idx) {
  data <- data.frame(covariates, y = y)
  null <- stats::glm(y ~ ., data = data, family = stats::binomial())
  full <- stats::glm(y ~ ., data = cbind(data, G[, idx, drop = FALSE]),
                     family = stats::binomial())
  stats::anova(null, full, test = "Rao")$Rao[2]
}

# The linear model's Rao score (Lagrange multiplier) statistic n (RSS0 - RSS1) / RSS0, from lm.
peer_lm_rao <- function(y, covariates, G, idx) {
  data <- data.frame(covariates, y = y)
  rss0 <- sum(stats::lm(y ~ ., data = data)$residuals^2)
  rss1 <- sum(stats::lm(y ~ ., data = cbind(data, G[, idx, drop = FALSE]))$residuals^2)
  length(y) * (rss0 - rss1) / rss0
}

# The coefficients of coxph's null fit on the covariates (a data frame), within strata when
# given, with Breslow's or Efron's ties and prior weights.
coxph_null_beta <- function(time, status, covariates, strata = NULL, ties = "breslow",
                            weights = NULL) {
  data <- data.frame(time = time, status = status, covariates)
  terms <- setdiff(names(data), c("time", "status"))
  if (!is.null(strata)) data$centre <- strata
  data$prior <- if (is.null(weights)) 1 else weights
  # coxph knows strata() as a special by its plain name only.
  f <- stats::as.formula(paste("Surv(time, status) ~", paste(terms, collapse = " + "),
                               if (!is.null(strata)) "+ strata(centre)"),
                         env = new.env(parent = asNamespace("survival")))
  stats::coef(survival::coxph(f, data = data, ties = ties, weights = prior))
}

# coxph's score test of the set's markers at the fitted null coefficients (Breslow ties unless
# `ties` says otherwise), with prior `weights` when given.
peer_coxph_score <- function(time, status, covariates, G, idx, strata = NULL,
                             ties = "breslow", weights = NULL) {
  data <- data.frame(time = time, status = status)
  if (!is.null(covariates)) data <- cbind(data, covariates)
  terms <- setdiff(names(data), c("time", "status"))
  if (!is.null(strata)) data$centre <- strata
  data$prior <- if (is.null(weights)) 1 else weights
  rhs <- c(terms, if (!is.null(strata)) "strata(centre)")
  # coxph knows strata() as a special by its plain name only.
  env <- new.env(parent = asNamespace("survival"))
  beta <- if (length(terms)) {
    coxph_null_beta(time, status, covariates, strata, ties, weights)
  } else {
    numeric(0)
  }
  markers <- G[, idx, drop = FALSE]
  colnames(markers) <- paste0("marker", seq_along(idx))
  data <- cbind(data, markers)
  full_formula <- stats::as.formula(paste("Surv(time, status) ~",
                                          paste(c(rhs, colnames(markers)), collapse = " + ")),
                                    env = env)
  survival::coxph(full_formula, data = data, init = c(beta, rep(0, length(idx))),
                  iter.max = 0, ties = ties, weights = prior)$score
}
