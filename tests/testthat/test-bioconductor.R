# What Bioconductor users hold: a GeneSetCollection (GSEABase) as sets and a
# SummarizedExperiment as markers and as the data of a formula. Where those packages are
# installed the real objects are used; elsewhere stand-in S4 classes of the same shape, read
# with stand-in accessors, check the conversions, and quorvin() says which package it needs.

bioc_fixture <- function(n = 40, p = 6, seed = 21) {
  set.seed(seed)
  ids <- sprintf("s%02d", seq_len(n))
  G <- matrix(rbinom(n * p, 2, 0.3), n, p, dimnames = list(ids, paste0("g", seq_len(p))))
  samples <- data.frame(trait = rnorm(n), age = rnorm(n, 50, 8), row.names = ids)
  list(G = G, samples = samples, ids = ids,
       sets = list(alpha = c("g1", "g2", "g9"), beta = c("g3", "g4", "g5", "g6")))
}

unname_rows <- function(G) {
  rownames(G) <- NULL
  G
}

# Whether a package is installed, without loading it (the stand-ins below must be defined
# before any real class of the same name is).
bioc_installed <- function(package) nzchar(system.file(package = package))

quiet_bioc <- function(...) {
  suppressMessages(quorvin(..., progress = FALSE), classes = "quorvin_calibration")
}

# Stand-ins: a gene set with the slots of GSEABase's GeneSet, a collection that is a list of
# them, and an experiment whose assays are features x samples, with dimnames (samples as column
# names) as a real one has them.
stand_in_classes <- function(env) {
  methods::setClass("StandInGeneSet", representation(setName = "character",
                                                     geneIds = "character"), where = env)
  methods::setClass("GeneSetCollection", contains = "list", where = env)
  methods::setClass("SummarizedExperiment",
                    representation(assays = "list", colData = "data.frame"), where = env)
  methods::setMethod("dimnames", "SummarizedExperiment",
                     function(x) dimnames(x@assays[[1]]), where = env)
}

remove_stand_ins <- function(env) {
  methods::removeMethod("dimnames", "SummarizedExperiment", where = env)
  for (name in c("StandInGeneSet", "GeneSetCollection", "SummarizedExperiment")) {
    methods::removeClass(name, where = env)
  }
}

test_that("stand-ins of a GeneSetCollection and a SummarizedExperiment are converted", {
  env <- environment()
  stand_in_classes(env)
  on.exit(remove_stand_ins(env), add = TRUE)
  d <- bioc_fixture()
  collection <- methods::new("GeneSetCollection", lapply(names(d$sets), function(name) {
    methods::new("StandInGeneSet", setName = name, geneIds = d$sets[[name]])
  }))
  names(collection) <- names(d$sets)
  gene_ids <- function(x) lapply(x, function(set) set@geneIds)
  expect_identical(Quorvin:::sets_from_collection(collection, gene_ids = gene_ids), d$sets)

  experiment <- methods::new("SummarizedExperiment", assays = list(dosage = t(d$G)),
                             colData = d$samples)
  assay <- function(x, i) x@assays[[i]]
  assay_names <- function(x) names(x@assays)
  expect_identical(Quorvin:::markers_from_experiment(experiment, assay = assay,
                                                     assay_names = assay_names), d$G)
  expect_identical(Quorvin:::data_from_experiment(experiment, col_data = function(x) x@colData,
                                                  as_data_frame = function(x, ...) x),
                   d$samples)
  experiment@assays$counts <- t(d$G) * 2
  expect_message(Quorvin:::markers_from_experiment(experiment, assay = assay,
                                                   assay_names = assay_names),
                 "the first of the SummarizedExperiment's 2 assays, \"dosage\", is used")

  # quorvin() recognises them by class and, where the package is not installed, names the
  # package it needs to read them (where it is, the tests below use the real classes).
  if (!bioc_installed("GSEABase")) {
    expect_error(quiet_bioc(d$samples$trait, d$G, collection),
                 "`sets` of class GeneSetCollection needs the package GSEABase")
  }
  if (!bioc_installed("SummarizedExperiment")) {
    expect_error(quiet_bioc(trait ~ age, data = experiment, sets = d$sets),
                 "`data` of class SummarizedExperiment needs the package SummarizedExperiment")
    expect_error(quiet_bioc(d$samples$trait, experiment, d$sets),
                 "`markers` of class SummarizedExperiment needs the package SummarizedExperiment")
  }
})

test_that("a real GeneSetCollection gives the table of its list of sets", {
  skip_if_not_installed("GSEABase")
  d <- bioc_fixture()
  collection <- GSEABase::GeneSetCollection(lapply(names(d$sets), function(name) {
    GSEABase::GeneSet(d$sets[[name]], setName = name)
  }))
  expect_identical(quiet_bioc(d$samples$trait, unname_rows(d$G), collection),
                   quiet_bioc(d$samples$trait, unname_rows(d$G), d$sets))
})

test_that("a real SummarizedExperiment is the markers and the data of a formula", {
  skip_if_not_installed("SummarizedExperiment")
  d <- bioc_fixture()
  experiment <- SummarizedExperiment::SummarizedExperiment(
    assays = list(dosage = t(d$G)), colData = d$samples)
  reference <- as.data.frame(quiet_bioc(trait ~ age, data = d$samples, markers = d$G,
                                        sets = d$sets))
  expect_equal(as.data.frame(quiet_bioc(trait ~ age, data = experiment, sets = d$sets)),
               reference, tolerance = 1e-12)
  # As markers alone, matched by sample name to a shuffled outcome.
  shuffled <- stats::setNames(d$samples$trait, d$ids)[sample(nrow(d$G))]
  expect_equal(
    as.data.frame(suppressMessages(quiet_bioc(shuffled, experiment, d$sets,
                                              covariates = d$samples["age"]),
                                   classes = "quorvin_samples")),
    reference, tolerance = 1e-12)
})
