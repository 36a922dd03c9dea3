# The README's example analysis: survival, binary and continuous outcomes of the example data,
# unadjusted and adjusted for covariates, each with resampling, printed, and one figure with a Q-Q plot and a replicate distribution.
#
# Usage: Rscript tools/example.R [figure.png]
# The package is loaded from build/lib when tools/run-example.sh has installed it there, and
# from the installed libraries otherwise. The figure goes to the path given, or to
# quorvin-example.png in the working directory (a temporary file would be gone when R ends);
# the last line says where.

args <- commandArgs(trailingOnly = TRUE)
figure <- if (length(args) >= 1L) args[1] else "quorvin-example.png"
if (!dir.exists(dirname(figure))) {
  stop("The directory of the figure, ", dirname(figure), ", does not exist.", call. = FALSE)
}

local_lib <- file.path("build", "lib")
if (dir.exists(file.path(local_lib, "Quorvin"))) {
  .libPaths(c(normalizePath(local_lib), .libPaths()))
}
suppressPackageStartupMessages(library(Quorvin))
library(survival)

data(quorvin_example)
ex <- quorvin_example
str(ex, max.level = 1, give.attr = FALSE)

cat("\n== Survival: Cox score statistic, 999 permutations ==\n")
set.seed(2024)
surv_fit <- quorvin(Surv(ex$time, ex$status), ex$genotypes, ex$sets,
                    resampling = "permutation", replicates = 999)
print(surv_fit)

cat("\n== Case-control status: logistic Rao score statistic, 999 permutations ==\n")
set.seed(2024)
case_fit <- quorvin(ex$case, ex$genotypes, ex$sets, model = "binomial",
                    variance = "asymptotic", resampling = "permutation", replicates = 999)
print(case_fit, top = 5)

cat("\n== Continuous trait adjusted for age and sex: 999 Monte Carlo multipliers ==\n")
set.seed(2024)
trait_fit <- quorvin(ex$trait, ex$genotypes, ex$sets, covariates = ex$covariates,
                     resampling = "monte carlo", replicates = 999)
print(trait_fit, top = 5)
print(summary(trait_fit))

cat("\n== Case-control status adjusted for age and sex: Rao score tests, parametric bootstrap ==\n")
study <- data.frame(ex$covariates, case = ex$case, time = ex$time, status = ex$status)
set.seed(2024)
case_adjusted <- quorvin(case ~ age + sex, data = study, markers = ex$genotypes,
                         sets = ex$sets, model = "binomial", resampling = "bootstrap",
                         replicates = 999)
print(case_adjusted, top = 5)

cat("\n== Survival adjusted for age, stratified by sex: Cox score tests at the null fit ==\n")
set.seed(2024)
surv_adjusted <- quorvin(Surv(time, status) ~ age + strata(sex), data = study,
                         markers = ex$genotypes, sets = ex$sets, resampling = "monte carlo",
                         replicates = 999)
print(surv_adjusted, top = 5)

grDevices::png(figure, width = 1400, height = 650, res = 130)
graphics::par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
plot(surv_fit, type = "qq")
plot(surv_fit, type = "null", set = "GENE11")
invisible(grDevices::dev.off())
cat("\nFigure written to ", normalizePath(figure), "\n", sep = "")
