# The mixed-model null: y = X beta + sum_k b_k + e with b_k ~ N(0, tau_k K_k), fitted once, after
# which every set is tested with the score G'P y and its variance G'P G,
#   P = S^-1 - S^-1 X (X' S^-1 X)^-1 X' S^-1,  S = dispersion W^-1 + sum_k tau_k K_k.
# Gaussian: REML by average-information (AI) iterations (Gilmour, Thompson & Cullis 1995), the
# dispersion a variance component of its own (W = I). Binomial: penalized quasi-likelihood
# (Breslow & Clayton 1993) with one AI-REML step on the working response per update of the
# working weights, dispersion 1, as in the score test null of Chen et al. (2016, AJHG 98:653).
#
# The variance matrices V_k of the components (the dispersion's W^-1 first, under gaussian) are
# each "diag" (a vector), "dense" or "sparse" (a dsCMatrix), and S is factored by the one route
# they allow:
# * eigen: one dense kinship under gaussian. K = U D U' is decomposed once and y and X rotated
#   once; then S is diagonal (dispersion + tau d) and each iteration is O(n p^2).
# * dense: a dense Cholesky factor of S per iteration (binomial, or several matrices of which
#   one is dense: they share no eigenvectors).
# * sparse: every kinship sparse. S keeps one sparsity pattern, so CHOLMOD's fill-reducing
#   ordering and symbolic analysis are made once and every iteration refactors the values alone
#   (a simplicial LDL', whose pivots give log|S|). The ordering is what keeps the factor sparse:
#   relatives-only matrices are near block diagonal (families), and an elimination order that
#   follows the blocks fills nothing in, where the samples' own order can fill in whole bands.
#   CHOLMOD through Matrix is on every R installation (Matrix ships with R) and reads the
#   dsCMatrix as it is. tr(S^-1 K_k), which REML's score needs, is the
#   derivative of log|S| along K_k, taken as a central difference of two refactorisations:
#   Matrix gives no selected inverse, and the difference is accurate to about 1e-9 relative
#   (the steps are 1e-4 of S's scale), far inside the convergence tolerance. Nothing n x n is
#   formed.

# Fits the mixed-model null. `y` the outcome (0/1 under binomial), `X` the covariates with the
# intercept (n x p, full column rank), `kinship` the components from read_kinship(). Returns a
# "quorvin_mixed_fit". `route` (NULL: the fastest the inputs allow) names another route, for
# tests and benchmarks: "dense" is open to every input, "eigen" and "sparse" only where chosen.
fit_mixed_null <- function(y, X, kinship, family = c("gaussian", "binomial"), tol = 1e-6,
                           max_iter = 100L, route = NULL) {
  family <- match.arg(family)
  X <- as.matrix(X)
  n <- length(y)
  if (nrow(X) != n) {
    stop_arg("`covariates` has ", nrow(X), " rows but the outcome has ", n, ".")
  }
  if (qr(X)$rank < ncol(X)) {
    stop_arg("The covariates (with the intercept) are collinear; drop the aliased columns ",
             "before fitting the mixed-model null.")
  }
  allowed <- mixed_route(kinship, family)
  route <- route %||% allowed
  if (!route %in% c(allowed, "dense")) {
    stop_arg("The ", route, " route cannot fit this mixed-model null; it takes the ", allowed,
             " route.")
  }
  problem <- mixed_problem(y, X, kinship, family, route)
  fit <- if (family == "gaussian") {
    reml_gaussian(problem, tol, max_iter)
  } else {
    pql_binomial(problem, tol, max_iter)
  }
  mixed_fit_object(fit, problem, kinship, family, route)
}

mixed_route <- function(kinship, family) {
  kinds <- vapply(kinship, `[[`, character(1), "kind")
  if (family == "gaussian" && length(kinship) == 1L && kinds == "dense") {
    return("eigen")
  }
  if (all(kinds == "sparse")) "sparse" else "dense"
}

