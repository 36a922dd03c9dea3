# The summaries as quorvin_summaries() formed them in R before the native observe pass handed
# them back (the package at 6399a8a): per block of sets, the markers' columns read into R, the
# score vector and the model-based variance of each set by R's own products. The tests compare
# the written numbers with these.

# The score vector and model-based variance of one set, the columns `at` of a block's
# `piece`; the columns not `informative` (constant, or without an observed value), and those
# the null model explains to within `tolerance`, get exact zeros.
set_summary <- function(piece, at, informative, tolerance) {
  V <- piece$variance(at)
  s <- piece$s[at]
  zero <- !informative | diag(V) <= tolerance * piece$reference[at]
  s[zero] <- 0
  V[zero, ] <- 0
  V[, zero] <- 0
  list(s = as.double(s), V = V)
}

# The columns `at` of M, without a copy where they are all of them in order (a block of one
# set, as at large n).
columns_at <- function(M, at) {
  if (length(at) == ncol(M) && all(at == seq_along(at))) M else M[, at, drop = FALSE]
}

# A block of columns G at the linear null fit: the scores, and a function giving the variance
# of some of its columns from their projections off the null design, all formed a column at a
# time as they would be for those columns alone.
linear_block <- function(G, pieces) {
  X <- pieces$X
  s <- drop(crossprod(G, pieces$residuals))
  reference <- mean(pieces$model_weights) * colSums(G^2)
  adjusted <- if (ncol(X) > 0L) {
    weighted <- X * pieces$weights
    G - X %*% solve(crossprod(X, weighted), crossprod(weighted, G))
  } else {
    G
  }
  weights <- pieces$model_weights
  variance <- function(at) {
    columns <- columns_at(adjusted, at)
    V <- crossprod(columns, columns * weights)
    (V + t(V)) / 2
  }
  list(s = s, variance = variance, reference = reference)
}

# The Cox score and efficient information of the columns of G at a Cox null fit, by running
# sums over the subjects in decreasing time within each stratum. The d tied events of a time
# contribute d terms, the k-th (k = 0, ..., d - 1) with the risk set less k/d of the tied
# events under Efron's method (none under Breslow's), each weighted by the events' mean prior
# weight, as in survival::coxph(). Every term is a sum over subjects of a weight times
# g g' (or g), so the running sums give them all: the risk sets' terms weigh each subject by
# its cumulative sum `Lambda` of 1 / S0 over the terms at or before its time, and the tied
# events' own share by `share`. cox_prepare() forms what does not depend on the markers, once
# per call; cox_block() the rest for a block of columns.
cox_prepare <- function(pieces) {
  n <- length(pieces$time)
  w <- pieces$weights %||% rep(1, n)
  a <- w * pieces$risk
  event <- pieces$status != 0
  wd <- w * event
  order_rows <- order(pieces$strata, -pieces$time)
  strata <- pieces$strata[order_rows]
  time <- pieces$time[order_rows]
  # The last row of each (stratum, time) group holds the sums over its risk set.
  last <- c(strata[-1L] != strata[-n] | time[-1L] != time[-n], TRUE)
  group <- cumsum(c(TRUE, last[-n]))
  groups <- sum(last)
  start <- match(strata, strata)
  running <- function(M) {
    total <- matrix(apply(as.matrix(M), 2L, cumsum), nrow = n)
    before <- rbind(0, total)[start, , drop = FALSE]
    (total - before)[last, , drop = FALSE]
  }
  group_factor <- factor(group, seq_len(groups))
  in_events <- function(values) {
    rowsum(values * event[order_rows], group_factor, reorder = FALSE)
  }
  S0 <- running(a[order_rows])[, 1L]
  E0 <- in_events(a[order_rows])[, 1L]
  D <- in_events(w[order_rows])[, 1L]
  d <- in_events(rep(1, n))[, 1L]
  # One term per event: its group and fraction k / d of the tied events left out.
  term_group <- rep(seq_len(groups), d)
  k <- sequence(d) - 1L
  fraction <- if (identical(pieces$ties, "efron")) k / d[term_group] else numeric(length(k))
  mean_weight <- (D / pmax(d, 1))[term_group]
  denominator <- S0[term_group] - fraction * E0[term_group]
  by_group <- function(values) {
    as.vector(tapply(values, factor(term_group, seq_len(groups)), sum, default = 0))
  }
  hazard <- by_group(mean_weight / denominator)
  tied <- by_group(mean_weight * fraction / denominator)
  group_strata <- strata[last]
  # A subject's cumulative hazard: its own group's and the later groups' (earlier times) in
  # its stratum, which come after it in decreasing time.
  cumulative <- stats::ave(hazard, group_strata, FUN = function(h) rev(cumsum(rev(h))))
  Lambda <- numeric(n)
  Lambda[order_rows] <- cumulative[group]
  share <- numeric(n)
  share[order_rows] <- tied[group] * event[order_rows]
  list(X = pieces$X, a = a, wd = wd, order_rows = order_rows, running = running,
       in_events = in_events, term_group = term_group, fraction = fraction,
       mean_weight = mean_weight, denominator = denominator, Lambda = Lambda, share = share)
}

