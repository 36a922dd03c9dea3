# A small null-calibration check of the permutation p-value (validation/calibration.R is the
# full study). Cox with censoring at n = 50 is where the chi-square p-value of a set of rare
# markers fails badly, so the permutation p-value must hold its level here on its own merits:
# outcome and status are exchangeable under the null, which makes (1 + #{W_b >= W}) / (B + 1)
# exactly valid; with 39 replicates 0.05 is an attainable level (2 / 40). Falling back on the
# chi-square or the Monte Carlo reference (which reject about a third of the rare sets here)
# would show up as excess rejections.

test_that("the permutation p-value keeps its type-I error at 0.05 under the null", {
  set.seed(20240802)
  n <- 50
  sims <- 400
  genotypes <- function(maf) matrix(stats::rbinom(n * 5, 2, maf), n)
  p <- vapply(seq_len(sims), function(i) {
    time <- stats::rexp(n)
    censor <- stats::rexp(n, 0.43)
    markers <- cbind(genotypes(0.3), genotypes(0.03))
    fit <- quorvin(outcome = pmin(time, censor), status = time <= censor,
                   markers = markers, sets = list(common = 1:5, rare = 6:10), model = "cox",
                   resampling = "permutation", replicates = 39, progress = FALSE,
                   keep_replicates = FALSE)
    # A set whose markers carry no information here (rank 0) is not tested: it rejects nothing.
    ifelse(is.na(fit$p_resampling), 1, fit$p_resampling)
  }, numeric(2))

  rate <- rowMeans(p <= 0.05)
  se <- sqrt(0.05 * 0.95 / sims)
  expect_lt(abs(rate[1] - 0.05), 4 * se)
  expect_lt(abs(rate[2] - 0.05), 4 * se)
})

# The once-per-call note. Fixtures are built by hand so that the carrier counts are exact.
note_fixture <- function(n = 100, cases = 10, carriers_in_cases = 2, carriers_in_controls = 10,
                         common = 4) {
  y <- c(rep(1, cases), rep(0, n - cases))
  rare <- numeric(n)
  rare[seq_len(carriers_in_cases)] <- 1
  rare[cases + seq_len(carriers_in_controls)] <- 1
  # Common markers: a fixed pattern with many carriers in both groups.
  common_markers <- vapply(seq_len(common), function(j) (seq_len(n) + j) %% 3, numeric(n))
  list(y = y, markers = cbind(rare, common_markers))
}

test_that("carriers of sparse markers are counted from the rarer end, per non-empty group", {
  d <- note_fixture()
  fewest <- Quorvin:::fewest_carriers
  expect_identical(fewest(d$markers, 1L, d$y), 2)
  # Coded by the common allele (2 - g) the carriers are the same observations.
  expect_identical(fewest(2 - d$markers, 1L, d$y), 2)
  # Constant, common and continuous markers are not sparse and are left out.
  expect_identical(fewest(cbind(d$markers[, 1], 0), 1:2, d$y), 2)
  expect_identical(fewest(d$markers, 2:5, d$y), Inf)
  expect_identical(fewest(matrix(seq_len(100) / 7, ncol = 1), 1L, d$y), Inf)
  # Without censoring only the events count.
  expect_identical(fewest(d$markers, 1L, rep(1, 100)), 12)
})

