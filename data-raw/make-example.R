# Makes data/quorvin_example.rda, the simulated example data of the package.
# Run from the package root: Rscript data-raw/make-example.R
#
# 500 people, 200 SNPs in 20 genes (blocks of correlated SNPs), two covariates, and three
# outcomes (survival time with censoring, case-control status, a continuous trait) that depend
# on two SNPs in each of GENE04, GENE11 and GENE17 and, for the trait, on age and sex.

set.seed(20240611)
n <- 500
gene_sizes <- c(8, 12, 6, 10, 14, 9, 7, 11, 13, 5, 10, 8, 12, 6, 15, 9, 11, 7, 10, 17)
stopifnot(sum(gene_sizes) == 200)
p <- sum(gene_sizes)
gene_names <- sprintf("GENE%02d", seq_along(gene_sizes))
snp_names <- sprintf("snp%03d", seq_len(p))
gene_of_snp <- rep(gene_names, gene_sizes)

# One haplotype: within a gene the latent liabilities follow an AR(1) correlation, which gives
# linkage disequilibrium that decays along the gene.
haplotype <- function(maf) {
  out <- matrix(0L, n, p)
  start <- 1
  for (size in gene_sizes) {
    cols <- start:(start + size - 1)
    rho <- 0.7
    corr <- rho^abs(outer(seq_len(size), seq_len(size), "-"))
    latent <- matrix(rnorm(n * size), n, size) %*% chol(corr)
    out[, cols] <- (latent < rep(qnorm(maf[cols]), each = n)) * 1L
    start <- start + size
  }
  out
}
maf <- runif(p, 0.05, 0.5)
genotypes <- haplotype(maf) + haplotype(maf)
storage.mode(genotypes) <- "integer"
colnames(genotypes) <- snp_names

covariates <- data.frame(
  age = round(rnorm(n, 55, 9)),
  sex = factor(sample(c("female", "male"), n, replace = TRUE))
)

causal_genes <- c("GENE04", "GENE11", "GENE17")
causal <- unlist(lapply(causal_genes, function(g) which(gene_of_snp == g)[c(2, 5)]))
effect <- c(0.45, -0.35, 0.4, 0.35, -0.4, 0.3)
standard <- scale(genotypes[, causal])
signal <- drop(standard %*% effect)

trait <- round(0.04 * (covariates$age - 55) + 0.5 * (covariates$sex == "male") +
                 0.6 * signal + rnorm(n), 3)
case <- rbinom(n, 1, plogis(-0.3 + 1.1 * signal))
event_time <- rexp(n, rate = 0.1 * exp(signal))
censor_time <- runif(n, 2, 20)
time <- round(pmin(event_time, censor_time), 2)
status <- as.integer(event_time <= censor_time)

sets <- split(snp_names, factor(gene_of_snp, levels = gene_names))
sets$PATHWAY_A <- c(sets$GENE03, sets$GENE04, sets$GENE05)
sets$PATHWAY_B <- c(sets$GENE08, sets$GENE09, sets$GENE10)

quorvin_example <- list(
  time = time, status = status, case = case, trait = trait, genotypes = genotypes,
  covariates = covariates, sets = sets
)
save(quorvin_example, file = "data/quorvin_example.rda", compress = "xz", version = 2)
