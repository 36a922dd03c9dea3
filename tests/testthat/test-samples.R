# Samples are matched by name wherever the outcome (or the formula's data), the covariates and
# the markers all name them: a phenotype table in another order than the genotypes gives the
# table of the sorted one, replicates included, and a partial overlap is the analysis of the
# samples shared. Where only some inputs name their samples, a warning says that the order
# cannot be checked.

sample_fixture <- function(n = 60, p = 6, seed = 11) {
  set.seed(seed)
  ids <- sprintf("s%02d", seq_len(n))
  G <- matrix(rbinom(n * p, 2, 0.3), n, p, dimnames = list(ids, paste0("m", seq_len(p))))
  study <- data.frame(trait = rnorm(n), case = rbinom(n, 1, 0.4), time = round(rexp(n), 1),
                      status = rbinom(n, 1, 0.7), age = rnorm(n, 50, 8),
                      centre = sample(c("a", "b"), n, replace = TRUE), row.names = ids)
  list(G = G, study = study, ids = ids, n = n,
       sets = list(first = c("m1", "m2", "m3"), second = c("m3", "m5"), third = 4:6))
}

quiet_samples <- function(...) {
  suppressMessages(quorvin(..., progress = FALSE),
                   classes = c("quorvin_calibration", "quorvin_model_guess"))
}

# The table and the replicates of a run from seed 3.
run_table <- function(...) {
  set.seed(3)
  fit <- quiet_samples(...)
  list(table = as.data.frame(fit), replicates = unname(attr(fit, "replicates")),
       n = attr(fit, "n"))
}

# The three routes of phenotype data with names: a named vector with a covariate matrix, a
# formula on a data frame, and a Surv outcome named by its rows.
phenotype_calls <- function(d, study, G = d$G, ...) {
  covariates <- as.matrix(study["age"])
  list(
    gaussian = function() run_table(stats::setNames(study$trait, rownames(study)), G, d$sets,
                                    covariates = covariates, resampling = "permutation",
                                    replicates = 15, ...),
    binomial = function() run_table(case ~ age + centre, data = study, markers = G,
                                    sets = d$sets, model = "binomial",
                                    resampling = "bootstrap", replicates = 15, ...),
    cox = function() {
      outcome <- survival::Surv(study$time, study$status)
      rownames(outcome) <- rownames(study)
      run_table(outcome, G, d$sets, covariates = covariates, resampling = "monte carlo",
                replicates = 15, ...)
    }
  )
}

test_that("phenotypes in another order than the markers give the table of sorted ones", {
  skip_if_not_installed("survival")
  d <- sample_fixture()
  shuffled <- d$study[sample(d$n), ]
  reference <- lapply(phenotype_calls(d, d$study), function(call) call())
  for (model in names(reference)) {
    call <- phenotype_calls(d, shuffled)[[model]]
    expect_message(result <- call(), "reordered to the order of the rows of `markers`",
                   class = "quorvin_samples")
    expect_identical(result, reference[[model]], label = model)
  }
  # Sorted phenotypes are taken as they are, without a message.
  expect_no_message(phenotype_calls(d, d$study)$gaussian(), class = "quorvin_samples")
  # The markers shuffled instead: the analysis follows their order, with the same statistics.
  markers <- d$G[sample(d$n), ]
  moved <- suppressMessages(phenotype_calls(d, d$study, G = markers)$gaussian(),
                            classes = "quorvin_samples")
  expect_equal(moved$table$W, reference$gaussian$table$W, tolerance = 1e-12)
})

test_that("a partial overlap analyses the shared samples and counts the others", {
  skip_if_not_installed("survival")
  d <- sample_fixture()
  # Phenotypes lack the first five samples, the markers the last three.
  study <- d$study[-(1:5), ][sample(d$n - 5), ]
  G <- d$G[-(d$n - 0:2), ]
  shared <- d$ids[6:(d$n - 3)]
  expected <- lapply(phenotype_calls(d, d$study[shared, ], G = d$G[shared, ]),
                     function(call) call())
  for (model in names(expected)) {
    call <- phenotype_calls(d, study, G = G)[[model]]
    expect_message(result <- call(), paste0(
      "matched by name: 52 are in .* and are analysed, in the order of the rows of `markers`; ",
      "left out: 3 of 55 in `(outcome|data)`.*and 5 of 57 in `markers`"),
      class = "quorvin_samples")
    expect_identical(result, expected[[model]], label = model)
    expect_identical(result$n, length(shared))
  }
})