test_that("each calibration note fires where the studies found trouble, and only there", {
  # E, the smallest expected number of carriers in the smaller outcome group, of these
  # fixtures: sparse 12 x 0.1 = 1.2; balanced 4 x 0.5 = 2; three 23 x 0.1 = 2.3; common none
  # (no marker is sparse); small 5 x 0.25 = 1.25 (5 carriers under gaussian).
  sparse <- note_fixture()
  balanced <- note_fixture(cases = 50, carriers_in_cases = 2, carriers_in_controls = 2)
  three <- note_fixture(carriers_in_cases = 3, carriers_in_controls = 20)
  common <- note_fixture(n = 1000, cases = 100, carriers_in_cases = 40,
                         carriers_in_controls = 300)
  plenty <- note_fixture(n = 1000, cases = 100, carriers_in_cases = 25,
                         carriers_in_controls = 200)
  small <- note_fixture(n = 40, cases = 10, carriers_in_controls = 3)
  tiny <- note_fixture(n = 16, cases = 4, carriers_in_cases = 1, carriers_in_controls = 2)
  continuous <- matrix(stats::qnorm(ppoints(100)), ncol = 1)
  cases <- list(
    list("binomial", "empirical", "none", sparse, 1L, 1L, FALSE, "sparse"),
    list("binomial", "empirical", "monte carlo", sparse, 1L, 1L, FALSE, "sparse"),
    list("binomial", "asymptotic", "none", sparse, 1L, 1L, FALSE, "sparse_asymptotic"),
    list("binomial", "asymptotic", "none", three, 1L, 1L, FALSE, "sparse_asymptotic"),
    # 225 carriers x 0.1 = 22.5: enough for the asymptotic variance, not the empirical one.
    list("binomial", "asymptotic", "none", plenty, 1L, 1L, FALSE, character(0)),
    list("binomial", "empirical", "none", plenty, 1L, 1L, FALSE, "sparse"),
    # Balanced: the empirical variance is the asymptotic one, which holds there.
    list("binomial", "empirical", "none", balanced, 1L, 1L, FALSE, character(0)),
    list("binomial", "asymptotic", "none", balanced, 1L, 1L, FALSE, character(0)),
    list("binomial", "empirical", "permutation", sparse, 1L, 1L, FALSE, "sparse_permutation"),
    list("binomial", "asymptotic", "permutation", sparse, 1L, 1L, FALSE,
         "sparse_permutation"),
    list("binomial", "asymptotic", "permutation", plenty, 1L, 1L, FALSE, character(0)),
    list("binomial", "empirical", "permutation", sparse, 1:5, 5L, FALSE, character(0)),
    # Monte Carlo replicates are judged as under the empirical variance.
    list("binomial", "asymptotic", "monte carlo", common, 1L, 1L, FALSE, character(0)),
    list("binomial", "asymptotic", "monte carlo", sparse, 1L, 1L, FALSE,
         c("sparse", "monte_carlo_asymptotic")),
    list("binomial", "empirical", "none", common, 2:5, 4L, FALSE, character(0)),
    # Rank 4 against twice the 10 cases: conservative.
    list("binomial", "empirical", "none", three, 2:5, 4L, FALSE, "large_set"),
    list("binomial", "asymptotic", "none", three, 2:5, 4L, FALSE, character(0)),
    # Gaussian: rank against n, a tenth for the chi-square. With covariates the replicates
    # permute the null residuals (Freedman-Lane), which held its level up to rank n / 2, so a
    # large set needs no note there.
    list("gaussian", "empirical", "none", small, 2:5, 4L, FALSE, "large_set"),
    list("gaussian", "empirical", "monte carlo", small, 2:5, 4L, FALSE, "large_set"),
    list("gaussian", "empirical", "none", small, 2:5, 3L, FALSE, character(0)),
    # 5 carriers in all: conservative.
    list("gaussian", "empirical", "none", small, 1L, 1L, FALSE, "sparse_gaussian"),
    list("gaussian", "empirical", "none", common, 1L, 1L, FALSE, character(0)),
    list("gaussian", "empirical", "permutation", tiny, 1:5, 4L, TRUE, character(0)),
    list("gaussian", "empirical", "permutation", tiny, 1:5, 4L, FALSE, character(0)),
    list("gaussian", "empirical", "permutation", tiny, 1:5, 3L, TRUE, character(0)),
    # Rank n - 1: saturated, whatever the kind of p-value.
    list("gaussian", "empirical", "none", tiny, 1:5, 15L, FALSE,
         c("saturated", "sparse_gaussian")),
    list("gaussian", "empirical", "permutation", tiny, 1:5, 15L, FALSE, "saturated")
  )
  for (case in cases) {
    d <- case[[4]]
    notes <- Quorvin:::calibration_notes(
      model = case[[1]], variance = case[[2]], resampling = case[[3]], y = d$y,
      status = rep(1, length(d$y)), markers = d$markers, sets = list(case[[5]]),
      rank = case[[6]], adjusted = case[[7]]
    )
    expect_identical(as.character(names(notes)), case[[8]],
                     label = paste(c(case[1:3], case[[6]]), collapse = " / "))
  }
  # The mid-p answers the permutation note under the asymptotic variance only.
  permutation_notes <- function(variance, midp) {
    names(Quorvin:::calibration_notes("binomial", variance, "permutation", sparse$y,
                                      rep(1, 100), sparse$markers, list(1L), 1L, midp = midp))
  }
  expect_length(permutation_notes("asymptotic", TRUE), 0L)
  expect_identical(permutation_notes("empirical", TRUE), "sparse_permutation")

  # Cox: E is the expected carrier events, carriers times the share of events (here 12 x 0.5
  # = 6); a continuous marker has no sparse note, and permutation needs none.
  status <- rep(c(1, 0), each = 50)
  cox_notes <- function(markers, resampling = "none", rank = 1L) {
    as.character(names(Quorvin:::calibration_notes(
      "cox", "empirical", resampling, stats::rexp(100), status, markers, list(1L), rank
    )))
  }
  expect_identical(cox_notes(sparse$markers), "sparse")
  expect_identical(cox_notes(continuous), character(0))
  expect_identical(cox_notes(sparse$markers, "permutation"), character(0))

  # Cox model-based chi-square: anti-conservative from a rank of a tenth of the events on
  # (here 50 events); the advice points to a resampling method that is valid for the analysis.
  cox_model <- function(rank, adjusted = FALSE, stratified = FALSE) {
    Quorvin:::calibration_notes("cox", "model", "none", stats::rexp(100), status,
                                balanced$markers, list(2:5), rank, adjusted, stratified)
  }
  expect_length(cox_model(4L), 0L)
  expect_identical(names(cox_model(5L)), "cox_model_large")
  expect_match(cox_model(5L), "use resampling = \"permutation\"", fixed = TRUE)
  expect_match(cox_model(5L, adjusted = TRUE), "use resampling = \"monte carlo\"",
               fixed = TRUE)
  expect_match(cox_model(5L, stratified = TRUE), "use resampling = \"monte carlo\"",
               fixed = TRUE)
  # With covariates under Monte Carlo there is nothing else to point to, and the multipliers
  # held their level for sparse markers there.
  cox_mc <- Quorvin:::calibration_notes("cox", "empirical", "monte carlo", stats::rexp(100),
                                        status, cbind(sparse$markers[, 1], balanced$markers),
                                        list(1:5), 5L, adjusted = TRUE)
  expect_identical(names(cox_mc), "large_set")
  expect_match(cox_mc, "or more (here 5 against 50).", fixed = TRUE)
  # The gaussian model-based variance assumes one spread; the multipliers follow the empirical
  # variance and need no such note.
  gaussian_model <- function(resampling) {
    names(Quorvin:::calibration_notes("gaussian", "model", resampling, balanced$y,
                                      rep(1, 100), balanced$markers, list(2:3), 2L, TRUE))
  }
  expect_identical(gaussian_model("none"), "gaussian_model")
  expect_identical(gaussian_model("permutation"), "gaussian_model")
  expect_null(gaussian_model("monte carlo"))
  # Logistic with covariates: the bootstrap replaces outcome permutation in the advice.
  binomial_notes <- Quorvin:::calibration_notes("binomial", "empirical", "none", sparse$y,
                                                rep(1, 100), sparse$markers, list(1L), 1L,
                                                adjusted = TRUE)
  expect_identical(names(binomial_notes), "sparse")
  expect_match(binomial_notes, "or resampling = \"bootstrap\"", fixed = TRUE)
  expect_length(Quorvin:::calibration_notes("binomial", "model", "bootstrap", sparse$y,
                                            rep(1, 100), sparse$markers, list(1L), 1L,
                                            adjusted = TRUE), 0L)
  # A rank that reaches the 50 events saturates the Cox statistic.
  expect_identical(cox_notes(continuous, "permutation", rank = 50L), "saturated")
})

