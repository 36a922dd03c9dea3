#' Simulated example data: survival, case-control status and a trait with 200 SNPs
#'
#' A small simulated study of 500 people with 200 SNPs in 20 genes, made by
#' `data-raw/make-example.R` with a fixed seed. Within a gene the SNPs are correlated (linkage
#' disequilibrium that decays along the gene). Two SNPs in each of `GENE04`, `GENE11` and
#' `GENE17` affect all three outcomes; the other genes carry no signal. The trait also depends
#' on age and sex.
#'
#' @format A list with elements
#' \describe{
#'   \item{`time`}{Follow-up time (numeric, 500 values).}
#'   \item{`status`}{Event indicator for `time`: 1 = event, 0 = censored (integer; about 60%
#'     events).}
#'   \item{`case`}{Case-control status, 1 = case (integer 0/1).}
#'   \item{`trait`}{A continuous trait (numeric).}
#'   \item{`genotypes`}{A 500 x 200 integer matrix of allele counts 0, 1, 2 with columns named
#'     `snp001` to `snp200`.}
#'   \item{`covariates`}{A data frame with `age` (years) and `sex` (factor: female, male).}
#'   \item{`sets`}{A named list of 22 character vectors of SNP names: the genes `GENE01` to
#'     `GENE20` and two pathways, `PATHWAY_A` (GENE03 to GENE05, so with signal) and
#'     `PATHWAY_B` (GENE08 to GENE10, without).}
#' }
#' @source Simulated; see `data-raw/make-example.R` in the package sources.
#' @examples
#' data(quorvin_example)
#' str(quorvin_example, max.level = 1)
#' lengths(quorvin_example$sets)
"quorvin_example"
