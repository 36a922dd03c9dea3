# Per-cohort score summaries and their meta-analysis.

# One data set of three cohorts: markers with names, a covariate, an outcome of each model.
meta_fixture <- function(seed = 27) {
  set.seed(seed)
  n <- 540
  cohort <- rep(1:3, c(140, 180, 220))
  p <- 10
  G <- matrix(rbinom(n * p, 2, rep(c(0.3, 0.1, 0.2), length.out = p)), n, p,
              dimnames = list(NULL, paste0("rs", 1:p)))
  x <- rnorm(n) + 0.2 * cohort
  time <- round(rexp(n, exp(0.4 * x + 0.1 * G[, 1])), 1) + 0.1
  list(n = n, cohort = cohort, G = G, x = x,
       y = list(binomial = rbinom(n, 1, plogis(-0.5 + 0.4 * x + 0.3 * G[, 2] + 0.2 * cohort)),
                gaussian = x + cohort + 0.3 * G[, 3] + rnorm(n, sd = 1 + 0.2 * cohort),
                cox = survival::Surv(time, rbinom(n, 1, 0.75))),
       sets = list(first = c("rs1", "rs2", "rs3"), middle = paste0("rs", 3:8),
                   last = c("rs8", "rs9", "rs10"), single = "rs5"))
}

# The combined table's calibration notes come as a message, as quorvin()'s do, and so does
# the count of markers combined with their alleles unchecked; the tests that are not about
# them muffle them.
muffle_alleles <- function(expr) {
  withCallingHandlers(expr, quorvin_alleles = function(m) invokeRestart("muffleMessage"))
}
quorvin_meta <- function(...) muffle_alleles(muffle_calibration(Quorvin::quorvin_meta(...)))

# `fun` called with `model`; "cox-breslow" is Cox with Breslow's ties, "cox" with the
# default Efron's (`ties` is for Cox only).
with_model <- function(fun, model, ...) {
  args <- c(list(...), model = sub("-.*", "", model),
            if (model == "cox-breslow") list(ties = "breslow"))
  do.call(fun, args)
}

outcome_of <- function(f, model) f$y[[sub("-.*", "", model)]]

cohort_summaries <- function(f, model, rows, G = f$G, ...) {
  with_model(quorvin_summaries, model, outcome_of(f, model)[rows], G[rows, , drop = FALSE],
             f$sets,
             covariates = f$x[rows], ...)
}

split_summaries <- function(f, model) {
  lapply(stats::setNames(1:3, c("A", "B", "C")), function(k) {
    cohort_summaries(f, model, f$cohort == k)
  })
}

# The lower-triangle entries of one set of a summaries object as a full matrix.
summary_matrix <- function(summaries, set) {
  markers <- summaries$scores$marker[summaries$scores$set == set]
  entries <- summaries$variance[summaries$variance$set == set, ]
  V <- matrix(0, length(markers), length(markers), dimnames = list(markers, markers))
  V[cbind(entries$marker_i, entries$marker_j)] <- entries$value
  V[cbind(entries$marker_j, entries$marker_i)] <- entries$value
  V
}

# The header of a directory of summaries rewritten with its tables' sizes and checksums as
# they are now (as a writer of the format other than the package would), after `edit` of its
# values: the checks of the tables' contents and of the values are then what meets them.
reseal <- function(path, edit = identity) {
  lines <- readLines(file.path(path, "header.txt"))[-1]
  lines <- lines[!grepl("^((scores|variance)_(bytes|digest)|header_digest)=", lines)]
  values <- as.list(sub("^[^=]*=", "", lines))
  names(values) <- sub("=.*$", "", lines)
  writeLines(Quorvin:::summaries_header_lines(edit(values), path),
             file.path(path, "header.txt"))
}

summary_score <- function(summaries, set) {
  rows <- summaries$scores$set == set
  stats::setNames(summaries$scores$score[rows], summaries$scores$marker[rows])
}

test_that("three cohorts' summaries combine to the pooled cohort-adjusted analysis", {
  skip_if_not_installed("survival")
  f <- meta_fixture()
  # Cohort-specific intercepts (the package adds the common one) and slopes of x.
  interacted <- model.matrix(~ factor(f$cohort) * f$x)[, -1]
  for (model in c("binomial", "gaussian", "cox", "cox-breslow")) {
    meta <- do.call(quorvin_meta, split_summaries(f, model))
    pooled <- muffle_calibration(if (grepl("cox", model)) {
      with_model(quorvin, model, f$y$cox, f$G, f$sets, covariates = interacted,
                 strata = f$cohort, variance = "model")
    } else {
      quorvin(f$y[[model]], f$G, f$sets, model = model, covariates = interacted,
              variance = "model")
    })
    expect_equal(meta$set, pooled$set, info = model)
    expect_equal(meta$W, pooled$W, tolerance = 1e-8, info = model)
    expect_identical(meta$rank, pooled$rank, info = model)
    expect_equal(meta$p_value, pooled$p_value, tolerance = 1e-8, info = model)
    expect_equal(meta$p_adjusted, p.adjust(pooled$p_value, "BH"), tolerance = 1e-8,
                 info = model)
    expect_identical(meta$cohorts, rep(3L, 4L), info = model)
    # The calibration notes, from the carriers summed over the cohorts: under Cox the rules of
    # the pooled analysis; the gaussian chi-square held its level in the meta-analysis's study.
    if (grepl("cox", model)) {
      expect_identical(meta$calibration, pooled$calibration, info = model)
    }
    if (model == "gaussian") expect_identical(meta$calibration, rep("", 4L))
    expect_identical(meta$coverage, rep(1, 4L), info = model)
    expect_equal(attr(meta, "n"), f$n, info = model)
  }
})