test_that("the note does not depend on where the carriers fall, only on their number", {
  # The pinned case: one marker, 20 carriers, 10% cases (n = 200), 6 carrier cases, asymptotic
  # variance. A count of carrier cases (6) passed the old rule; E = 20 x 0.1 = 2 does not.
  n <- 200
  carriers <- 20
  for (carrier_cases in c(0, 2, 6, 12, 20)) {
    y <- c(rep(1, carrier_cases), rep(0, carriers - carrier_cases),
           rep(1, 20 - carrier_cases), rep(0, n - carriers - 20 + carrier_cases))
    g <- c(rep(1, carriers), rep(0, n - carriers))
    notes <- Quorvin:::calibration_notes("binomial", "asymptotic", "none", y, rep(1, n),
                                         cbind(g), list(1L), 1L)
    expect_identical(names(notes), "sparse_asymptotic", label = paste(carrier_cases))
    expect_match(notes[[1]], "here 2: 20 carriers times the smaller outcome share 0.1",
                 fixed = TRUE)
  }
  # Through quorvin() itself, with the p-value it warns about.
  y <- c(rep(1, 6), rep(0, 14), rep(1, 14), rep(0, 166))
  expect_message(
    fit <- quorvin(y, cbind(g), list(1L), model = "binomial", variance = "asymptotic"),
    class = "quorvin_calibration"
  )
  expect_lt(fit$p_value, 0.01)
})