# The components in the coordinates of the route: under eigen, y and X are rotated by U' and
# the matrices are the diagonals 1 and d.
mixed_problem <- function(y, X, kinship, family, route) {
  n <- length(y)
  if (route == "eigen") {
    kinship[[1L]]$eigen <- eigen_of(kinship[[1L]])
  }
  matrices <- lapply(kinship, function(component) {
    if (route == "eigen") {
      list(kind = "diag", value = component$eigen$values)
    } else if (route == "dense") {
      list(kind = "dense", value = as.matrix(component$matrix))
    } else {
      list(kind = "sparse", value = component$matrix)
    }
  })
  names(matrices) <- names(kinship)
  out <- list(y = y, X = X, n = n, family = family, route = route, kinship = matrices)
  if (route == "eigen") {
    U <- kinship[[1L]]$eigen$vectors
    out$rotation <- U
    out$y_rotated <- drop(crossprod(U, y))
    out$X_rotated <- crossprod(U, X)
  }
  if (route == "sparse") {
    out$pattern <- sparse_pattern(lapply(kinship, `[[`, "matrix"), n)
  }
  out
}

# The eigen-decomposition of a dense component, as read_kinship() made it, or made now.
eigen_of <- function(component) {
  component$eigen %||% kinship_eigen(component$matrix, paste0("`", component$name, "`"))
}

# One sparsity pattern (upper triangle, diagonal included) that holds every kinship, and where
# each kinship's entries and the diagonal sit in it, so that S = d + sum_k tau_k K_k is written
# into its values without a new pattern (which CHOLMOD's refactorisation needs).
sparse_pattern <- function(matrices, n) {
  upper <- lapply(matrices, function(K) {
    triplet <- Matrix::summary(K)
    triplet[triplet$i <= triplet$j, , drop = FALSE]
  })
  keys <- lapply(upper, function(t) (t$j - 1) * n + t$i)
  diagonal <- (seq_len(n) - 1) * n + seq_len(n)
  all_keys <- sort(unique(c(diagonal, unlist(keys))))
  j <- (all_keys - 1) %/% n + 1
  i <- all_keys - (j - 1) * n
  template <- Matrix::sparseMatrix(i = i, j = j, x = rep(1, length(i)), dims = c(n, n),
                                   symmetric = TRUE)
  # sparseMatrix() orders its entries by column, then row: as sorted keys are.
  values <- lapply(seq_along(upper), function(k) {
    x <- numeric(length(all_keys))
    x[match(keys[[k]], all_keys)] <- upper[[k]]$x
    x
  })
  list(template = template, values = values, diagonal = match(diagonal, all_keys))
}

# ---- The factor of S and what REML reads of it ---------------------------------------------

# S = diag(fixed) + sum_k theta_k V_k (V_0 = diag(1 / w) when the dispersion is a component).
# Returns the factor with solve(B), logdet and trace(k) = tr(S^-1 V_k).
mixed_factor <- function(problem, components, theta, fixed, previous = NULL) {
  route <- problem$route
  if (route == "eigen") {
    s <- fixed
    for (k in seq_along(components)) s <- s + theta[k] * components[[k]]$value
    if (any(!(s > 0))) {
      stop_arg("The mixed-model null has a variance matrix that is not positive definite.")
    }
    return(list(solve = function(B) B / s, logdet = sum(log(s)),
                trace = function(k) sum(components[[k]]$value / s), s = s))
  }
  if (route == "dense") {
    S <- diag(fixed, problem$n)
    for (k in seq_along(components)) {
      V <- components[[k]]
      if (V$kind == "diag") {
        diag(S) <- diag(S) + theta[k] * V$value
      } else if (theta[k] != 0) {
        S <- S + theta[k] * as.matrix(V$value)
      }
    }
    R <- tryCatch(chol(S), error = function(e) NULL)
    if (is.null(R)) {
      stop_arg("The mixed-model null has a variance matrix that is not positive definite.")
    }
    inverse <- NULL
    inverse_of <- function() {
      if (is.null(inverse)) inverse <<- chol2inv(R)
      inverse
    }
    return(list(
      solve = function(B) backsolve(R, forwardsolve(t(R), B)), R = R,
      logdet = 2 * sum(log(diag(R))),
      trace = function(k) {
        V <- components[[k]]
        if (V$kind == "diag") sum(diag(inverse_of()) * V$value) else sum(inverse_of() * V$value)
      }))
  }
  sparse_factor(problem, components, theta, fixed, previous)
}

sparse_values <- function(problem, components, theta, fixed) {
  pattern <- problem$pattern
  x <- numeric(length(pattern$template@x))
  x[pattern$diagonal] <- fixed
  for (k in seq_along(components)) {
    V <- components[[k]]
    if (V$kind == "diag") {
      x[pattern$diagonal] <- x[pattern$diagonal] + theta[k] * V$value
    } else {
      x <- x + theta[k] * pattern$values[[V$index]]
    }
  }
  x
}

