# The summaries from the native observe pass against the R products that formed them before
# (helper-summaries-reference.R), and the observe job's pieces themselves.

# Markers with names: a rare one, a copy of the covariate (nothing left once it is adjusted
# for), a constant one, and sets that share markers.
native_fixture <- function(seed = 53) {
  set.seed(seed)
  n <- 400
  p <- 12
  G <- matrix(rbinom(n * p, 2, rep(c(0.3, 0.1, 0.25, 0.02), length.out = p)), n, p,
              dimnames = list(NULL, paste0("rs", seq_len(p))))
  x <- round(rnorm(n), 2)
  G[, "rs11"] <- x
  G[, "rs12"] <- 1
  time <- round(rexp(n, exp(0.3 * x)), 1) + 0.1
  list(G = G, x = x, strata = rep(1:2, length.out = n), weights = rep(c(1, 2, 0.5), length.out = n),
       y = list(binomial = rbinom(n, 1, plogis(-0.3 + 0.5 * x)), gaussian = x + rnorm(n),
                cox = survival::Surv(time, rbinom(n, 1, 0.7))),
       sets = list(first = paste0("rs", 1:4), shared = paste0("rs", 3:7),
                   wide = paste0("rs", 1:10), aliased = "rs11", constant = "rs12",
                   mixed = c("rs8", "rs11", "rs12")))
}

# Reads back a directory of summaries as quorvin_meta() would, with base R alone.
read_tables <- function(path) {
  read <- function(name) {
    utils::read.delim(gzfile(file.path(path, name)), quote = "", na.strings = character(0),
                      stringsAsFactors = FALSE)
  }
  list(scores = read("scores.tsv.gz"), variance = read("variance.tsv.gz"))
}

test_that("written scores and variances are those of the R products, case by case", {
  skip_if_not_installed("survival")
  skip_if_not_installed("bigstatsr")
  f <- native_fixture()
  cases <- rbind(
    expand.grid(model = c("binomial", "gaussian"), covariates = c(FALSE, TRUE),
                strata = FALSE, weights = c(FALSE, TRUE), stringsAsFactors = FALSE),
    expand.grid(model = c("cox-efron", "cox-breslow"), covariates = c(FALSE, TRUE),
                strata = c(FALSE, TRUE), weights = c(FALSE, TRUE), stringsAsFactors = FALSE))
  cases$markers <- rep(c("dense", "fbm"), length.out = nrow(cases))
  fbm <- layout_fbm(f$G, "double")
  on.exit(unlink(fbm$backingfile))
  backed <- structure(list(genotypes = fbm, map = data.frame(marker.ID = colnames(f$G))),
                      class = "bigSNP")
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    label <- paste(names(case), unlist(case), collapse = ", ")
    model <- sub("-.*", "", case$model)
    args <- list(f$y[[model]], if (case$markers == "fbm") backed else f$G, f$sets,
                 model = model, threads = 2L)
    if (model == "cox") args$ties <- sub(".*-", "", case$model)
    if (case$covariates) args$covariates <- f$x
    if (case$strata) args$strata <- f$strata
    if (case$weights) args$weights <- f$weights
    path <- tempfile("native-summaries")
    suppressMessages(do.call(quorvin_summaries, c(args, list(file = path))))
    written <- read_tables(path)
    unlink(path, recursive = TRUE)
    reference <- reference_tables(suppressMessages(do.call(prepared_summaries, args)))
    expect_identical(written$scores$marker, reference$scores$marker, info = label)
    expect_identical(written$variance[c("set", "marker_i", "marker_j")],
                     reference$variance[c("set", "marker_i", "marker_j")], info = label)
    # The same columns are exact zeros (the constant and aliased markers among them).
    expect_identical(written$scores$score == 0, reference$scores$score == 0, info = label)
    expect_identical(written$variance$value == 0, reference$variance$value == 0, info = label)
    zeroed <- c("rs12", if (case$covariates) "rs11")
    expect_true(all(written$scores$score[written$scores$marker %in% zeroed] == 0),
                info = label)
    # Variances to the last digits; scores to the null fit's convergence (the logistic fit's,
    # and with covariates any fit's), which moves the score of the markers adjusted for the
    # null design (written now) from the unadjusted one's.
    scale <- max(abs(reference$variance$value))
    expect_lt(max(abs(written$variance$value - reference$variance$value)) / scale, 1e-12)
    score_scale <- max(abs(reference$scores$score))
    exact <- !case$covariates && model != "binomial"
    expect_lt(max(abs(written$scores$score - reference$scores$score)) / score_scale,
              if (exact) 1e-12 else 1e-7)
  }
})