test_that("one cohort's summaries give quorvin()'s model-based W", {
  skip_if_not_installed("survival")
  f <- meta_fixture(3)
  for (model in c("binomial", "gaussian", "cox", "cox-breslow")) {
    single <- quorvin_meta(with_model(quorvin_summaries, model, outcome_of(f, model), f$G,
                                      f$sets, covariates = f$x))
    direct <- muffle_calibration(with_model(quorvin, model, outcome_of(f, model), f$G, f$sets,
                                            covariates = f$x, variance = "model"))
    expect_equal(single$W, direct$W, tolerance = 1e-10, info = model)
    expect_identical(single$rank, direct$rank, info = model)
  }
  # Without covariates: the unadjusted logistic route and Cox without a null fit.
  for (model in c("binomial", "cox", "cox-breslow")) {
    single <- quorvin_meta(with_model(quorvin_summaries, model, outcome_of(f, model), f$G,
                                      f$sets))
    direct <- muffle_calibration(with_model(quorvin, model, outcome_of(f, model), f$G, f$sets,
                                            variance = "model"))
    expect_equal(single$W, direct$W, tolerance = 1e-10, info = model)
  }
})

test_that("a formula with data and weights gives the summaries of the plain call", {
  f <- meta_fixture(29)
  frame <- data.frame(case = f$y$binomial, age = f$x, w = rep(1:2, length.out = f$n))
  from_formula <- quorvin_summaries(case ~ age, data = frame, markers = f$G, sets = f$sets,
                                    model = "binomial", weights = w)
  plain <- quorvin_summaries(f$y$binomial, f$G, f$sets, covariates = f$x, model = "binomial",
                             weights = frame$w)
  expect_equal(from_formula$scores, plain$scores, tolerance = 1e-12)
  expect_equal(from_formula$variance, plain$variance, tolerance = 1e-12)
  expect_true(from_formula$header$weighted)
})

test_that("the score and variance follow glm() and coxph() at the null fit", {
  skip_if_not_installed("survival")
  f <- meta_fixture(5)
  G <- f$G[, f$sets$first]
  # Logistic: s = G'(y - mu), V = G~' W G~ in plain R.
  y <- f$y$binomial
  X <- cbind(1, f$x)
  mu <- fitted(glm(y ~ f$x, family = binomial()))
  w <- mu * (1 - mu)
  adjusted <- G - X %*% solve(crossprod(X, X * w), crossprod(X * w, G))
  out <- quorvin_summaries(y, f$G, f$sets["first"], covariates = f$x, model = "binomial")
  expect_equal(unname(summary_score(out, "first")), unname(drop(crossprod(G, y - mu))),
               tolerance = 1e-7)
  expect_equal(unname(summary_matrix(out, "first")), unname(crossprod(adjusted, adjusted * w)),
               tolerance = 1e-7)
  expect_equal(out$header$cases, sum(y))
  # Cox: the score and information of coxph() evaluated at (beta_hat, 0), under both ties,
  # with strata, and with prior weights (tied events of unequal weights).
  layer <- rep(1:2, length.out = f$n)
  strata <- survival::strata
  weights <- rep(c(1, 2.5, 0.5), length.out = f$n)
  cases <- expand.grid(ties = c("efron", "breslow"), strata = c(FALSE, TRUE),
                       weighted = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    w <- if (case$weighted) weights else rep(1, f$n)
    formula <- if (case$strata) f$y$cox ~ f$x + strata(layer) else f$y$cox ~ f$x
    beta <- coef(survival::coxph(formula, ties = case$ties, weights = w))
    peer <- survival::coxph(update(formula, . ~ . + G), init = c(beta, 0, 0, 0),
                            control = survival::coxph.control(iter.max = 0),
                            ties = case$ties, weights = w)
    # Non-integer weights make coxph()'s `var` the robust one; the model's is `naive.var`.
    information <- solve(peer$naive.var %||% peer$var)
    efficient <- information[-1, -1] - information[-1, 1] %o% information[1, -1] /
      information[1, 1]
    out <- quorvin_summaries(f$y$cox, f$G, f$sets["first"], covariates = f$x, model = "cox",
                             ties = case$ties, strata = if (case$strata) layer,
                             weights = if (case$weighted) w)
    label <- paste(case, collapse = " ")
    expect_equal(unname(summary_score(out, "first")),
                 unname(colSums(residuals(peer, type = "score", weighted = TRUE))[-1]),
                 tolerance = 1e-7, info = label)
    expect_equal(unname(summary_matrix(out, "first")), unname(efficient), tolerance = 1e-7,
                 info = label)
    expect_identical(out$header$ties, case$ties, info = label)
    expect_identical(out$header$strata, if (case$strata) 2L else 1L, info = label)
  }
  expect_equal(out$header$events, sum(f$y$cox[, 2]))
  expect_identical(out$header$covariates, "covariate")
})