sparse_factor <- function(problem, components, theta, fixed, previous) {
  S <- problem$pattern$template
  refactor <- function(x, base) {
    S@x <- x
    if (is.null(base)) {
      Matrix::Cholesky(S, perm = TRUE, LDL = TRUE, super = FALSE)
    } else {
      Matrix::update(base, S)
    }
  }
  logdet_of <- function(L) {
    pivots <- ldl_pivots(L)
    if (any(!(pivots > 0))) {
      stop_arg("The mixed-model null has a variance matrix that is not positive definite.")
    }
    sum(log(pivots))
  }
  x <- sparse_values(problem, components, theta, fixed)
  L <- refactor(x, previous)
  list(
    solve = function(B) as.matrix(Matrix::solve(L, B, system = "A")), L = L,
    logdet = logdet_of(L),
    trace = function(k) {
      step <- theta
      step[] <- 0
      scale <- stats::median(x[problem$pattern$diagonal])
      V <- components[[k]]
      size <- if (V$kind == "diag") max(V$value) else max(abs(problem$pattern$values[[V$index]]))
      h <- 1e-4 * scale / size
      step[k] <- h
      up <- logdet_of(refactor(sparse_values(problem, components, theta + step, fixed), L))
      down <- logdet_of(refactor(sparse_values(problem, components, theta - step, fixed), L))
      (up - down) / (2 * h)
    })
}

# V_k B for a component.
component_times <- function(V, B) {
  switch(V$kind,
         diag = V$value * B,
         dense = V$value %*% B,
         sparse = as.matrix(V$value %*% B))
}

# What REML reads at theta: beta, P y, the REML log-likelihood, its score and the average
# information, for the components that are free.
reml_pieces <- function(problem, components, theta, fixed, y, X, free, previous = NULL) {
  factor <- mixed_factor(problem, components, theta, fixed, previous)
  SiX <- factor$solve(X)
  XSX <- crossprod(X, SiX)
  XSX_R <- chol(XSX)
  Siy <- drop(factor$solve(y))
  beta <- drop(backsolve(XSX_R, forwardsolve(t(XSX_R), crossprod(X, Siy))))
  Py <- Siy - drop(SiX %*% beta)
  apply_P <- function(B) {
    SiB <- factor$solve(B)
    SiB - SiX %*% backsolve(XSX_R, forwardsolve(t(XSX_R), crossprod(SiX, B)))
  }
  K <- length(components)
  score <- rep(0, K)
  ai <- matrix(0, K, K)
  VPy <- matrix(0, length(y), K)
  for (k in which(free)) {
    VPy[, k] <- component_times(components[[k]], Py)
  }
  PVPy <- if (any(free)) apply_P(VPy[, free, drop = FALSE]) else NULL
  # The X part of tr(P V_k): tr((X'S^-1X)^-1 X'S^-1 V_k S^-1 X).
  inner <- backsolve(XSX_R, diag(ncol(X)))
  for (k in which(free)) {
    VSiX <- component_times(components[[k]], SiX)
    corrected <- factor$trace(k) - sum((crossprod(SiX, VSiX) %*% inner) * inner)
    score[k] <- -0.5 * (corrected - sum(Py * VPy[, k]))
  }
  if (any(free)) {
    ai[free, free] <- 0.5 * crossprod(VPy[, free, drop = FALSE], PVPy)
  }
  loglik <- -0.5 * (factor$logdet + 2 * sum(log(diag(XSX_R))) + sum(y * Py))
  list(factor = factor, beta = beta, Py = Py, score = score, ai = (ai + t(ai)) / 2,
       loglik = loglik, SiX = SiX, XSX_R = XSX_R, apply_P = apply_P)
}

# One constrained AI step from theta: the free components move by AI^-1 score; one that would
# go below 0 is set to 0 and held there (the data want it at the bound).
ai_step <- function(theta, pieces, free) {
  step <- rep(0, length(theta))
  if (any(free)) {
    information <- pieces$ai[free, free, drop = FALSE]
    step[free] <- tryCatch(solve(information, pieces$score[free]),
                           error = function(e) pinv_solve(information, pieces$score[free]))
  }
  step
}

