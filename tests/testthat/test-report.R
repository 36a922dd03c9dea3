# What a result says about its run: print(), summary() and glance() describe the model, its
# adjustments, the variance, the resampling and the call; a table filtered by rows says it is
# part of the run; tidy() keeps every column and its p.value is print()'s.

report_fixture <- function(n = 80, seed = 3) {
  set.seed(seed)
  G <- matrix(rbinom(n * 6, 2, 0.3), n, 6, dimnames = list(NULL, paste0("m", 1:6)))
  study <- data.frame(time = sample(1:10, n, replace = TRUE), status = rbinom(n, 1, 0.7),
                      case = rbinom(n, 1, 0.4), trait = rnorm(n), age = rnorm(n, 50, 8),
                      centre = sample(c("a", "b", "c"), n, replace = TRUE),
                      w = runif(n, 0.5, 2))
  list(study = study, G = G, sets = list(one = 1, two = 2:3, four = 3:6, five = 2:6))
}

quiet_report <- function(...) {
  suppressMessages(quorvin(..., progress = FALSE), classes = "quorvin_calibration")
}

# Called straight, so that the stored call holds the caller's expressions.
muffled <- function(expr) suppressMessages(expr, classes = "quorvin_calibration")

test_that("print() and summary() describe the model, its adjustments, resampling and call", {
  d <- report_fixture()
  study <- d$study
  cases <- list(
    list(fit = function() muffled(quorvin(survival::Surv(time, status) ~ age + strata(centre),
                                          data = study, markers = d$G, sets = d$sets,
                                          weights = w, resampling = "monte carlo",
                                          replicates = 19, progress = FALSE)),
         shown = c("Cox model \\(Efron ties\\) adjusted for age, with 3 strata and prior weights",
                   "empirical variance, 19 Monte Carlo multiplier replicates",
                   "Call: quorvin\\(outcome = survival::Surv\\(time, status\\) ~ age \\+")),
    list(fit = function() muffled(quorvin(study$case, d$G, d$sets, model = "binomial",
                                          covariates = study[c("age", "centre")])),
         shown = c("Logistic model adjusted for age, centreb, centrec, model variance",
                   "no resampling", "Call: quorvin\\(outcome = study\\$case")),
    list(fit = function() quiet_report(survival::Surv(study$time, study$status), d$G, d$sets,
                                       ties = "breslow", resampling = "permutation",
                                       replicates = 9),
         shown = c("Cox model \\(Breslow ties\\), empirical variance, 9 permutation replicates"))
  )
  for (case in cases) {
    set.seed(1)
    fit <- case$fit()
    for (what in list(capture.output(print(fit, top = 1)),
                      capture.output(print(summary(fit))))) {
      text <- paste(what, collapse = " ")
      for (pattern in case$shown) {
        expect_match(text, pattern, label = pattern)
      }
      expect_false(grepl("of which this table holds", text))
    }
  }
})

test_that("a table filtered by rows says it holds part of the run; a reordered one does not", {
  d <- report_fixture()
  fit <- quiet_report(d$study$trait, d$G, d$sets)
  header <- function(x) paste(capture.output(print(x, top = 0)), collapse = " ")
  expect_match(header(fit[2:3, ]), "test of 4 sets, of which this table holds 2 \\(2 tested\\)")
  expect_match(header(fit[4:1, ]), "test of 4 sets \\(4 tested\\)")
  expect_match(header(fit), "test of 4 sets \\(4 tested\\)")
  # Row operations that copy the attributes unchanged, as dplyr's filter() and arrange() do.
  copied <- function(rows) {
    out <- as.data.frame(fit)[rows, ]
    for (a in setdiff(names(attributes(fit)), c("names", "row.names"))) {
      attr(out, a) <- attr(fit, a)
    }
    out
  }
  expect_match(header(copied(fit$size > 2)), "test of 4 sets, of which this table holds 2")
  expect_match(header(copied(order(fit$p_value))), "test of 4 sets \\(4 tested\\)")
})