test_that("a marker missing from a cohort contributes where it is present", {
  f <- meta_fixture(7)
  full <- split_summaries(f, "binomial")
  partial <- full
  partial$B <- cohort_summaries(f, "binomial", f$cohort == 2, G = f$G[, -4])
  meta <- do.call(quorvin_meta, partial)
  # By hand: the sums over the cohorts, with rs4 left out of cohort B.
  set <- "middle"
  markers <- names(summary_score(full$A, set))
  s <- numeric(length(markers))
  V <- matrix(0, length(markers), length(markers))
  for (k in names(full)) {
    keep <- if (k == "B") markers != "rs4" else rep(TRUE, length(markers))
    s[keep] <- s[keep] + summary_score(full[[k]], set)[keep]
    V[keep, keep] <- V[keep, keep] + summary_matrix(full[[k]], set)[keep, keep]
  }
  expect_equal(meta$W[meta$set == set], drop(crossprod(s, solve(V, s))), tolerance = 1e-10)
  expect_identical(meta$size[meta$set == set], 6L)
  expect_identical(meta$coverage[meta$set == set], 17 / 18)
  # A set no other cohort lacks keeps its full coverage; a set one cohort lacks altogether
  # counts the cohorts that have it.
  expect_identical(meta$coverage[meta$set == "first"], 1)
  partial$C <- quorvin_summaries(f$y$binomial[f$cohort == 3], f$G[f$cohort == 3, ],
                                 f$sets[c("first", "middle", "last")], covariates =
                                   f$x[f$cohort == 3], model = "binomial")
  meta <- do.call(quorvin_meta, partial)
  expect_identical(meta$cohorts, c(3L, 3L, 3L, 2L))
})

test_that("flipped alleles are aligned and unalignable ones refused", {
  f <- meta_fixture(11)
  alleles <- data.frame(marker = colnames(f$G), effect = "A", other = "G")
  plain <- lapply(1:3, function(k) {
    cohort_summaries(f, "gaussian", f$cohort == k, alleles = alleles)
  })
  # Cohort 2 counts the other allele of rs2 and says so.
  flipped_G <- f$G
  flipped_G[, "rs2"] <- 2 - flipped_G[, "rs2"]
  flipped_alleles <- alleles
  flipped_alleles[2, c("effect", "other")] <- c("g", "a")
  flipped <- plain
  flipped[[2]] <- cohort_summaries(f, "gaussian", f$cohort == 2, G = flipped_G,
                                   alleles = flipped_alleles)
  expect_equal(summary_score(flipped[[2]], "first")[["rs2"]],
               -summary_score(plain[[2]], "first")[["rs2"]], tolerance = 1e-10)
  expect_equal(do.call(quorvin_meta, flipped)$W, do.call(quorvin_meta, plain)$W,
               tolerance = 1e-10)
  expect_identical(attr(do.call(quorvin_meta, flipped), "unchecked_alleles"), 0L)
  # Without cohort 2's alleles the flip cannot be seen: refused, unless allowed, and then the
  # statistic differs and the message and the attribute count the markers left unchecked.
  unaligned <- plain
  unaligned[[2]] <- cohort_summaries(f, "gaussian", f$cohort == 2, G = flipped_G)
  names(unaligned) <- c("north", "south", "west")
  expect_error(do.call(Quorvin::quorvin_meta, unaligned),
               paste0("Marker rs1 has its alleles in cohorts \"north\", \"west\" but not in ",
                      "cohort \"south\".*10 markers.*unchecked_alleles = \"allow\""))
  expect_message(allowed <- muffle_calibration(
    do.call(Quorvin::quorvin_meta, c(unaligned, unchecked_alleles = "allow"))),
    "^10 markers were combined .* unchecked \\(10 with alleles in some cohorts only\\)",
    class = "quorvin_alleles")
  expect_identical(attr(allowed, "unchecked_alleles"), 10L)
  expect_false(isTRUE(all.equal(allowed$W[1], do.call(quorvin_meta, plain)$W[1])))
  # No cohort with alleles: combined, and counted. A marker of one cohort only is not.
  bare <- lapply(1:2, function(k) cohort_summaries(f, "gaussian", f$cohort == k))
  bare[[1]]$variance <- bare[[1]]$variance[bare[[1]]$variance$set != "last", ]
  bare[[1]]$scores <- bare[[1]]$scores[bare[[1]]$scores$set != "last", ]
  expect_message(none <- muffle_calibration(Quorvin::quorvin_meta(bare[[1]], bare[[2]])),
                 "^8 markers were combined", class = "quorvin_alleles")
  expect_identical(attr(none, "unchecked_alleles"), 8L)
  expect_error(Quorvin::quorvin_meta(bare[[1]], unchecked_alleles = "maybe"),
               "`unchecked_alleles`")
  other_pair <- alleles
  other_pair[2, c("effect", "other")] <- c("C", "T")
  wrong <- plain
  wrong[[3]] <- cohort_summaries(f, "gaussian", f$cohort == 3, alleles = other_pair)
  expect_error(quorvin_meta(north = wrong[[1]], south = wrong[[2]], west = wrong[[3]]),
               "Marker rs2 of cohort west has the alleles C/T.*cohort north A/G")
  expect_error(cohort_summaries(f, "gaussian", f$cohort == 1,
                                alleles = data.frame(marker = "rs1")), "`alleles`")
})