# A pseudo-inverse step where the average information is singular (a component the data
# cannot tell apart from another).
pinv_solve <- function(A, b) {
  e <- eigen(A, symmetric = TRUE)
  keep <- e$values > sqrt(.Machine$double.eps) * max(abs(e$values))
  drop(e$vectors[, keep, drop = FALSE] %*% (crossprod(e$vectors[, keep, drop = FALSE], b) /
                                               e$values[keep]))
}

# The method-of-moments start: E[r r'] = sum_k theta_k M V_k M (+ M F M) for the residuals r =
# M y of the least-squares fit, M = I - Q Q', solved in the least-squares sense on the traces
# tr(M V_k M V_l) = tr(V_k V_l) - 2 tr(Q' V_k V_l Q) + tr(Q'V_k Q Q'V_l Q). Values below a small
# share of the residual variance are raised to it, so that AI starts inside.
moments_start <- function(components, y, X, fixed) {
  Q <- qr.Q(qr(X))
  r <- drop(y - Q %*% crossprod(Q, y))
  all_parts <- components
  if (any(fixed != 0)) {
    all_parts <- c(components, list(list(kind = "diag", value = fixed)))
  }
  VQ <- lapply(all_parts, component_times, B = Q)
  QVQ <- lapply(VQ, function(m) crossprod(Q, m))
  count <- length(all_parts)
  traces <- matrix(0, count, count)
  for (k in seq_len(count)) {
    for (l in seq_len(k)) {
      traces[k, l] <- traces[l, k] <- trace_product(all_parts[[k]], all_parts[[l]]) -
        2 * sum(VQ[[k]] * VQ[[l]]) + sum(QVQ[[k]] * QVQ[[l]])
    }
  }
  quadratic <- vapply(all_parts, function(V) sum(r * component_times(V, r)), numeric(1))
  K <- length(components)
  rhs <- quadratic[seq_len(K)]
  if (count > K) {
    rhs <- rhs - traces[seq_len(K), count]
  }
  start <- tryCatch(solve(traces[seq_len(K), seq_len(K), drop = FALSE], rhs),
                    error = function(e) rep(stats::var(r), K) / K)
  floor <- 0.01 * stats::var(r) /
    vapply(components, function(V) mean(component_diagonal(V)), numeric(1))
  pmax(start, floor)
}

component_diagonal <- function(V) {
  switch(V$kind, diag = V$value, dense = diag(V$value), sparse = Matrix::diag(V$value))
}

# tr(A B) of two symmetric components, without forming a product.
trace_product <- function(A, B) {
  if (A$kind == "diag" || B$kind == "diag") {
    if (A$kind == "diag" && B$kind == "diag") {
      return(sum(A$value * B$value))
    }
    diagonal <- if (A$kind == "diag") A$value else B$value
    other <- if (A$kind == "diag") B else A
    return(sum(diagonal * component_diagonal(other)))
  }
  if (A$kind == "sparse" && B$kind == "sparse") {
    return(sum(A$value * B$value))
  }
  sum(as.matrix(A$value) * as.matrix(B$value))
}

# The components of the route's problem in the order of theta: under gaussian the dispersion's
# diag(1) first.
mixed_components <- function(problem) {
  parts <- problem$kinship
  for (k in seq_along(parts)) parts[[k]]$index <- k
  if (problem$family == "gaussian") {
    parts <- c(list(dispersion = list(kind = "diag", value = rep(1, problem$n))), parts)
  }
  parts
}