cox_block <- function(G, prepared) {
  X <- prepared$X
  a <- prepared$a
  term_group <- prepared$term_group
  order_rows <- prepared$order_rows
  Z <- cbind(G, X)
  aZ <- Z[order_rows, , drop = FALSE] * a[order_rows]
  S1 <- prepared$running(aZ)[term_group, , drop = FALSE]
  E1 <- prepared$in_events(aZ)[term_group, , drop = FALSE]
  rm(aZ)
  means <- (S1 - prepared$fraction * E1) / prepared$denominator
  rm(S1, E1)
  at_risk <- a * (prepared$Lambda - prepared$share)
  m <- ncol(G)
  q <- ncol(X)
  s <- drop(crossprod(G, prepared$wd - at_risk))
  reference <- colSums(G^2 * (a * prepared$Lambda))
  mean_weight <- prepared$mean_weight
  variance <- function(at) {
    columns <- c(at, m + seq_len(q))
    Zs <- columns_at(Z, columns)
    Ms <- columns_at(means, columns)
    information <- crossprod(Zs, Zs * at_risk) - crossprod(Ms, Ms * mean_weight)
    p <- length(at)
    V <- information[seq_len(p), seq_len(p), drop = FALSE]
    if (q > 0L) {
      cross <- information[seq_len(p), -seq_len(p), drop = FALSE]
      V <- V - cross %*% solve(information[-seq_len(p), -seq_len(p), drop = FALSE], t(cross))
    }
    (V + t(V)) / 2
  }
  list(s = s, variance = variance, reference = reference)
}


# The tables of summaries_write() (in memory) as that package formed them: `prepared` is what
# quorvin_summaries() takes from quorvin()'s preparation (see prepared_summaries()).
reference_tables <- function(prepared, alleles = NULL) {
  data <- prepared$data
  opts <- prepared$opts
  null <- Quorvin:::summaries_null(data, opts$model)
  pieces <- if (null$kind == "cox") cox_prepare(null$pieces) else null$pieces
  names_all <- data$marker_names
  scores <- list()
  variance <- list()
  for (k in which(lengths(data$members) > 0L)) {
    columns <- data$members[[k]]
    G <- Quorvin:::marker_columns(data$G, columns)
    piece <- if (null$kind == "cox") cox_block(G, pieces) else linear_block(G, pieces)
    summary <- set_summary(piece, seq_along(columns), columns %in% data$sets[[k]],
                           opts$tolerance)
    markers <- names_all[columns]
    lower <- which(lower.tri(summary$V, diag = TRUE), arr.ind = TRUE)
    set <- names(data$members)[k]
    scores[[length(scores) + 1L]] <- data.frame(set = set, marker = markers,
                                                score = summary$s)
    variance[[length(variance) + 1L]] <- data.frame(
      set = set, marker_i = markers[lower[, 1]], marker_j = markers[lower[, 2]],
      value = summary$V[lower])
  }
  list(scores = do.call(rbind, scores), variance = do.call(rbind, variance))
}

# What quorvin_summaries() takes from quorvin()'s checks and preparation for the same
# arguments.
prepared_summaries <- function(...) {
  request <- Quorvin:::summaries_request
  request$active <- TRUE
  on.exit(request$active <- FALSE)
  quorvin(..., variance = "model")
}