test_that("different models, inconsistent sets and Efron's ties are refused", {
  skip_if_not_installed("survival")
  f <- meta_fixture(13)
  gaussian <- cohort_summaries(f, "gaussian", f$cohort == 1)
  binomial <- cohort_summaries(f, "binomial", f$cohort == 2)
  expect_error(quorvin_meta(one = gaussian, two = binomial),
               "Cohort two was summarised under model = \"binomial\"")
  # Cohort two holds rs3 (in set middle) but leaves it out of its set first.
  redefined <- f$sets
  redefined$first <- c("rs1", "rs2")
  other <- quorvin_summaries(f$y$gaussian[f$cohort == 2], f$G[f$cohort == 2, ], redefined,
                             covariates = f$x[f$cohort == 2], model = "gaussian")
  expect_error(quorvin_meta(one = gaussian, two = other),
               "Cohort two defines set first differently: it holds marker rs3")
  efron <- quorvin_summaries(f$y$cox[f$cohort == 1], f$G[f$cohort == 1, ], f$sets,
                             model = "cox")
  breslow <- quorvin_summaries(f$y$cox[f$cohort == 2], f$G[f$cohort == 2, ], f$sets,
                               model = "cox", ties = "breslow")
  expect_error(quorvin_meta(one = efron, two = breslow),
               "Cohort two handled tied event times by the method \"breslow\"")
  expect_error(quorvin_summaries(f$y$gaussian, f$G, f$sets, variance = "empirical"),
               "`variance` is an argument of the tests")
  unnamed <- unname(f$G)
  expect_error(quorvin_summaries(f$y$gaussian, unnamed, list(1:3)), "column names")
  expect_error(quorvin_meta(gaussian, 3), "Element 2 of `...`")
  expect_error(quorvin_meta(a = gaussian, a = gaussian), "distinct names")
})

test_that("the files read back with base R alone and combine as the objects do", {
  f <- meta_fixture(17)
  alleles <- data.frame(marker = colnames(f$G), effect = "A", other = "C")
  objects <- lapply(1:3, function(k) {
    cohort_summaries(f, "gaussian", f$cohort == k, alleles = alleles)
  })
  paths <- file.path(withr_tempdir <- tempfile("summaries"), c("A", "B", "C"))
  on.exit(unlink(withr_tempdir, recursive = TRUE), add = TRUE)
  for (k in 1:3) {
    expect_identical(cohort_summaries(f, "gaussian", f$cohort == k, alleles = alleles,
                                      file = paths[k]), paths[k])
  }
  header <- readLines(file.path(paths[1], "header.txt"))
  expect_identical(header[1], "# quorvin-summaries 2")
  expect_true(all(c("model=gaussian", "n=140", "strata=1", "covariates=covariate") %in%
                    header))
  scores <- read.table(gzfile(file.path(paths[1], "scores.tsv.gz")), header = TRUE,
                       sep = "\t", quote = "", comment.char = "", stringsAsFactors = FALSE,
                       na.strings = character(0))
  variance <- read.table(gzfile(file.path(paths[1], "variance.tsv.gz")), header = TRUE,
                         sep = "\t", quote = "", comment.char = "", stringsAsFactors = FALSE)
  expect_identical(scores, objects[[1]]$scores)
  expect_identical(variance, objects[[1]]$variance)
  expect_identical(unname(lengths(split(variance$value, variance$set))[c("first", "middle")]),
                   c(6L, 21L))
  from_files <- quorvin_meta(A = paths[1], B = paths[2], C = paths[3])
  from_objects <- quorvin_meta(A = objects[[1]], B = objects[[2]], C = objects[[3]])
  expect_identical(from_files$W, from_objects$W)
  expect_identical(as.data.frame(unclass(quorvin_meta(paths[1])))$W,
                   quorvin_meta(objects[[1]])$W)
  # Version 1 (without the sizes and checksums) is still read.
  header <- readLines(file.path(paths[3], "header.txt"))
  writeLines(c("# quorvin-summaries 1",
               header[-1][!grepl("^((scores|variance)_(bytes|digest)|header_digest)=",
                                 header[-1])]),
             file.path(paths[3], "header.txt"))
  expect_identical(quorvin_meta(A = paths[1], B = paths[2], C = paths[3])$W, from_objects$W)
  writeLines("# quorvin-summaries 3", file.path(paths[2], "header.txt"))
  expect_error(quorvin_meta(paths[2]), "header.txt is not the header of summaries of version 1")
  expect_error(quorvin_meta(tempfile()), "is missing, not a directory of summaries")
})

test_that("constant columns and sets outside the sizes are handled as quorvin() does", {
  f <- meta_fixture(19)
  G <- f$G
  G[f$cohort == 1, "rs1"] <- 1
  out <- quiet_summaries <- suppressMessages(
    cohort_summaries(f, "binomial", f$cohort == 1, G = G, max_size = 5))
  expect_identical(summary_score(out, "first")[["rs1"]], 0)
  expect_true(all(summary_matrix(out, "first")["rs1", ] == 0))
  expect_false("middle" %in% out$scores$set)
  meta <- quorvin_meta(out)
  expect_identical(meta$rank[meta$set == "first"], 2L)
  # A marker constant in every cohort has rank 0 in the combined table.
  only <- suppressMessages(quorvin_summaries(f$y$binomial[f$cohort == 1],
                                             G[f$cohort == 1, ], list(one = "rs1"),
                                             model = "binomial"))
  expect_identical(quorvin_meta(only)$rank, 0L)
  expect_true(is.na(quorvin_meta(only)$p_value))
})

test_that("print, tidy and glance describe the combined table", {
  skip_if_not_installed("generics")
  f <- meta_fixture(23)
  meta <- do.call(quorvin_meta, split_summaries(f, "binomial"))
  expect_output(print(meta), "Quorvin meta-analysis: 3 cohorts \\(A, B, C\\)")
  tidied <- as.data.frame(generics::tidy(meta))
  expect_identical(tidied$statistic, meta$W)
  expect_identical(tidied$df, meta$rank)
  expect_identical(tidied$p.value, meta$p_value)
  glanced <- as.data.frame(generics::glance(meta))
  expect_identical(glanced$cohorts, 3L)
  expect_equal(glanced$nobs, f$n)
  expect_equal(glanced$cases, sum(f$y$binomial))
  expect_identical(glanced$model, "binomial")
})