# The AI iterations on a fixed working response (gaussian: y itself), from `theta`.
# `update(pieces, theta)` gives the working response and weights for the next step (binomial),
# NULL where they do not change.
ai_iterations <- function(problem, components, theta, y, X, fixed, tol, max_iter,
                          update = NULL, protected = integer()) {
  K <- length(theta)
  held <- rep(FALSE, K)
  reopened <- rep(0L, K)
  previous <- NULL
  converged <- FALSE
  iterations <- 0L
  beta_old <- NULL
  last <- NULL
  while (iterations < max_iter) {
    iterations <- iterations + 1L
    pieces <- reml_pieces(problem, components, theta, fixed, y, X, !held, previous)
    if (problem$route == "sparse") previous <- pieces$factor$L
    worse <- function(pieces) pieces$loglik < last$loglik - 1e-8 * abs(last$loglik)
    if (!is.null(last) && is.null(update) && worse(pieces)) {
      # The AI step overshot: halve it (gaussian only, where the likelihood is that of one
      # response).
      halves <- 0L
      while (worse(pieces) && halves < 20L) {
        halves <- halves + 1L
        theta <- last$theta + (theta - last$theta) / 2
        theta[held] <- 0
        pieces <- reml_pieces(problem, components, theta, fixed, y, X, !held, previous)
      }
    }
    if (!is.null(update)) {
      refreshed <- update(pieces, theta)
      y <- refreshed$y
      fixed <- refreshed$fixed
    }
    step <- ai_step(theta, pieces, !held)
    proposed <- theta + step
    below <- !held & proposed < 0
    below[protected] <- FALSE
    if (any(proposed[protected] <= 0)) {
      proposed[protected] <- theta[protected] / 2
    }
    proposed[below] <- 0
    held <- held | below
    change <- max(abs(proposed - theta) / (abs(proposed) + abs(theta) + tol))
    beta_change <- if (is.null(beta_old)) Inf else
      max(abs(pieces$beta - beta_old) / (abs(pieces$beta) + abs(beta_old) + tol))
    last <- list(theta = theta, loglik = pieces$loglik)
    beta_old <- pieces$beta
    theta <- proposed
    if (change < tol && beta_change < tol) {
      # At a bound the data must still want the component there: a positive score at 0
      # reopens it (at most twice, so that the iterations cannot cycle).
      final <- reml_pieces(problem, components, theta, fixed, y, X, rep(TRUE, K), previous)
      wants <- held & final$score > sqrt(tol) * max(1, abs(final$loglik) / problem$n) &
        reopened < 2L
      if (!any(wants)) {
        converged <- TRUE
        last <- final
        break
      }
      held[wants] <- FALSE
      reopened[wants] <- reopened[wants] + 1L
      theta[wants] <- 0.01 * max(theta)
    }
  }
  if (!converged) {
    last <- reml_pieces(problem, components, theta, fixed, y, X, rep(TRUE, K), previous)
  }
  list(theta = theta, pieces = last, held = held, converged = converged,
       iterations = iterations, y = y, fixed = fixed)
}

reml_gaussian <- function(problem, tol, max_iter) {
  components <- mixed_components(problem)
  y <- if (problem$route == "eigen") problem$y_rotated else problem$y
  X <- if (problem$route == "eigen") problem$X_rotated else problem$X
  fixed <- rep(0, problem$n)
  start <- moments_start(components, y, X, fixed)
  ai_iterations(problem, components, start, y, X, fixed, tol, max_iter, protected = 1L)
}

pql_binomial <- function(problem, tol, max_iter) {
  y <- problem$y
  X <- problem$X
  if (!all(y %in% c(0, 1))) {
    stop_arg("`outcome` must be 0/1 under the binomial mixed-model null.")
  }
  start_fit <- stats::glm.fit(X, y, family = stats::binomial())
  eta <- drop(X %*% start_fit$coefficients)
  working <- function(eta) {
    mu <- stats::plogis(eta)
    w <- mu * (1 - mu)
    list(y = eta + (y - mu) / w, fixed = 1 / w, mu = mu, w = w)
  }
  current <- working(eta)
  components <- mixed_components(problem)
  theta <- moments_start(components, current$y, X, current$fixed)
  update <- function(pieces, theta) {
    random <- rep(0, problem$n)
    for (k in seq_along(components)) {
      random <- random + theta[k] * drop(component_times(components[[k]], pieces$Py))
    }
    working(drop(X %*% pieces$beta) + random)
  }
  ai_iterations(problem, components, theta, current$y, X, current$fixed, tol, max_iter,
                update = update)
}

