# Related samples under the null: nuclear families of four (two founders, two children), a
# trait with heritability 0.6 from the pedigree's kinship, null markers passed down the
# pedigree (each set of 5 neighbouring markers travels on one parental haplotype), sets of 5.
# The independent-samples test, quorvin() with the model-based variance, against the score test
# under the mixed-model null fitted with the kinship (the package's R reference,
# mixed_set_statistics()). Rejection rates with exact 95% intervals at 0.01 and 1e-3.
#
# Run from the package root (Quorvin installed):
#   Rscript validation/related-null.R
# Environment: RELATED_FAMILIES (500), RELATED_TRAITS (4 traits per model), RELATED_SETS (5000
# sets per trait), RELATED_SEED (20270105).

source("validation/common.R")
suppressPackageStartupMessages({
  library(Quorvin)
  library(Matrix)
})

families <- env_number("RELATED_FAMILIES", 500)
traits <- env_number("RELATED_TRAITS", 4)
set_count <- env_number("RELATED_SETS", 5000)
seed <- env_number("RELATED_SEED", 20270105)
h2 <- 0.6
set_size <- 5
chunk_sets <- 1000
alphas <- c(0.01, 1e-3)

n <- 4 * families
ids <- sprintf("p%05d", seq_len(n))
block <- matrix(c(1, 0, .5, .5, 0, 1, .5, .5, .5, .5, 1, .5, .5, .5, .5, 1), 4)
kinship <- Matrix::bdiag(rep(list(Matrix::Matrix(block, sparse = TRUE)), families))
kinship <- Matrix::forceSymmetric(methods::as(kinship, "CsparseMatrix"))
dimnames(kinship) <- list(ids, ids)
components <- Quorvin:::read_kinship(kinship, ids, n)
polygenic_root <- Matrix::t(Matrix::chol(Matrix::kronecker(Matrix::Diagonal(families),
                                                           Matrix::Matrix(block))))

# Genotypes of `sets` sets of `set_size` markers: founders' haplotypes at allele frequencies
# from U(0.05, 0.5); each child takes, per set, one haplotype of each parent.
pedigree_genotypes <- function(sets) {
  m <- sets * set_size
  maf <- stats::runif(m, 0.05, 0.5)
  founder <- function() {
    matrix(stats::rbinom(families * m, 1, rep(maf, each = families)), families, m)
  }
  haplotypes <- list(mother = list(founder(), founder()), father = list(founder(), founder()))
  child <- function() {
    passed <- function(parent) {
      pick <- matrix(stats::rbinom(families * sets, 1, 0.5), families, sets)
      pick <- pick[, rep(seq_len(sets), each = set_size)] == 1
      ifelse(pick, parent[[1]], parent[[2]])
    }
    passed(haplotypes$mother) + passed(haplotypes$father)
  }
  G <- matrix(0, n, m)
  G[seq(1, n, 4), ] <- haplotypes$mother[[1]] + haplotypes$mother[[2]]
  G[seq(2, n, 4), ] <- haplotypes$father[[1]] + haplotypes$father[[2]]
  G[seq(3, n, 4), ] <- child()
  G[seq(4, n, 4), ] <- child()
  dimnames(G) <- list(ids, paste0("m", seq_len(m)))
  G
}

simulate_trait <- function(model, X) {
  polygenic <- as.vector(polygenic_root %*% stats::rnorm(n))
  liability <- 0.3 * X[, 2] + sqrt(h2) * polygenic + sqrt(1 - h2) * stats::rnorm(n)
  if (model == "gaussian") {
    return(liability)
  }
  # A binary trait at 20% prevalence on the liability scale.
  as.numeric(liability > stats::quantile(liability, 0.8))
}

set.seed(seed)
results <- list()
timings <- list()
for (model in c("gaussian", "binomial")) {
  for (trait in seq_len(traits)) {
    X <- cbind(intercept = 1, age = stats::rnorm(n))
    y <- simulate_trait(model, X)
    names(y) <- ids
    started <- proc.time()[["elapsed"]]
    fit <- Quorvin:::fit_mixed_null(y, X, components, family = model)
    timings[[length(timings) + 1L]] <- data.frame(
      model = model, trait = trait, route = fit$route, seconds = proc.time()[["elapsed"]] -
        started, iterations = fit$iterations, converged = fit$converged,
      tau = unname(fit$tau), dispersion = fit$dispersion)
    for (chunk in seq_len(ceiling(set_count / chunk_sets))) {
      count <- min(chunk_sets, set_count - (chunk - 1) * chunk_sets)
      G <- pedigree_genotypes(count)
      sets <- split(seq_len(ncol(G)), rep(seq_len(count), each = set_size))
      names(sets) <- paste0("set", seq_along(sets))
      independent <- suppressMessages(suppressWarnings(
        quorvin(y, G, sets, model = model, covariates = X[, "age", drop = FALSE],
                variance = "model", progress = FALSE)))
      mixed <- Quorvin:::mixed_set_statistics(fit, G, sets)
      results[[length(results) + 1L]] <- data.frame(
        model = model, trait = trait, independent = independent$p_value,
        kinship = mixed$p_value)
    }
    cat(sprintf("%s trait %d: tau %.3f, dispersion %.3f, %d iterations, %.2f s\n", model,
                trait, fit$tau, fit$dispersion, fit$iterations,
                timings[[length(timings)]]$seconds))
  }
}
results <- do.call(rbind, results)
timings <- do.call(rbind, timings)

table <- do.call(rbind, lapply(c("gaussian", "binomial"), function(model) {
  rows <- results[results$model == model, ]
  do.call(rbind, lapply(c("independent", "kinship"), function(test) {
    rates <- rejection_rates(rows[[test]], alphas)
    cbind(model = model, test = test, rates, ratio = rates$rate / rates$alpha)
  }))
}))

out <- "validation/related-null-results"
utils::write.csv(table, paste0(out, ".csv"), row.names = FALSE)
lines <- c(
  "# Related samples under the null",
  "",
  sprintf(paste0("%d nuclear families of 4 (n = %d), heritability %.1f (binary: 20%% ",
                 "prevalence on the liability scale), null markers passed down the pedigree, ",
                 "sets of %d, %d traits x %d sets per model, seed %d. `independent` is quorvin() ",
                 "with the model-based variance; `kinship` the score test under the ",
                 "mixed-model null with the pedigree kinship (sparse route)."),
          families, n, h2, set_size, traits, set_count, seed),
  "",
  "| model | test | alpha | sets | rejected | rate / alpha | exact 95% interval / alpha |",
  "| --- | --- | --- | --- | --- | --- | --- |",
  sprintf("| %s | %s | %g | %d | %d | %.2f | %.2f - %.2f |", table$model, table$test,
          table$alpha, table$count, table$rejected, table$ratio, table$low / table$alpha,
          table$high / table$alpha),
  "",
  "Null fits:",
  "",
  "| model | trait | route | seconds | iterations | converged | tau | dispersion |",
  "| --- | --- | --- | --- | --- | --- | --- | --- |",
  sprintf("| %s | %d | %s | %.2f | %d | %s | %.3f | %.3f |", timings$model, timings$trait,
          timings$route, timings$seconds, timings$iterations, timings$converged, timings$tau,
          timings$dispersion))
writeLines(lines, paste0(out, ".md"))
cat(lines, sep = "\n")