test_that("the note quotes the error measured at the scale of the call's alpha", {
  expect_identical(Quorvin:::user_level(1), 0.05)
  expect_identical(Quorvin:::user_level(5), 0.01)
  expect_identical(Quorvin:::user_level(500), 1e-4)
  expect_identical(Quorvin:::user_level(20000), 1e-5)
  d <- note_fixture()
  notes <- Quorvin:::calibration_notes("binomial", "asymptotic", "none", d$y, rep(1, 100),
                                       d$markers, rep(list(1L), 500), rep(1L, 500))
  expect_match(notes[["sparse_asymptotic"]],
               paste("had a type-I error of 16 times alpha at alpha = 1e-04 \\(about 0.05",
                     "over the 500 sets tested here\\), and 47 times alpha at 1e-5"))
})

test_that("the notes that apply come as one classed message", {
  d <- note_fixture()
  note <- function(sets, rank) {
    Quorvin:::note_calibration("binomial", "empirical", "none", d$y, rep(1, 100), d$markers,
                               sets, rank)
  }
  messages <- list()
  withCallingHandlers(note(list(1L, 1:5), c(1L, 5L)), message = function(m) {
    messages[[length(messages) + 1]] <<- m
    invokeRestart("muffleMessage")
  })
  # Two notes (a sparse marker, a set of rank 5 against twice the 10 cases), one message.
  expect_length(messages, 1L)
  expect_s3_class(messages[[1]], "quorvin_calibration")
  text <- conditionMessage(messages[[1]])
  expect_match(text, paste("fewer than 160 expected carriers in the smaller outcome group",
                           "(here 1.2: 12 carriers times the smaller outcome share 0.1)"),
               fixed = TRUE)
  expect_match(text, "Also, p_value is conservative", fixed = TRUE)
  expect_silent(note(list(2L), 1L))
})

test_that("the carriers counted by the check of the marker values give the same fewest count", {
  d <- note_fixture()
  columns <- seq_len(ncol(d$markers))
  source <- Quorvin:::check_marker_values(Quorvin:::marker_source(d$markers, nrow(d$markers)),
                                          columns, "none")
  expect_s3_class(source$carriers, "quorvin_carriers")
  for (subset in list(1L, 2:5, c(5L, 1L, 3L), columns)) {
    expect_identical(Quorvin:::fewest_carriers(source$carriers, subset),
                     Quorvin:::fewest_carriers(d$markers, subset), label = deparse(subset))
  }
})