# The fit as the score test reads it, in the samples' own coordinates.
mixed_fit_object <- function(fit, problem, kinship, family, route) {
  gaussian <- family == "gaussian"
  theta <- fit$theta
  dispersion <- if (gaussian) theta[1L] else 1
  tau <- if (gaussian) theta[-1L] else theta
  names(tau) <- names(kinship)
  pieces <- fit$pieces
  X <- problem$X
  rotation <- problem$rotation
  back <- function(v) if (is.null(rotation)) v else rotation %*% v
  Py <- drop(back(pieces$Py))
  random <- rep(0, problem$n)
  for (k in seq_along(kinship)) {
    random <- random + tau[k] * drop(component_times(list(
      kind = kinship[[k]]$kind, value = kinship[[k]]$matrix), Py))
  }
  eta <- drop(X %*% pieces$beta) + random
  mu <- if (gaussian) eta else stats::plogis(eta)
  # The working weights of S (at convergence those of mu, to the tolerance).
  weights <- if (gaussian) rep(1, problem$n) else 1 / fit$fixed
  factor <- pieces$factor
  solve_S <- function(B) {
    B <- as.matrix(B)
    if (is.null(rotation)) factor$solve(B) else rotation %*% factor$solve(crossprod(rotation, B))
  }
  apply_P <- function(B) {
    B <- as.matrix(B)
    if (is.null(rotation)) {
      return(pieces$apply_P(B))
    }
    rotation %*% pieces$apply_P(crossprod(rotation, B))
  }
  notes <- character()
  at_bound <- fit$held & theta == 0
  component_names <- c(if (gaussian) "dispersion", names(kinship))
  if (any(at_bound)) {
    notes <- c(notes, paste0(
      "The variance component", if (sum(at_bound) > 1L) "s ", " ",
      enumerate(component_names[at_bound]), if (sum(at_bound) > 1L) " are" else " is",
      " fixed at 0: the REML estimate is at its bound (the data show no variance of ",
      if (sum(at_bound) > 1L) "these kinds" else "this kind", ")."))
  }
  if (!fit$converged) {
    notes <- c(notes, paste0("The mixed-model null did not converge in ", fit$iterations,
                             " iterations; its variance components are not the REML ",
                             "estimates."))
    warn_arg(notes[length(notes)])
  }
  structure(class = "quorvin_mixed_fit", list(
    family = family, route = route, tau = tau, dispersion = dispersion,
    heritability = if (gaussian && length(tau) == 1L) unname(tau / (tau + dispersion)),
    beta = stats::setNames(pieces$beta, colnames(X)), mu = mu, eta = eta, weights = weights,
    working_y = if (gaussian) problem$y else drop(back(fit$y)), Py = Py,
    residuals = problem$y - mu, loglik = pieces$loglik, iterations = fit$iterations,
    converged = fit$converged, at_bound = stats::setNames(at_bound, component_names),
    notes = notes, n = problem$n, solve_S = solve_S, apply_P = apply_P))
}

# ---- The score test on the fitted null ---------------------------------------------------

# W, rank and the chi-square p-value of each set of marker columns under the mixed-model null:
# U = G'P y (= G'(y - mu) / dispersion at the fitted null), V = G'P G, W = U'V+U by the
# package's rank rule: a column whose variance left, V's diagonal, is at most `tolerance` times
# the variance it had before the covariates took their share (g'S^-1 g) is aliased, then W is
# taken on the correlation scale of the rest (summary_statistic()).
mixed_set_statistics <- function(fit, G, sets, tolerance = sqrt(.Machine$double.eps)) {
  G <- as.matrix(G)
  if (nrow(G) != fit$n) {
    stop_arg("`markers` has ", nrow(G), " rows but the mixed-model null has ", fit$n, ".")
  }
  sets <- lapply(sets, function(idx) {
    if (is.character(idx)) match(idx, colnames(G)) else as.integer(idx)
  })
  used <- sort(unique(unlist(sets)))
  if (anyNA(used) || any(used < 1L | used > ncol(G))) {
    stop_arg("`sets` names columns that `markers` does not have.")
  }
  Gu <- G[, used, drop = FALSE]
  PG <- fit$apply_P(Gu)
  U <- drop(crossprod(Gu, fit$Py))
  left <- colSums(Gu * PG)
  before <- colSums(Gu * fit$solve_S(Gu))
  rows <- lapply(sets, function(idx) {
    at <- match(idx, used)
    keep <- left[at] > tolerance * before[at] & left[at] > 0
    if (!any(keep)) {
      return(c(W = 0, rank = 0))
    }
    kept <- at[keep]
    V <- crossprod(Gu[, kept, drop = FALSE], PG[, kept, drop = FALSE])
    out <- summary_statistic(U[kept], (V + t(V)) / 2, tolerance)
    c(W = out$W, rank = out$rank)
  })
  table <- do.call(rbind, rows)
  rank <- as.integer(table[, "rank"])
  W <- unname(table[, "W"])
  data.frame(set = names(sets) %||% seq_along(sets), W = W, rank = rank,
             p_value = ifelse(rank > 0L, stats::pchisq(W, rank, lower.tail = FALSE),
                              NA_real_),
             stringsAsFactors = FALSE)
}