test_that("the combined statistics of the native summaries are those of the R products", {
  skip_if_not_installed("survival")
  f <- native_fixture(59)
  for (model in c("binomial", "gaussian", "cox")) {
    args <- list(f$y[[model]], f$G, f$sets, model = model, covariates = f$x)
    native <- suppressMessages(do.call(quorvin_summaries, args))
    reference <- reference_tables(suppressMessages(do.call(prepared_summaries, args)))
    before <- native
    before$scores$score <- reference$scores$score
    before$variance$value <- reference$variance$value
    combine <- function(x) suppressMessages(quorvin_meta(x))
    now <- combine(native)
    then <- combine(before)
    expect_equal(now$W, then$W, tolerance = 1e-8, info = model)
    expect_identical(now$rank, then$rank, info = model)
    # The copy of the covariate and the constant marker leave nothing: rank 0, no p-value.
    expect_identical(now$rank[now$set %in% c("aliased", "constant")], c(0L, 0L), info = model)
    expect_true(all(is.na(now$p_value[now$set %in% c("aliased", "constant")])), info = model)
  }
})

test_that("the observe job's pieces are the s and V of its statistics, W unchanged", {
  f <- native_fixture(61)
  prepared <- suppressMessages(prepared_summaries(f$y$gaussian, f$G, f$sets[1:3],
                                                  model = "gaussian", covariates = f$x))
  data <- prepared$data
  sets <- unname(data$members)
  plain <- quorvin_adjusted_observe("linear", data$G, sets, data$null$pieces, "model", 1e-8,
                                    FALSE, 1L)
  out <- quorvin_observe_pieces("linear", data$G, sets, data$null$pieces, 1e-8, 1L,
                                reference = c(2, rep(1, nrow(f$G) - 1)))
  # The pieces job forms the projected columns, the analysis its cross products (last digits).
  expect_equal(out$W, plain$W, tolerance = 1e-12)
  expect_identical(out$rank, plain$rank)
  sizes <- lengths(sets)
  expect_length(out$pieces$score, sum(sizes))
  expect_length(out$pieces$variance, sum(sizes * (sizes + 1) / 2))
  # W of the first set from its flat pieces: s' V+ s.
  m <- sizes[1]
  V <- matrix(0, m, m)
  V[lower.tri(V, diag = TRUE)] <- out$pieces$variance[seq_len(m * (m + 1) / 2)]
  V <- V + t(V) - diag(diag(V))
  s <- out$pieces$score[seq_len(m)]
  eigen_V <- eigen(V, symmetric = TRUE)
  kept <- eigen_V$values > 1e-8 * eigen_V$values[1]
  inverse <- eigen_V$vectors[, kept] %*% (t(eigen_V$vectors[, kept]) / eigen_V$values[kept])
  expect_equal(drop(s %*% inverse %*% s), out$W[1], tolerance = 1e-10)
  # The reference: sum_i w_i g_ij^2 for the given row weights.
  g <- f$G[, sets[[1]]]
  expect_equal(out$pieces$reference[seq_len(m)], unname(colSums(g^2) + g[1, ]^2),
               tolerance = 1e-14)
  expect_null(quorvin_observe_pieces("linear", data$G, sets, data$null$pieces, 1e-8,
                                     1L)$pieces$reference)
  expect_error(quorvin_observe_pieces("linear", data$G, sets, data$null$pieces, 1e-8, 1L,
                                      reference = c(1, 2)), "one weight, or one per row")
  expect_error(native_replicate_job(fitted_model("linear", data$null$pieces), data$G, sets,
                                    "model", "monte carlo", 1e-8, 2L, 1L,
                                    job_options(pieces = TRUE)),
               "option of the observe job only")
})