test_that("names that cannot be matched are refused, naming the input", {
  d <- sample_fixture(n = 20)
  y <- stats::setNames(d$study$trait, d$ids)
  other <- stats::setNames(y, paste0("x", seq_along(y)))
  repeated <- stats::setNames(y, replace(d$ids, 2, d$ids[1]))
  missing_name <- stats::setNames(y, replace(d$ids, 4, NA))
  cases <- list(
    list(outcome = other, error = paste0("No sample name is shared by `outcome` \\(\"x1\", ",
                                         "\"x2\", \"x3\", ...\\) and `markers` \\(\"s20\"")),
    list(outcome = repeated, error = "`outcome` has repeated sample names \\(\"s01\"\\)"),
    list(outcome = missing_name, error = "`outcome` has 1 missing or empty sample name")
  )
  for (case in cases) {
    expect_error(quiet_samples(case$outcome, d$G[rev(d$ids), ], d$sets), case$error)
  }
  # Two inputs that name the samples in different orders, and one that cannot be matched.
  expect_error(quiet_samples(rev(y), d$G, d$sets, covariates = d$study$age),
               paste0("`outcome` and `markers` name their samples differently, but ",
                      "`covariates` has no sample names"))
})

test_that("names on one side only are a warning that the order is not checked", {
  d <- sample_fixture(n = 30)
  plain <- d$G
  rownames(plain) <- NULL
  reference <- run_table(d$study$trait, plain, d$sets)
  expect_warning(result <- run_table(d$study$trait, d$G, d$sets),
                 "`markers` names the samples but `outcome` does not, so their order cannot be",
                 class = "quorvin_unchecked_samples")
  expect_identical(result, reference)
  expect_warning(run_table(stats::setNames(d$study$trait, d$ids), plain, d$sets,
                           covariates = d$study$age),
                 "`outcome` names the samples but `covariates` and `markers` do not")
  # samples = FALSE takes the rows in order, silently; so does data without sample names.
  expect_no_warning(result <- run_table(d$study$trait, d$G, d$sets, samples = FALSE))
  expect_identical(result, reference)
  # Row numbers that subsetting a data frame keeps are not sample names.
  numbered <- d$study
  rownames(numbered) <- NULL
  numbered <- numbered[-3, ]
  expect_no_warning(run_table(trait ~ age, data = numbered, markers = plain[-3, ],
                              sets = d$sets))
  expect_no_warning(run_table(numbered$trait, plain[-3, ], d$sets,
                              covariates = stats::model.matrix(~age, numbered)[, -1]))
  # Numbers given as `samples` are matched to numbers.
  numbers <- 1000 + seq_len(d$n)
  expect_message(result <- run_table(stats::setNames(d$study$trait, numbers)[d$n:1], plain,
                                     d$sets, samples = numbers), "reordered",
                 class = "quorvin_samples")
  expect_identical(result, reference)
})

test_that("file-backed markers are matched through `samples` or a bigSNP's sample IDs", {
  skip_if_not_installed("bigstatsr")
  d <- sample_fixture(n = 40)
  X <- bigstatsr::FBM(d$n, ncol(d$G), init = 0)
  X[] <- d$G
  sets <- list(first = 1:3, second = c(3, 5), third = 4:6)
  y <- stats::setNames(d$study$trait, d$ids)
  reference <- run_table(y, d$G, sets, resampling = "permutation", replicates = 10)
  shuffled <- y[sample(d$n)]
  snp <- structure(list(genotypes = X, map = data.frame(marker.ID = colnames(d$G)),
                        fam = data.frame(sample.ID = d$ids)), class = "bigSNP")
  for (markers in list(snp, X)) {
    expect_message(result <- run_table(shuffled, markers, sets, samples = if (identical(
      markers, X)) d$ids, resampling = "permutation", replicates = 10), "reordered",
      class = "quorvin_samples")
    expect_identical(result, reference)
  }
  # `samples` takes the place of the bigSNP's own IDs.
  expect_error(quiet_samples(shuffled, snp, sets, samples = paste0("x", d$ids)),
               "No sample name is shared")
  expect_error(quiet_samples(shuffled, X, list(1:2), samples = d$ids[-1]),
               "`samples` has 39 names but `markers` has 40 rows")
  expect_error(quiet_samples(shuffled, X, list(1:2), samples = TRUE),
               "`samples` must be a character vector")
})

