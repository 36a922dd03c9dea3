# Plain-R references that scale to large n, and a small harness for argument tests.

# Cox score matrix from the time order, without an n x n matrix: the risk set of an observation
# is every observation whose time is at least its own, so its size is a count of the sorted
# times and its marker sums are reverse cumulative sums over the ascending order (R's cumsum
# accumulates in extended precision). Tied times land on the same position, so they share a
# risk set.
ref_cox_sorted <- function(time, status, G) {
  G <- as.matrix(G)
  ok <- !is.na(time)
  o <- order(time[ok])
  sorted <- time[ok][o]
  sorted_G <- G[ok, , drop = FALSE][o, , drop = FALSE]
  after <- matrix(0, nrow(sorted_G) + 1, ncol(G))
  for (j in seq_len(ncol(G))) {
    after[seq_len(nrow(sorted_G)), j] <- rev(cumsum(rev(sorted_G[, j])))
  }
  below <- findInterval(time, sorted, left.open = TRUE)
  size <- length(sorted) - below
  status * (G - (1 / size) * after[below + 1, , drop = FALSE])
}

# W and rank of every set from a given score matrix (empirical variance, column-sum scores).
ref_stat_from_score <- function(U, sets, tolerance = 1e-8) {
  out <- lapply(sets, function(idx) {
    U_S <- U[, idx, drop = FALSE]
    pinv <- ref_pinv(crossprod(U_S), tolerance)
    s <- colSums(U_S)
    c(W = drop(t(s) %*% pinv$inverse %*% s), rank = pinv$rank)
  })
  out <- do.call(rbind, out)
  data.frame(W = unname(out[, "W"]), rank = as.integer(out[, "rank"]))
}

# The native routine called with named arguments; a value of NULL is passed as NULL.
native_args <- function(args) {
  order <- c("outcome", "status", "markers", "covariates", "sets", "replicate", "model",
             "variance", "resampling", "diagnostics", "tolerance")
  stopifnot(setequal(names(args), order))
  do.call(.Call, c(list("quorvinRcpp"), unname(args[order]), list(PACKAGE = "Quorvin")))
}

with_changes <- function(args, changes) {
  for (name in names(changes)) args[name] <- list(changes[[name]])
  args
}

# The condition message of the call's error, or NA when it succeeds.
error_message <- function(expr) {
  tryCatch({
    expr
    NA_character_
  }, error = conditionMessage)
}

# Runs `code` with `name` bound to `value` in the global environment (where the routine looks up
# as.list and as.data.frame), restoring the previous state afterwards.
with_global <- function(name, value, code) {
  env <- globalenv()
  had <- exists(name, envir = env, inherits = FALSE)
  old <- if (had) get(name, envir = env, inherits = FALSE)
  assign(name, value, envir = env)
  on.exit(if (had) assign(name, old, envir = env) else rm(list = name, envir = env))
  code
}