test_that("a value on the edge of a bin or of a rule falls on the side the study measured", {
  # The tables' rows hold E below their edge: E on an edge is quoted from the row above it,
  # and on the last edge there is no row.
  for (rule in names(Quorvin:::tail_errors)) {
    edges <- rownames(Quorvin:::tail_errors[[rule]])
    for (i in seq_along(edges)) {
      E <- as.numeric(edges[i])
      on_edge <- Quorvin:::measured_error(rule, E, 1L)
      if (i < length(edges)) {
        expect_match(on_edge, paste0("(E below ", edges[i + 1], ")"), fixed = TRUE,
                     label = paste(rule, edges[i]))
      } else {
        expect_identical(on_edge, "", label = paste(rule, edges[i]))
      }
      expect_match(Quorvin:::measured_error(rule, E * (1 - 1e-12), 1L),
                   paste0("(E below ", edges[i], ")"), fixed = TRUE,
                   label = paste(rule, "below", edges[i]))
    }
  }

  # A rule on E (the carriers times the outcome share, both exact here) is silent on its edge
  # and speaks one carrier below it; a rule on the share is decided on the share's edge alike.
  fixture <- function(n, cases, carriers) {
    g <- numeric(n)
    g[seq_len(carriers)] <- 1
    list(y = c(rep(1, cases), rep(0, n - cases)), markers = cbind(g))
  }
  notes_of <- function(case, d) {
    as.character(names(Quorvin:::calibration_notes(
      case$model, case$variance, case$resampling, d$y, rep(1, length(d$y)), d$markers,
      list(1L), 1L, spa = isTRUE(case$spa)
    )))
  }
  ns <- asNamespace("Quorvin")
  cases <- list(
    list(note = "sparse", model = "binomial", variance = "empirical", resampling = "none",
         n = 4000, cases = 1000, edge = ns$expected_empirical),
    list(note = "sparse_asymptotic", model = "binomial", variance = "asymptotic",
         resampling = "none", n = 800, cases = 100, edge = ns$expected_asymptotic),
    list(note = "sparse_permutation", model = "binomial", variance = "asymptotic",
         resampling = "permutation", n = 400, cases = 100, edge = ns$expected_permutation),
    list(note = "cox_model_sparse", model = "cox", variance = "model", resampling = "none",
         n = 400, cases = 400, edge = ns$expected_cox_model),
    list(note = "sparse_gaussian", model = "gaussian", variance = "empirical",
         resampling = "none", n = 100, cases = 50, edge = ns$sparse_gaussian)
  )
  for (case in cases) {
    # Every observation is an event under Cox here (the status is all 1).
    share <- if (case$model %in% c("gaussian", "cox")) 1 else case$cases / case$n
    carriers <- case$edge / share
    expect_identical(carriers, round(carriers))
    expect_length(notes_of(case, fixture(case$n, case$cases, carriers)), 0L)
    expect_identical(notes_of(case, fixture(case$n, case$cases, carriers - 1)), case$note,
                     label = case$note)
  }
  # The outcome shares: a binary outcome with balanced_share of either outcome is judged as
  # balanced (no empirical-variance note), one with unbalanced_share is not unbalanced (no
  # asymptotic note); a case fewer changes both.
  n <- 1000
  balanced <- list(model = "binomial", variance = "empirical", resampling = "none")
  unbalanced <- list(model = "binomial", variance = "asymptotic", resampling = "none")
  at <- function(share) n * share
  expect_length(notes_of(balanced, fixture(n, at(ns$balanced_share), 5)), 0L)
  expect_identical(notes_of(balanced, fixture(n, at(ns$balanced_share) - 1, 5)), "sparse")
  expect_length(notes_of(unbalanced, fixture(n, at(ns$unbalanced_share), 5)), 0L)
  expect_identical(notes_of(unbalanced, fixture(n, at(ns$unbalanced_share) - 1, 5)),
                   "sparse_asymptotic")
  # A marker is sparse below sparse_share of the observations.
  expect_identical(Quorvin:::fewest_carriers(fixture(n, 100, n * ns$sparse_share)$markers, 1L),
                   Inf)
  expect_identical(Quorvin:::fewest_carriers(fixture(n, 100, n * ns$sparse_share - 1)$markers,
                                             1L), n * ns$sparse_share - 1)
})