# Where the sample alignment meets a selection of rows. Each case is analysed twice: as a user
# gives it (phenotypes in another order than the markers, matched by name, with the selection
# in the phenotypes' order) and on data put in the markers' order and cut to the rows analysed
# by hand, in plain R, with no name to match. The two tables and replicates must be the same.
test_that("weights, subset and ind.row under name matching give the hand-aligned analysis", {
  skip_if_not_installed("bigstatsr")
  d <- sample_fixture(n = 60)
  storage.mode(d$G) <- "double"
  set.seed(8)
  study <- d$study
  study$w <- round(runif(d$n, 0.2, 3), 2)
  study$w[c(4, 31)] <- 0
  study$keep <- seq_len(d$n) %% 5 != 2
  study$age[17] <- NA
  order <- sample(d$n)
  given <- study[order, ]
  X <- bigstatsr::FBM(d$n, ncol(d$G), init = 0)
  X[] <- d$G
  snp <- structure(list(genotypes = X, map = data.frame(marker.ID = colnames(d$G)),
                        fam = data.frame(sample.ID = d$ids)), class = "bigSNP")
  rows <- c(51:60, 3:40)
  # The hand-made analysis: the markers' rows in `rows`, those kept by every selection, and
  # the phenotypes looked up by sample name.
  by_hand <- function(selected, markers_rows = seq_len(d$n), ...) {
    ids <- d$ids[markers_rows]
    ids <- ids[selected[ids] & !is.na(study[ids, "age"])]
    run_table(study[ids, "trait"], d$G[ids, ], d$sets, samples = FALSE,
              covariates = study[ids, "age"], ...)
  }
  named <- stats::setNames(given$trait, rownames(given))
  all_rows <- stats::setNames(rep(TRUE, d$n), d$ids)
  weighted <- stats::setNames(study$w > 0, d$ids)
  kept <- stats::setNames(study$keep, d$ids)
  age <- given["age"]
  resampled <- list(resampling = "permutation", replicates = 20)
  cases <- list(
    weights = list(
      # The covariates in a third order, matched by their own names.
      given = function() run_table(named, d$G, d$sets, covariates = study[rev(d$ids), "age",
                                                                        drop = FALSE],
                                   weights = given$w),
      hand = function() by_hand(weighted, weights = study[d$ids[weighted[d$ids] &
                                  !is.na(study$age)], "w"])),
    subset = list(
      given = function() do.call(run_table, c(list(named, d$G, d$sets, covariates = age,
                                                    subset = given$keep), resampled)),
      hand = function() do.call(by_hand, c(list(kept), resampled))),
    ind.row = list(
      given = function() do.call(run_table, c(list(named, snp, d$sets, covariates = age,
                                                    ind.row = rows), resampled)),
      hand = function() do.call(by_hand, c(list(all_rows, rows), resampled))),
    formula = list(
      given = function() run_table(trait ~ age, data = given, markers = snp, sets = d$sets,
                                   samples = d$ids, ind.row = rows, weights = w,
                                   subset = keep),
      hand = function() {
        both <- stats::setNames(study$keep & study$w > 0, d$ids)
        ids <- d$ids[rows][both[d$ids[rows]] & !is.na(study[d$ids[rows], "age"])]
        by_hand(both, rows, weights = study[ids, "w"])
      }),
    strata = list(
      given = function() run_table(survival::Surv(time, status) ~ age + strata(centre),
                                   data = given, markers = d$G, sets = d$sets, subset = keep),
      hand = function() {
        ids <- d$ids[kept[d$ids]]
        run_table(survival::Surv(time, status) ~ age + strata(centre),
                  data = `rownames<-`(study[ids, ], NULL),
                  markers = `rownames<-`(d$G[ids, ], NULL), sets = d$sets)
      })
  )
  for (name in names(cases)) {
    if (name == "strata") skip_if_not_installed("survival")
    result <- suppressMessages(cases[[name]]$given())
    expect_identical(result, suppressMessages(cases[[name]]$hand()), label = name)
  }
})

test_that("a checkpoint is not resumed with other ind.row rows", {
  skip_if_not_installed("bigstatsr")
  d <- sample_fixture(n = 60)
  X <- bigstatsr::FBM(d$n, ncol(d$G), init = 0)
  X[] <- d$G
  dir <- tempfile()
  y <- d$study$trait[1:40]
  run <- function(rows) {
    set.seed(2)
    quiet_samples(y, X, list(1:3, 4:6), ind.row = rows, resampling = "monte carlo",
                  replicates = 20, chunk_size = 10, checkpoint = dir)
  }
  first <- run(1:40)
  expect_identical(run(1:40)$p_resampling, first$p_resampling)
  expect_error(run(21:60), "holds a run that differs from this call in `markers`")
  expect_error(run(40:1), "holds a run that differs from this call in `markers`")
})
