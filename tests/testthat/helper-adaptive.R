# The sequential rule of adaptive resampling, applied by hand (test-adaptive.R, test-bootstrap.R).

# The rule applied to a K x B matrix of replicates by hand: the first B0 replicates for all,
# then stop at the h-th exceedance.
rule_by_hand <- function(W, M, B0, h, midp = FALSE) {
  tol <- sqrt(.Machine$double.eps)
  out <- matrix(NA_real_, length(W), 2, dimnames = list(NULL, c("p", "used")))
  for (k in seq_along(W)) {
    if (is.na(W[k])) next
    x <- M[k, ]
    above <- x > W[k] + tol * abs(W[k])
    tied <- x >= W[k] - tol * abs(W[k]) & !above
    ge <- above | tied
    fixed <- function(L) {
      a <- sum(above[seq_len(L)])
      t <- sum(tied[seq_len(L)])
      if (midp) (a + (1 + t) / 2) / (L + 1) else (1 + a + t) / (L + 1)
    }
    if (sum(ge[seq_len(B0)]) >= h) {
      out[k, ] <- c(fixed(B0), B0)
      next
    }
    L <- which(cumsum(ge) >= h)[1]
    if (is.na(L)) {
      out[k, ] <- c(fixed(length(x)), length(x))
    } else {
      a <- sum(above[seq_len(L)])
      t <- sum(tied[seq_len(L)])
      out[k, ] <- c(if (midp) (a + t / 2) / L else h / L, L)
    }
  }
  out
}