test_that("prior weights and Monte Carlo get the notes of the variance chosen", {
  common <- note_fixture(n = 1000, cases = 100, carriers_in_cases = 40,
                         carriers_in_controls = 300)
  sparse <- note_fixture()
  set.seed(32)
  fractional <- stats::rgamma(1000, 4, 4)
  notes <- function(model, variance, weights, resampling = "none", d = common, ...) {
    Quorvin:::calibration_notes(model, variance, resampling, d$y, rep(1, length(d$y)),
                                d$markers, list(2:3), 2L, weights = weights, ...)
  }
  # Non-integer weights under the binomial model-based variance (either name): a note pointing
  # at the empirical variance; whole-number weights (counts) and the empirical variance none.
  cases <- list(
    list("binomial", "model", fractional, "binomial_weights"),
    list("binomial", "asymptotic", fractional, "binomial_weights"),
    list("binomial", "model", round(fractional) + 1, character(0)),
    list("binomial", "empirical", fractional, character(0)),
    list("binomial", "model", NULL, character(0)),
    # The gaussian model-based variance is calibrated once the weights give the spread.
    list("gaussian", "model", fractional, character(0)),
    list("gaussian", "model", NULL, "gaussian_model")
  )
  for (case in cases) {
    expect_identical(as.character(names(notes(case[[1]], case[[2]], case[[3]]))), case[[4]],
                     label = paste(case[[1]], case[[2]], is.null(case[[3]])))
  }
  weighted <- notes("binomial", "model", fractional)
  expect_match(weighted, "variance = \"model\" reads non-integer `weights`", fixed = TRUE)
  expect_match(weighted, "use variance = \"empirical\"", fixed = TRUE)
  # quorvin() warns there, as glm() does.
  y <- common$y
  expect_warning(
    withCallingHandlers(
      quorvin(y, common$markers, list(2:3), model = "binomial", weights = fractional[1:1000],
              progress = FALSE),
      quorvin_calibration = function(m) invokeRestart("muffleMessage")
    ),
    "Non-integer `weights`"
  )
  # Monte Carlo with sparse markers: the note speaks of the variance the user chose and points
  # to what holds there, not to p_value (which fails there too).
  monte_carlo <- function(adjusted, spa = FALSE) {
    Quorvin:::calibration_notes("binomial", "model", "monte carlo", sparse$y, rep(1, 100),
                                sparse$markers, list(1L), 1L, adjusted = adjusted, spa = spa)
  }
  plain <- monte_carlo(FALSE)
  expect_identical(names(plain), c("sparse", "monte_carlo_asymptotic"))
  expect_match(plain[["monte_carlo_asymptotic"]], "even with variance = \"model\"",
               fixed = TRUE)
  expect_match(plain[["monte_carlo_asymptotic"]], "use spa = TRUE (p_spa_set)", fixed = TRUE)
  expect_no_match(plain[["monte_carlo_asymptotic"]], "p_value is the better choice")
  expect_match(monte_carlo(TRUE)[["monte_carlo_asymptotic"]],
               "or resampling = \"bootstrap\"", fixed = TRUE)
  expect_match(monte_carlo(FALSE, spa = TRUE)[["monte_carlo_asymptotic"]], "use p_spa_set",
               fixed = TRUE)
})

test_that("the calibration column marks the sets each note concerns", {
  # Sets: the sparse marker alone (E = 1.2), common markers (no sparse marker), the sparse
  # marker with a common one, and an untested set.
  d <- note_fixture()
  colnames(d$markers) <- paste0("m", 1:5)
  sets <- list(rare = "m1", common = c("m2", "m3"), both = c("m1", "m4"), none = "absent")
  messages <- list()
  fit <- withCallingHandlers(
    quorvin(d$y, d$markers, sets, model = "binomial", variance = "asymptotic",
            progress = FALSE),
    message = function(m) {
      messages[[length(messages) + 1]] <<- m
      invokeRestart("muffleMessage")
    },
    warning = function(w) invokeRestart("muffleWarning")
  )
  expect_identical(fit$calibration, c("sparse_asymptotic", "", "sparse_asymptotic", NA))
  text <- conditionMessage(messages[[length(messages)]])
  expect_match(text, "[2 of 3 sets, marked \"sparse_asymptotic\" in column calibration]",
               fixed = TRUE)
  # Two notes on one set are both named; a note on every tested set says so.
  notes <- Quorvin:::calibration_notes("binomial", "asymptotic", "monte carlo", d$y,
                                       rep(1, 100), d$markers, list(1L, 2:3), c(1L, 1L))
  expect_identical(Quorvin:::calibration_column(notes, c(TRUE, FALSE, TRUE)),
                   c("sparse, monte_carlo_asymptotic", NA, ""))
  gaussian <- Quorvin:::calibration_notes("gaussian", "model", "none", stats::rnorm(100),
                                          rep(1, 100), d$markers, list(2:3, 4:5), c(2L, 2L))
  expect_identical(Quorvin:::calibration_column(gaussian, c(TRUE, TRUE)),
                   c("gaussian_model", "gaussian_model"))
})

test_that("the error tables the notes quote are the tail study's, as its script makes them", {
  root <- testthat::test_path("..", "..")
  script <- file.path(root, "validation", "note-table.R")
  results <- file.path(root, "validation", "tails-results.csv")
  skip_if_not(file.exists(script) && file.exists(results), "the study is not at hand")
  out <- tempfile(fileext = ".rda")
  on.exit(unlink(out))
  status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), shQuote(results),
                                                            shQuote(out)),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  made <- new.env()
  load(out, envir = made)
  expect_identical(made$tail_errors, Quorvin:::tail_errors)
  expect_identical(made$skew_errors, Quorvin:::skew_errors)
  expect_identical(made$weighted_errors, Quorvin:::weighted_errors)
})