test_that("summaries print what they hold", {
  f <- meta_fixture(31)
  out <- cohort_summaries(f, "binomial", f$cohort == 1)
  expect_output(print(out), "binomial model, n = 140, cases = [0-9]+\n4 sets, 10 markers")
})

test_that("file-backed genotypes with ind.row give the summaries of the matrix rows", {
  f <- meta_fixture(37)
  genotypes <- structure(list(genotypes = layout_fbm(f$G, "unsigned char"),
                              map = data.frame(marker.ID = colnames(f$G))), class = "bigSNP")
  on.exit(unlink(genotypes$genotypes$backingfile))
  rows <- which(f$cohort == 2)
  backed <- quorvin_summaries(f$y$binomial[rows], genotypes, f$sets, model = "binomial",
                              covariates = f$x[rows], ind.row = rows)
  in_memory <- cohort_summaries(f, "binomial", f$cohort == 2)
  expect_equal(backed$scores, in_memory$scores, tolerance = 1e-12)
  expect_equal(backed$variance, in_memory$variance, tolerance = 1e-12)
})

test_that("the combined table's calibration note counts the carriers over the cohorts", {
  # A rare marker (6 carriers in each of three cohorts of 300, 10% cases) beside a common one:
  # E = 18 carriers x 0.1, below the edge of the asymptotic variance's rule.
  set.seed(31)
  n <- 900
  cohort <- rep(1:3, each = 300)
  rare <- numeric(n)
  rare[c(1:6, 301:306, 601:606)] <- 1
  G <- cbind(rare = rare, common = rbinom(n, 2, 0.4))
  y <- unlist(lapply(1:3, function(k) sample(rep(c(1, 0), c(30, 270)))))
  summaries <- lapply(1:3, function(k) {
    quorvin_summaries(y[cohort == k], G[cohort == k, ], list(rare = "rare", common = "common"),
                      model = "binomial")
  })
  names(summaries) <- c("A", "B", "C")
  expect_message(combined <- muffle_alleles(Quorvin::quorvin_meta(summaries$A, summaries$B,
                                                                   summaries$C)),
                 "here 1.8: 18 carriers times the smaller outcome share 0.1",
                 class = "quorvin_calibration")
  expect_identical(combined$calibration, c("sparse_asymptotic", ""))
  # One cohort alone: its own 6 carriers.
  expect_message(alone <- Quorvin::quorvin_meta(summaries$A), "here 0.6: 6 carriers",
                 class = "quorvin_calibration")
  expect_identical(alone$calibration, c("sparse_asymptotic", ""))
  # The edges of the study: with 15% cases E of 9 (60 carriers) is no alarm; with 5% cases E
  # of 12 (240 carriers) is; the gaussian chi-square gets no note.
  G <- cbind(some = as.numeric(rep(1:300, 3) <= 20), more = as.numeric(rep(1:300, 3) <= 80))
  y <- unlist(lapply(1:3, function(k) sample(rep(c(1, 0), c(45, 255)))))
  rare_y <- unlist(lapply(1:3, function(k) sample(rep(c(1, 0), c(15, 285)))))
  combine <- function(y, model = "binomial") {
    cohorts <- lapply(1:3, function(k) {
      quorvin_summaries(y[cohort == k], G[cohort == k, ], list(some = "some", more = "more"),
                        model = model)
    })
    muffle_alleles(do.call(Quorvin::quorvin_meta, cohorts))
  }
  expect_silent(fifteen <- combine(y))
  expect_identical(fifteen$calibration, c("", ""))
  expect_message(five <- combine(rare_y), "fewer than 20 expected carriers .*here 3: 60 carriers",
                 class = "quorvin_calibration")
  expect_identical(five$calibration, c("sparse_asymptotic", "sparse_asymptotic"))
  expect_identical(combine(rnorm(n), "gaussian")$calibration, c("", ""))
})

test_that("summaries do not depend on the blocks of sets they are formed in", {
  skip_if_not_installed("survival")
  # Blocks of summaries_block_entries scores and variance entries: here one set a block, two
  # sets a block, and all sets in one block (sets of 10 columns hold 65 entries each), which
  # also moves the native pass between its routes (sets that share columns are cached).
  set.seed(41)
  n <- 300
  count <- 7
  p <- 10 * count
  G <- matrix(rbinom(n * p, 2, 0.3), n, p, dimnames = list(NULL, paste0("rs", seq_len(p))))
  sets <- lapply(seq_len(count), function(k) sample(colnames(G)[10 * (k - 1) + 1:10]))
  sets[[count]] <- c(sets[[1]][1:5], sets[[2]][1:5])
  names(sets) <- paste0("set", seq_len(count))
  x <- rnorm(n)
  outcomes <- list(gaussian = x + rnorm(n),
                   cox = survival::Surv(rexp(n, exp(0.3 * x)), rbinom(n, 1, 0.8)))
  expect_gte(Quorvin:::summaries_block_entries, 65 * count)
  for (model in names(outcomes)) {
    prepared <- prepared_summaries(outcomes[[model]], G, sets, covariates = x, model = model)
    whole <- Quorvin:::summaries_write(prepared$data, prepared$opts, NULL, NULL)
    for (entries in c(65, 130)) {
      blocked <- Quorvin:::summaries_write(prepared$data, prepared$opts, NULL, NULL,
                                           block_entries = entries)
      expect_identical(blocked$scores, whole$scores, info = model)
      expect_identical(blocked$variance, whole$variance, info = model)
    }
    alone <- quorvin_summaries(outcomes[[model]], G, sets[3], covariates = x, model = model)
    rows_of <- function(table) {
      rows <- table[table$set == "set3", ]
      rownames(rows) <- NULL
      rows
    }
    expect_identical(rows_of(whole$scores), alone$scores, info = model)
    expect_identical(rows_of(whole$variance), alone$variance, info = model)
  }
})