test_that("tidy() keeps every column under broom's names, with print()'s p-value as p.value", {
  skip_if_not_installed("generics")
  d <- report_fixture()
  set.seed(2)
  cases <- list(
    adaptive = quiet_report(d$study$case, d$G, d$sets, model = "binomial",
                            resampling = "permutation", replicates = 60, adaptive = TRUE,
                            min_replicates = 20, exceedances = 3, spa = TRUE,
                            diagnostics = TRUE),
    none = quiet_report(d$study$trait, d$G, d$sets)
  )
  renamed <- c(set = "set", size = "size", W = "statistic", rank = "df", p_value = "p.chisq",
               p_spa = "p.spa", p_spa_set = "p.spa.set", p_resampling = "p.resampling",
               p_fwer = "p.fwer",
               replicates_used = "replicates.used", resolution = "resolution",
               p_adjusted = "p.adjusted", d0 = "d0", d1 = "d1", d2 = "d2", d3 = "d3",
               d4 = "d4", coverage = "coverage", calibration = "calibration")
  for (label in names(cases)) {
    fit <- cases[[label]]
    tidied <- generics::tidy(fit)
    table <- as.data.frame(tidied)
    expect_setequal(setdiff(names(table), "p.value"), unname(renamed[names(fit)]))
    for (column in names(fit)) {
      expect_identical(table[[renamed[[column]]]], fit[[column]], label = column)
    }
    main <- if (label == "adaptive") "p_resampling" else "p_value"
    expect_identical(table$p.value, fit[[main]], label = label)
    expect_identical(attr(tidied, "p.value"), main, label = label)
    expect_identical(generics::glance(fit)$p.value, main, label = label)
    # The set print() shows first is the one with the smallest p.value.
    first <- sub("^ +", "", capture.output(print(fit, top = 1))[grep("^Top 1 set",
      capture.output(print(fit, top = 1))) + 2L])
    expect_match(first, paste0("^", table$set[which.min(table$p.value)], " "), label = label)
  }
})

test_that("glance() gives the run's description in one row", {
  skip_if_not_installed("generics")
  d <- report_fixture()
  study <- d$study
  fit <- muffled(quorvin(survival::Surv(time, status) ~ age + strata(centre), data = study,
                         markers = d$G, sets = d$sets, weights = w))
  glanced <- as.data.frame(generics::glance(fit[1:2, ]))
  expect_identical(glanced[c("ties", "covariates", "strata", "weighted", "adaptive", "sets",
                             "sets.run")],
                   data.frame(ties = "efron", covariates = "age", strata = 3L, weighted = TRUE,
                              adaptive = FALSE, sets = 2L, sets.run = 4L))
  expect_match(glanced$call, "^quorvin\\(outcome = survival::Surv\\(time, status\\) ~ age")
  plain <- as.data.frame(generics::glance(quiet_report(study$trait, d$G, d$sets)))
  expect_identical(plain[c("ties", "covariates", "strata", "weighted")],
                   data.frame(ties = NA_character_, covariates = NA_character_,
                              strata = NA_integer_, weighted = FALSE))
})

test_that("adaptive = TRUE warns where min_replicates leaves it nothing to adapt", {
  d <- report_fixture()
  adaptive <- function(...) {
    quiet_report(d$study$case, d$G, d$sets, model = "binomial", resampling = "permutation",
                 adaptive = TRUE, ...)
  }
  set.seed(3)
  expect_warning(adaptive(replicates = 30), "`adaptive` = TRUE cannot adapt here", fixed = TRUE)
  expect_warning(adaptive(replicates = 30, min_replicates = 30), "cannot adapt", fixed = TRUE)
  expect_warning(adaptive(replicates = 30, min_replicates = 40), "cannot adapt", fixed = TRUE)
  expect_warning(adaptive(replicates = 30, min_replicates = 29), NA)
})

test_that("print() shows the calibration column only where a set shown has a note", {
  d <- report_fixture()
  fit <- quiet_report(d$study$trait, d$G, d$sets)
  expect_true("calibration" %in% names(as.data.frame(fit)))
  table_head <- function(x, top) {
    printed <- capture.output(print(x, top = top))
    list(columns = printed[grep("^Top ", printed) + 1L], last = printed[length(printed)])
  }
  first <- fit$set[order(fit$p_value)][1]
  last <- fit$set[order(fit$p_value)][nrow(fit)]
  cases <- list(
    list(noted = character(0), shown = FALSE, aside = FALSE),
    list(noted = first, shown = TRUE, aside = FALSE),
    list(noted = last, shown = FALSE, aside = TRUE)
  )
  for (case in cases) {
    noted <- fit
    noted$calibration[noted$set %in% case$noted] <- "large_set"
    printed <- table_head(noted, top = 2)
    expect_identical(grepl("calibration", printed$columns), case$shown, label = case$noted)
    expect_identical(grepl("\\(1 with a calibration note\\)", printed$last), case$aside,
                     label = case$noted)
  }
})