test_that("skewed residuals and the Cox model-based variance have notes of their own", {
  small <- note_fixture(n = 40, cases = 10, carriers_in_controls = 3)
  common <- note_fixture(n = 1000, cases = 100, carriers_in_cases = 40,
                         carriers_in_controls = 300)
  gaussian <- function(d, skewness, spa = FALSE) {
    notes <- Quorvin:::calibration_notes("gaussian", "empirical", "none", d$y, rep(1, length(d$y)),
                                         d$markers, list(1L, 2:3), c(1L, 2L), spa = spa,
                                         skewness = skewness)
    names(notes)
  }
  edge <- Quorvin:::skewed_residuals
  expect_identical(gaussian(small, edge), "skewed_gaussian")
  expect_identical(gaussian(small, -edge), "skewed_gaussian")
  # Below the edge the sparse marker's chi-square is the conservative one of normal errors.
  expect_identical(gaussian(small, edge * 0.99), "sparse_gaussian")
  expect_length(gaussian(common, 3), 0L)
  notes <- Quorvin:::calibration_notes("gaussian", "empirical", "none", small$y, rep(1, 40),
                                       small$markers, list(1L, 2:3), c(1L, 2L), skewness = 2)
  expect_identical(attr(notes, "covers")$skewed_gaussian, c(TRUE, FALSE))
  expect_match(notes, "Use spa = TRUE (p_spa_set)", fixed = TRUE)
  expect_match(notes, paste0("measured ", paste(format(Quorvin:::skew_errors$empirical),
                                                collapse = ", ")), fixed = TRUE)

  # Cox, model-based variance: E = 12 carriers x 0.5 events = 6 is below the edge.
  sparse <- note_fixture()
  status <- rep(c(1, 0), 50)
  cox_model <- function(markers) {
    names(Quorvin:::calibration_notes("cox", "model", "none", stats::rexp(100), status,
                                      markers, list(1L), 1L))
  }
  expect_identical(cox_model(sparse$markers), "cox_model_sparse")
  expect_length(cox_model(common$markers[1:100, ]), 0L)
  expect_identical(names(Quorvin:::calibration_notes("cox", "empirical", "none",
                                                     stats::rexp(100), status,
                                                     sparse$markers, list(1L), 1L)), "sparse")

  # quorvin() hands the null fit's residual skewness to the notes.
  set.seed(31)
  n <- 600
  x <- stats::rnorm(n)
  y <- x + 2 * (stats::rexp(n) - 1)
  r <- stats::residuals(stats::lm(y ~ x))
  data <- list(y = y, X = cbind(1, x))
  expect_equal(Quorvin:::residual_skewness(data, "gaussian"), mean(r^3) / mean(r^2)^1.5)
  g <- numeric(n)
  g[1:12] <- 1
  expect_message(quorvin(y, cbind(g), list(1L), covariates = cbind(x), progress = FALSE),
                 "skewed_gaussian", class = "quorvin_calibration")
})

test_that("the Cox saddlepoint note fires with strata and heavy ties only", {
  sparse <- note_fixture()
  # 50 events at 5 distinct times, or at distinct ones.
  tied <- rep(c(1:5, 1:5 + 0.5), each = 10)
  distinct <- seq_len(100)
  status <- rep(c(1, 0), each = 50)
  cox <- function(time, stratified, spa, resampling = "none") {
    Quorvin:::calibration_notes("cox", "empirical", resampling, time, status, sparse$markers,
                                list(1L), 1L, adjusted = TRUE, stratified = stratified,
                                spa = spa)
  }
  expect_identical(names(cox(tied, TRUE, TRUE)), c("sparse", "cox_spa"))
  expect_match(cox(tied, TRUE, TRUE)[["cox_spa"]], "use resampling = \"monte carlo\"",
               fixed = TRUE)
  # Where the saddlepoint fails too, the sparse note does not send the user to it.
  expect_no_match(cox(tied, TRUE, FALSE)[["sparse"]], "p_spa_set")
  expect_match(cox(distinct, TRUE, FALSE)[["sparse"]], "spa = TRUE", fixed = TRUE)
  expect_identical(names(cox(distinct, TRUE, TRUE)), "sparse")
  expect_identical(names(cox(tied, FALSE, TRUE)), "sparse")
  expect_match(cox(tied, TRUE, TRUE, "monte carlo")[["cox_spa"]], "read p_resampling",
               fixed = TRUE)
})