test_that("the combination does not depend on its blocks of sets or the cohorts' order", {
  # Sets of 250 of 300 markers: more than one block of the combined variances' entries.
  set.seed(43)
  n <- 400
  p <- 300
  size <- 250
  count <- Quorvin:::meta_block_entries %/% size^2 + 2
  G <- matrix(rbinom(n * p, 2, runif(p, 0.05, 0.5)), n, p, byrow = TRUE,
              dimnames = list(NULL, paste0("rs", seq_len(p))))
  sets <- lapply(seq_len(count), function(k) sample(colnames(G), size))
  names(sets) <- paste0("set", seq_len(count))
  y <- rnorm(n)
  half <- rep(1:2, each = n / 2)
  summaries <- function(rows, sets) {
    quorvin_summaries(y[rows], G[rows, ], sets, model = "gaussian")
  }
  A <- summaries(half == 1, sets)
  B <- summaries(half == 2, sets)
  combined <- quorvin_meta(A = A, B = B)
  # Each set alone: one set, one block.
  one_set <- function(summaries, set) {
    summaries$scores <- summaries$scores[summaries$scores$set == set, ]
    summaries$variance <- summaries$variance[summaries$variance$set == set, ]
    summaries
  }
  for (k in count - 2:0) {
    alone <- quorvin_meta(A = one_set(A, names(sets)[k]), B = one_set(B, names(sets)[k]))
    expect_identical(combined$W[k], alone$W)
    expect_identical(combined$rank[k], alone$rank)
  }
  # Cohort B's sets in the reverse order, from files too: read ahead, they wait their turn.
  reversed <- summaries(half == 2, rev(sets))
  expect_identical(quorvin_meta(A = A, B = reversed), combined)
  directory <- tempfile("blocks")
  on.exit(unlink(directory, recursive = TRUE), add = TRUE)
  paths <- file.path(directory, c("A", "B"))
  quorvin_summaries(y[half == 1], G[half == 1, ], sets, model = "gaussian", file = paths[1])
  quorvin_summaries(y[half == 2], G[half == 2, ], rev(sets), model = "gaussian",
                    file = paths[2])
  columns <- function(table) unclass(table)[c("set", "size", "W", "rank", "coverage", "cohorts")]
  expect_identical(columns(quorvin_meta(A = paths[1], B = paths[2])), columns(combined))
})

test_that("variance tables out of the written order are read by name or refused", {
  f <- meta_fixture(47)
  objects <- split_summaries(f, "binomial")
  directory <- tempfile("order")
  on.exit(unlink(directory, recursive = TRUE), add = TRUE)
  path <- file.path(directory, "A")
  cohort_summaries(f, "binomial", f$cohort == 1, file = path)
  table <- file.path(path, "variance.tsv.gz")
  variance <- read.delim(gzfile(table), quote = "", colClasses = "character")
  rewrite <- function(rows) {
    connection <- gzfile(table, "w")
    write.table(variance[rows, ], connection, sep = "\t", quote = FALSE, row.names = FALSE)
    close(connection)
    reseal(path)
  }
  # Within each set in another order: matched by the markers' names.
  within <- unlist(lapply(split(seq_len(nrow(variance)), factor(variance$set,
                                                                  unique(variance$set))), rev))
  rewrite(within)
  expected <- quorvin_meta(A = objects$A, B = objects$B)
  expect_identical(quorvin_meta(A = path, B = objects$B)$W, expected$W)
  in_memory <- objects$A
  in_memory$variance <- in_memory$variance[within, ]
  expect_identical(quorvin_meta(A = in_memory, B = objects$B)$W, expected$W)
  # The sets' entries mixed: refused.
  rewrite(rev(seq_len(nrow(variance))))
  expect_error(quorvin_meta(A = path), "does not hold the entries of the sets of its scores")
  rewrite(seq_len(nrow(variance) - 1L))
  expect_error(quorvin_meta(A = path), "does not hold the entries of the sets of its scores")
  in_memory$variance <- in_memory$variance[-1, ]
  expect_error(quorvin_meta(A = in_memory), "p \\(p \\+ 1\\) / 2 entries")
})

# A fresh copy of a directory of summaries, to be damaged.
copy_summaries <- function(from, to) {
  dir.create(to)
  file.copy(list.files(from, full.names = TRUE), to)
  to
}

# The lines of a gzipped table, changed by `edit` and written back.
edit_table <- function(path, edit) {
  connection <- gzfile(path)
  lines <- readLines(connection)
  close(connection)
  connection <- gzfile(path, "w")
  writeLines(edit(lines), connection)
  close(connection)
}

