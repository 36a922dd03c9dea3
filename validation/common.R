# Pieces the validation studies share. Each study sources this file from the package root.

# A number, or a comma-separated list of numbers, from the environment variable `name`, or
# `default` when it is unset or empty.
env_number <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (!nzchar(value)) {
    return(default)
  }
  out <- as.numeric(strsplit(value, ",", fixed = TRUE)[[1]])
  if (anyNA(out)) stop(name, " must be a number or a comma-separated list of numbers")
  out
}

# Genotype-like markers in linkage disequilibrium (AR(1) latent haplotypes, correlation `rho`
# between neighbours), whose allele frequencies move with the person's ancestry component
# `shift`: n x length(maf) counts 0, 1, 2 as doubles.
simulate_genotypes <- function(n, maf, shift, rho = 0.7) {
  haplotype <- function() {
    z <- matrix(stats::rnorm(n * length(maf)), n)
    if (rho > 0) {
      for (j in seq_along(maf)[-1]) z[, j] <- rho * z[, j - 1] + sqrt(1 - rho^2) * z[, j]
    }
    sweep(z + shift, 2, stats::qnorm(1 - maf), ">")
  }
  g <- haplotype() + haplotype()
  storage.mode(g) <- "double"
  g
}

# The rejections of the p-values `p` (NA left out) at each level of `alphas`: per level the
# count of p-values, how many are at most the level, their share and its exact 95% interval.
rejection_rates <- function(p, alphas) {
  p <- p[!is.na(p)]
  do.call(rbind, lapply(alphas, function(a) {
    hits <- sum(p <= a)
    ci <- stats::binom.test(hits, length(p))$conf.int
    data.frame(alpha = a, count = length(p), rejected = hits, rate = hits / length(p),
               low = ci[1], high = ci[2])
  }))
}