test_that("every damaged or foreign file is an error naming the cohort and the file", {
  f <- meta_fixture(53)
  root <- tempfile("damaged")
  on.exit(unlink(root, recursive = TRUE), add = TRUE)
  dir.create(root)
  written <- c(binomial = file.path(root, "binomial"), gaussian = file.path(root, "gaussian"))
  for (model in names(written)) {
    cohort_summaries(f, model, f$cohort == 1, file = written[[model]])
  }
  scores <- function(path) file.path(path, "scores.tsv.gz")
  variance <- function(path) file.path(path, "variance.tsv.gz")
  cut_half <- function(file) writeBin(readBin(file, "raw", file.size(file) %/% 2), file)
  header_value <- function(key, value) function(path) {
    reseal(path, function(values) replace(values, key, value))
  }
  resealed <- function(edit) function(path) {
    edit(path)
    reseal(path)
  }
  cases <- list(
    list("scores cut in half", function(path) cut_half(scores(path)),
         "scores.tsv.gz is damaged or was changed after it was written: its size"),
    list("variance cut in half", function(path) cut_half(variance(path)),
         "variance.tsv.gz is damaged or was changed"),
    list("a score changed, the size kept", function(path) {
      bytes <- readBin(scores(path), "raw", file.size(scores(path)))
      bytes[40] <- xor(bytes[40], as.raw(1))
      writeBin(bytes, scores(path))
    }, "scores.tsv.gz is damaged .*: its checksum differs"),
    list("a header value edited by hand", function(path) {
      lines <- readLines(file.path(path, "header.txt"))
      writeLines(sub("^n=.*$", "n=-5", lines), file.path(path, "header.txt"))
    }, "header.txt is damaged or was changed after it was written"),
    list("a set's score rows removed, its variance rows kept",
         resealed(function(path) edit_table(scores(path), function(l) l[!grepl("^middle\t", l)])),
         "header.txt gives sets = 4, but its scores table holds 3 sets"),
    list("the last set's score rows removed, and the count of sets", function(path) {
      edit_table(scores(path), function(l) l[!grepl("^single\t", l)])
      reseal(path, function(values) replace(values, "sets", "3"))
    }, "variance.tsv.gz holds rows after those of the sets .*\"single\""),
    list("a column renamed", resealed(function(path) {
      edit_table(scores(path), function(l) replace(l, 1, sub("score", "z", l[1])))
    }), "scores.tsv.gz does not start with the header line of a scores table"),
    list("a row cut short", resealed(function(path) {
      edit_table(scores(path), function(l) replace(l, 3, sub("\t[^\t]*$", "", l[3])))
    }), "scores.tsv.gz has 5 fields in line 3, not 6"),
    list("a score not a number", resealed(function(path) {
      edit_table(scores(path), function(l) replace(l, 2, sub("\t[^\t]*\t([^\t]*)$", "\tabc\t\\1",
                                                             l[2])))
    }), "scores.tsv.gz holds \"abc\" as score in line 2, not a finite number"),
    list("a variance NaN", resealed(function(path) {
      edit_table(variance(path), function(l) replace(l, 4, sub("[^\t]*$", "NaN", l[4])))
    }), "variance.tsv.gz holds \"NaN\" as value in line 4, not a finite number"),
    list("n=abc", header_value("n", "abc"), "header.txt gives n = \"abc\", not a number"),
    list("n=-5", header_value("n", "-5"), "header.txt gives n = -5, not a whole number"),
    list("more cases than observations", header_value("cases", "500"),
         "header.txt gives cases = 500, not a whole number from 1 to 139"),
    list("dispersion 0", header_value("dispersion", "0"),
         "header.txt gives dispersion = 0, not a finite number", model = "gaussian"),
    list("an unknown model", header_value("model", "poisson"),
         "header.txt gives model = \"poisson\""),
    list("a foreign header", function(path) {
      writeLines(c("# other-tool 1", "n=3"), file.path(path, "header.txt"))
    }, "header.txt is not the header of summaries of version 1 or 2"),
    list("a directory in place of a file", function(path) {
      unlink(scores(path))
      dir.create(scores(path))
    }, "scores.tsv.gz is a directory, not a regular file"),
    list("a file missing", function(path) unlink(variance(path)),
         "variance.tsv.gz is missing, not a regular file"),
    list("a named pipe in place of a file", function(path) {
      unlink(variance(path))
      system2("mkfifo", variance(path))
    }, "variance.tsv.gz is a named pipe, not a regular file", fifo = TRUE),
    list("version 1, its scores gzip cut short", function(path) {
      lines <- readLines(file.path(path, "header.txt"))
      writeLines(c("# quorvin-summaries 1", lines[grepl("^(model|n|cases|sets)=", lines)]),
                 file.path(path, "header.txt"))
      cut_half(scores(path))
    }, "scores.tsv.gz cannot be read whole as a gzipped table")
  )
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    if (isTRUE(case$fifo) && (.Platform$OS.type != "unix" || !nzchar(Sys.which("mkfifo")))) {
      next
    }
    model <- if (is.null(case$model)) "binomial" else case$model
    path <- copy_summaries(written[[model]], file.path(root, paste0("c", k)))
    case[[2]](path)
    expect_error(quorvin_meta(A = path),
                 paste0("^Cohort A: ", path, "/", case[[3]]), info = case[[1]])
  }
  # Objects are checked as the files are.
  object <- cohort_summaries(f, "gaussian", f$cohort == 1)
  object$header$dispersion <- -1
  expect_error(quorvin_meta(A = object), "Cohort A: its header gives dispersion = -1")
  object <- cohort_summaries(f, "binomial", f$cohort == 1)
  object$variance$value[2] <- NaN
  expect_error(quorvin_meta(A = object), "Cohort A: its variance table holds a value that is not")
})

test_that("a directory is written whole, under a lock, or not at all", {
  f <- meta_fixture(59)
  root <- tempfile("atomic")
  on.exit(unlink(root, recursive = TRUE), add = TRUE)
  path <- file.path(root, "A")
  write <- function(rows) cohort_summaries(f, "binomial", rows, file = path)
  write(f$cohort == 1)
  older <- quorvin_meta(A = path)
  same_as_older <- function() {
    expect_identical(quorvin_meta(A = path)$W, older$W)
    expect_identical(list.files(root, all.files = TRUE, no.. = TRUE), "A")
  }
  # While a writer is at work, readers see the older cohort whole: the new files go to a
  # directory of another name. A failed write (here the variance file's device is full) is
  # an error, and leaves the older cohort, no partial files and no lock.
  seen <- NULL
  hooks <- Quorvin:::summaries_request
  on.exit(hooks$connect <- NULL, add = TRUE)
  hooks$connect <- function(file) {
    seen <<- quorvin_meta(A = path)$W
    file(if (grepl("variance", file)) "/dev/full" else file, "wb", raw = TRUE)
  }
  expect_error(write(f$cohort == 2),
               "variance.tsv.gz could not be written .*no summaries were kept")
  expect_identical(seen, older$W)
  same_as_older()
  # A connection that takes the bytes but never puts them in the file: the file's size is
  # checked against the bytes sent.
  hooks$connect <- function(file) rawConnection(raw(0), "wb")
  expect_error(write(f$cohort == 2), "scores.tsv.gz could not be written \\(0 of [0-9]+ bytes")
  same_as_older()
  hooks$connect <- NULL
  # A second writer is refused while the lock is held, naming it.
  lock <- file.path(root, ".A.lock")
  dir.create(lock)
  expect_error(write(f$cohort == 2), "another quorvin_summaries\\(\\) is writing .*\\.A\\.lock")
  expect_true(dir.exists(lock))
  unlink(lock, recursive = TRUE)
  same_as_older()
  # A writer killed between moving the older cohort aside and renaming its own into place:
  # the next writer puts the older one back first, and it is never lost.
  file.rename(path, file.path(root, ".A.replaced-1"))
  dir.create(file.path(root, ".A.partial-1-x"))
  hooks$connect <- function(file) rawConnection(raw(0), "wb")
  expect_error(write(f$cohort == 2), "could not be written")
  same_as_older()
  hooks$connect <- NULL
  file.rename(path, file.path(root, ".A.replaced-1"))
  write(f$cohort == 2)
  expect_false(identical(quorvin_meta(A = path)$W, older$W))
  expect_identical(list.files(root, all.files = TRUE, no.. = TRUE), "A")
  # Only summaries are replaced.
  other <- file.path(root, "notes")
  dir.create(other)
  writeLines("mine", file.path(other, "notes.txt"))
  expect_error(cohort_summaries(f, "binomial", f$cohort == 1, file = other),
               "exists and is not a directory of summaries")
  expect_identical(readLines(file.path(other, "notes.txt")), "mine")
  # A write that fails outright is an error too.
  sink <- Quorvin:::summaries_sink("/dev/full", compress = FALSE)
  expect_error({
    Quorvin:::summaries_append(sink, strrep("x", 1e5))
    Quorvin:::summaries_close(sink)
  }, "/dev/full could not be written")
})

test_that("sets and markers named \"NA\" or \"\" are written and read back as themselves", {
  f <- meta_fixture(61)
  G <- f$G
  colnames(G)[1:2] <- c("NA", "")
  # (quorvin() names a set without a name by its place, so "" reaches no file as a set name.)
  sets <- list("NA" = c("NA", "", "rs3"), "NA " = c("rs3", "rs4"), rs5 = "rs5")
  alleles <- data.frame(marker = colnames(G), effect = "A", other = "T")
  alleles$effect[3] <- NA
  path <- tempfile("names")
  on.exit(unlink(path, recursive = TRUE), add = TRUE)
  summarise <- function(...) {
    quorvin_summaries(f$y$binomial, G, sets, model = "binomial", alleles = alleles, ...)
  }
  object <- summarise()
  summarise(file = path)
  expect_identical(object$scores$set[1:3], c("NA", "NA", "NA"))
  expect_identical(object$scores$marker[1:2], c("NA", ""))
  expect_identical(Quorvin:::read_summaries(path, "A")$scores, object$scores)
  expect_identical(quorvin_meta(path)$set, c("NA", "NA ", "rs5"))
  expect_identical(unclass(quorvin_meta(path))[c("set", "W", "rank")],
                   unclass(quorvin_meta(object))[c("set", "W", "rank")])
})

test_that("a bigSNP's map gives the alleles, and a flipped cohort is aligned by them", {
  f <- meta_fixture(67)
  map <- data.frame(marker.ID = colnames(f$G), allele1 = "A", allele2 = "G")
  map$allele1[10] <- "0"
  flipped <- f$G
  flipped[, "rs2"] <- 2 - flipped[, "rs2"]
  flipped_map <- map
  flipped_map[2, c("allele1", "allele2")] <- c("G", "A")
  files <- character(0)
  on.exit(unlink(files), add = TRUE)
  snp <- function(G, map) {
    genotypes <- layout_fbm(G, "unsigned char")
    files <<- c(files, genotypes$backingfile)
    structure(list(genotypes = genotypes, map = map), class = "bigSNP")
  }
  cohort <- function(k, G, map) {
    rows <- which(f$cohort == k)
    quorvin_summaries(f$y$gaussian[rows], snp(G, map), f$sets, covariates = f$x[rows],
                      model = "gaussian", ind.row = rows)
  }
  first <- cohort(1, f$G, map)
  expect_identical(first$scores$effect[match(colnames(f$G), first$scores$marker)],
                   c(rep("A", 9), NA))
  aligned <- quorvin_meta(first, cohort(2, flipped, flipped_map))
  expect_equal(aligned$W, quorvin_meta(first, cohort(2, f$G, map))$W, tolerance = 1e-10)
  # rs10 has no alleles in either cohort: one marker unchecked.
  expect_identical(attr(aligned, "unchecked_alleles"), 1L)
})
