# quorvin(): input forms, missing values, sets, p-values and the resampling plumbing, checked
# against plain-R computations (helper-reference.R) and against glm()'s Rao score test.

fixture <- function(n = 60, p = 6, seed = 11) {
  set.seed(seed)
  G <- matrix(rbinom(n * p, 2, 0.35), n, p, dimnames = list(NULL, paste0("m", seq_len(p))))
  age <- round(rnorm(n, 50, 10))
  sex <- factor(sample(c("female", "male"), n, replace = TRUE))
  list(
    G = G,
    covariates = data.frame(age = age, sex = sex),
    trait = 0.6 * G[, 1] + 0.03 * age + 0.5 * (sex == "male") + rnorm(n),
    case = rbinom(n, 1, plogis(0.8 * G[, 2] - 0.6)),
    time = round(rexp(n, exp(0.4 * G[, 3])), 1),
    status = rbinom(n, 1, 0.7),
    sets = list(first = 1:3, second = c(2, 4, 5), all = 1:6, single = 6)
  )
}

quiet_quorvin <- function(...) muffle_calibration(quorvin(..., progress = FALSE))

test_that("W, rank and p_value agree with the plain-R statistic for every model", {
  d <- fixture()
  Gd <- d$G + 0
  X <- cbind(1, d$covariates$age, d$covariates$sex == "male")
  cases <- list(
    list(args = list(d$trait, d$G, d$sets), y = d$trait, model = "gaussian",
         variance = "empirical", X = no_covariates()),
    list(args = list(d$trait, d$G, d$sets, covariates = d$covariates), y = d$trait,
         model = "gaussian", variance = "empirical", X = X),
    list(args = list(d$trait, d$G, d$sets, intercept = FALSE), y = d$trait,
         model = "gaussian", variance = "empirical", X = matrix(0, 60, 0)),
    list(args = list(d$case, d$G, d$sets, model = "binomial", variance = "empirical"),
         y = d$case, model = "binomial", variance = "empirical", X = no_covariates()),
    # The binomial default is the model-based (asymptotic) variance.
    list(args = list(d$case, d$G, d$sets, model = "binomial"), y = d$case,
         model = "binomial", variance = "asymptotic", X = no_covariates()),
    list(args = list(d$case, d$G, d$sets, model = "binomial", variance = "asymptotic"),
         y = d$case, model = "binomial", variance = "asymptotic", X = no_covariates()),
    list(args = list(d$time, d$G, d$sets, model = "cox", status = d$status, ties = "breslow"),
         y = d$time, model = "cox", variance = "empirical", X = no_covariates())
  )
  for (case in cases) {
    fit <- do.call(quiet_quorvin, case$args)
    status <- if (case$model == "cox") d$status else rep(1, 60)
    ref <- ref_stat(case$y, status, Gd, case$X, lapply(d$sets, as.integer),
                    model = case$model, variance = case$variance,
                    tolerance = sqrt(.Machine$double.eps))
    label <- paste(case$model, case$variance, ncol(case$X))
    expect_s3_class(fit, c("quorvin", "data.frame"))
    expect_identical(fit$set, names(d$sets), label = label)
    expect_identical(fit$size, unname(lengths(d$sets)), label = label)
    expect_equal(fit$W, ref$W, tolerance = 1e-10, label = label)
    expect_identical(fit$rank, ref$rank, label = label)
    expect_equal(fit$p_value, pchisq(ref$W, ref$rank, lower.tail = FALSE),
                 tolerance = 1e-10, label = label)
    expect_equal(fit$p_adjusted, p.adjust(fit$p_value, "BH"), label = label)
    expect_identical(names(fit), c("set", "size", "W", "rank", "p_value", "p_adjusted",
                                   "coverage", "calibration"))
    expect_identical(attr(fit, "model"), case$model)
    expect_identical(attr(fit, "n"), 60L)
    expect_identical(attr(fit, "p"), 6L)
  }
})

test_that("the binomial asymptotic statistic is glm()'s Rao score statistic at full rank", {
  d <- fixture(n = 80, seed = 3)
  fit <- quiet_quorvin(d$case, d$G, d$sets, model = "binomial", variance = "asymptotic")
  for (k in seq_along(d$sets)) {
    Gs <- d$G[, d$sets[[k]], drop = FALSE]
    # The score test is taken at the null fit, so that fit must be converged tightly.
    null_fit <- glm(d$case ~ 1, family = binomial, control = glm.control(epsilon = 1e-14))
    rao <- anova(null_fit, glm(d$case ~ Gs, family = binomial), test = "Rao")
    expect_equal(fit$W[k], rao$Rao[2], tolerance = 1e-8)
    expect_identical(fit$rank[k], length(d$sets[[k]]))
    expect_equal(fit$p_value[k], rao$`Pr(>Chi)`[2], tolerance = 1e-8)
  }
})

test_that("the forms users hold for outcome, markers and sets give the same result", {
  d <- fixture()
  base <- quiet_quorvin(d$case, d$G, d$sets, model = "binomial")
  named_sets <- lapply(d$sets, function(s) colnames(d$G)[s])
  forms <- list(
    logical = list(d$case == 1, d$G, d$sets),
    factor = list(factor(ifelse(d$case == 1, "yes", "no"), levels = c("no", "yes")), d$G,
                  d$sets),
    double_markers = list(d$case, d$G + 0, d$sets),
    data_frame = list(d$case, as.data.frame(d$G), d$sets),
    set_names = list(d$case, d$G, named_sets),
    double_numbers = list(d$case, d$G, lapply(d$sets, as.double))
  )
  for (form in names(forms)) {
    fit <- do.call(quiet_quorvin, c(forms[[form]], model = "binomial"))
    expect_equal(as.data.frame(fit), as.data.frame(base), label = form)
  }
  expect_identical(quiet_quorvin(d$case, d$G, d$sets, model = "binomial", threads = 2)$W,
                   base$W)
  # The model is taken from the outcome's type when not given.
  expect_identical(attr(quiet_quorvin(d$case == 1, d$G, d$sets), "model"), "binomial")

  surv <- quiet_quorvin(survival::Surv(d$time, d$status), d$G, d$sets)
  plain <- quiet_quorvin(d$time, d$G, d$sets, model = "cox", status = d$status == 1)
  expect_identical(attr(surv, "model"), "cox")
  expect_equal(as.data.frame(surv), as.data.frame(plain))
  expect_identical(attr(surv, "events"), as.integer(sum(d$status)))
  all_events <- quiet_quorvin(d$time, d$G, d$sets, model = "cox")
  expect_equal(all_events$W, quiet_quorvin(survival::Surv(d$time), d$G, d$sets)$W)
})

test_that("sets are named by position when unnamed and untested sets get NA and one warning", {
  d <- fixture()
  sets <- list(1:2, b = c("m3", "m4", "nope"), c("x", "y"), d = integer(0), 5:6, 99)
  expect_warning(
    fit <- quiet_quorvin(d$trait, d$G, sets),
    "3 sets in `sets` match no column of `markers` and are not tested \\(NA\\): \"set3\", \"d\", \"set6\""
  )
  expect_identical(fit$set, c("set1", "b", "set3", "d", "set5", "set6"))
  expect_identical(fit$size, c(2L, 2L, 0L, 0L, 2L, 0L))
  expect_true(all(is.na(fit$W[c(3, 4, 6)]) & is.na(fit$rank[c(3, 4, 6)]) &
                    is.na(fit$p_value[c(3, 4, 6)])))
  good <- quiet_quorvin(d$trait, d$G, list(1:2, 3:4, 5:6))
  expect_equal(fit$W[c(1, 2, 5)], good$W)
  # The untested sets do not count as tests in the adjustment.
  expect_equal(fit$p_adjusted[c(1, 2, 5)], p.adjust(good$p_value, "BH"))
  bonferroni <- suppressWarnings(quiet_quorvin(d$trait, d$G, sets, adjust = "bonf"))
  expect_equal(bonferroni$p_adjusted[c(1, 2, 5)], p.adjust(good$p_value, "bonferroni"))
  # Repeated columns are used once, and a single vector is one set.
  expect_equal(quiet_quorvin(d$trait, d$G, list(c(1, 2, 2, 1)))$W, good$W[1])
  expect_identical(quiet_quorvin(d$trait, d$G, c("m1", "m2"))$size, 2L)
})

test_that("repeated set names are made unique with a warning and missing names are refused", {
  d <- fixture()
  good <- quiet_quorvin(d$trait, d$G, list(1:2, 3:4, 5:6, c(1, 6)))
  # The unnamed fourth set is named "set4" by position, as the fifth is named by the user.
  sets <- list(a = 1:2, b = 3:4, a = 5:6, c(1, 6), set4 = 1:2)
  expect_warning(fit <- quiet_quorvin(d$trait, d$G, sets),
                 "`sets` names 2 sets more than once \\(\"a\", \"set4\"\\); the repeats were renamed with make.unique\\(\\)")
  expect_identical(fit$set, c("a", "b", "a.1", "set4", "set4.1"))
  expect_equal(fit$W, c(good$W, good$W[1]))
  expect_warning(fit <- quiet_quorvin(d$trait, d$G, sets[1:3], resampling = "monte carlo",
                                      replicates = 5), "more than once")
  expect_identical(rownames(attr(fit, "replicates")), c("a", "b", "a.1"))
  for (labels in list(c("a", NA, "c"), c("a", "b", "  "))) {
    expect_error(quiet_quorvin(d$trait, d$G, setNames(list(1:2, 3:4, 5:6), labels)),
                 "`sets` has a name that is missing or blank \\(element [23]\\)")
  }
  expect_error(quiet_quorvin(d$trait, d$G, setNames(list(1:2, 3:4), c(NA, NA))),
               "`sets` has names that are missing or blank \\(elements 1, 2\\)")
})

test_that("constant and unobserved columns are left out of their sets and named in a note", {
  d <- fixture()
  G <- cbind(d$G, c1 = 1, c2 = 0.1, c3 = 7.3)
  sets <- list(const = c("c1", "c2", "c3"), mixed = c("m1", "c2"), plain = c("m1", "m2"))
  alone <- list(mixed = "m1", plain = c("m1", "m2"))
  surv <- survival::Surv(d$time, d$status)
  cases <- list(
    list(outcome = d$trait),
    list(outcome = d$trait, variance = "model"),
    list(outcome = d$trait, covariates = d$covariates),
    list(outcome = d$case, model = "binomial"),
    list(outcome = d$case, model = "binomial", variance = "empirical"),
    list(outcome = d$case, model = "binomial", covariates = d$covariates),
    list(outcome = surv),
    list(outcome = surv, variance = "model"),
    list(outcome = surv, covariates = d$covariates, strata = d$covariates$sex),
    list(outcome = d$trait, resampling = "permutation", replicates = 20)
  )
  for (case in cases) {
    label <- paste(names(case)[-1], vapply(case[-1], function(x) class(x)[1], ""))
    label <- paste(class(case$outcome)[1], case$model, case$variance, paste(label, collapse = " "))
    set.seed(3)
    expect_message(fit <- do.call(quiet_quorvin, c(case, list(markers = G, sets = sets))),
                   paste0("left out of their sets: 3 constant \\(\"c1\", \"c2\", \"c3\"\\)\\. ",
                          "1 set holds no other column and gets W = 0, rank 0 and no p-value: ",
                          "\"const\""), class = "quorvin_uninformative", label = label)
    set.seed(3)
    # The same analysis of the other sets without their constant columns: the set left
    # empty does not count as a test.
    without <- do.call(quiet_quorvin, c(case, list(markers = d$G, sets = alone)))
    expect_identical(fit$size, c(3L, 2L, 2L), label = label)
    expect_identical(fit$W[1], 0, label = label)
    expect_identical(fit$rank[1], 0L, label = label)
    p_columns <- grep("^p_", names(fit), value = TRUE)
    expect_true(all(is.na(unlist(as.data.frame(fit)[1, p_columns]))), label = label)
    expect_equal(as.data.frame(fit)[2:3, c("W", "rank", p_columns)],
                 as.data.frame(without)[, c("W", "rank", p_columns)], label = label,
                 ignore_attr = TRUE)
    expect_identical(attr(fit, "notes"),
                     c(const = "no column with information: 3 constant (\"c1\", \"c2\", \"c3\")",
                       mixed = "left out as columns without information: 1 constant (\"c2\")"),
                     label = label)
  }
  # The rank of the constant set is rank 0 in the replicates too: no resampling p-value.
  expect_true(all(is.na(attr(fit, "replicates")["const", ])))

  # Where the null model holds no constant, a constant column is a real test: kept, no note.
  raw_fit <- expect_silent(quiet_quorvin(d$trait, G, sets["const"], intercept = FALSE))
  expect_identical(raw_fit$rank, 1L)
  expect_equal(raw_fit$W, length(d$trait) * mean(d$trait)^2 / mean(d$trait^2))
  expect_null(attr(raw_fit, "notes"))
  noted <- FALSE
  raw_fit <- withCallingHandlers(
    quiet_quorvin(d$case, G, sets["const"], model = "binomial", covariates = d$covariates$age,
                  intercept = FALSE),
    quorvin_uninformative = function(m) noted <<- TRUE
  )
  expect_false(noted)
  expect_identical(raw_fit$rank, 1L)

  # A column without an observed value is read as zeros under impute = "mean" (and is an
  # error otherwise); a column observed on some rows with one value is constant.
  holed <- cbind(d$G, e = NA_real_, h = c(NA, rep(2, 59)))
  expect_message(fit <- quiet_quorvin(d$trait, holed, list(e = "e", he = c("h", "e", "m2")),
                                      impute = "mean"),
                 "1 constant \\(\"h\"\\) and 1 without an observed value \\(\"e\"\\)",
                 class = "quorvin_uninformative")
  expect_identical(fit$W[1], 0)
  expect_identical(fit$rank, c(0L, 1L))
  expect_equal(fit$W[2], quiet_quorvin(d$trait, d$G, list("m2"))$W)
  expect_identical(attr(fit, "notes")[["he"]],
                   paste0("left out as columns without information: 1 constant (\"h\") and ",
                          "1 without an observed value (\"e\")"))
  expect_error(quiet_quorvin(d$trait, holed, list("e")),
               "`markers` has missing values in 1 column: \"e\"")
})

test_that("rows with missing outcome, status or covariates are dropped with one message", {
  d <- fixture()
  time <- d$time
  status <- d$status
  covariates <- d$covariates
  trait <- d$trait
  time[2] <- NA
  status[5] <- NA
  covariates$age[c(7, 9)] <- NA
  covariates$sex[9] <- NA
  trait[c(1, 9)] <- NA

  expect_message(cox <- quiet_quorvin(time, d$G, d$sets, model = "cox", status = status),
                 "^Dropped 2 of 60 observations with a missing value in outcome or status\\.")
  keep <- -c(2, 5)
  expect_equal(cox$W, quiet_quorvin(d$time[keep], d$G[keep, ], d$sets, model = "cox",
                                    status = d$status[keep])$W)
  expect_identical(attr(cox, "n"), 58L)
  expect_identical(attr(cox, "dropped"), 2L)

  messages <- character(0)
  gauss <- withCallingHandlers(
    quiet_quorvin(trait, d$G, d$sets, covariates = covariates),
    message = function(m) {
      # The small-sample calibration note is a message of its own class, not about missing values.
      if (!inherits(m, "quorvin_calibration")) messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    }
  )
  expect_length(messages, 1L)
  expect_match(messages, "^Dropped 3 of 60 observations with a missing value in outcome or covariates\\.")
  keep <- -c(1, 7, 9)
  expect_equal(gauss$W, quiet_quorvin(d$trait[keep], d$G[keep, ], d$sets,
                                      covariates = d$covariates[keep, ])$W)

  # The binomial statistic is adjusted for the covariates, so their missing values count too.
  expect_message(
    binary <- quiet_quorvin(d$case, d$G, d$sets, model = "binomial", covariates = covariates),
    "^Dropped 2 of 60 observations with a missing value in outcome or covariates\\."
  )
  expect_identical(attr(binary, "n"), 58L)
  keep <- -c(7, 9)
  expect_equal(binary$W, quiet_quorvin(d$case[keep], d$G[keep, ], d$sets, model = "binomial",
                                       covariates = d$covariates[keep, ])$W)
})

test_that("missing marker values are an error naming the columns unless imputed", {
  d <- fixture()
  G <- d$G
  G[c(3, 8), 2] <- NA
  G[10, 5] <- NA
  expect_error(quiet_quorvin(d$trait, G, d$sets),
               "`markers` has missing values in 2 columns: \"m2\", \"m5\".*impute = \"mean\"")
  imputed <- d$G + 0
  imputed[c(3, 8), 2] <- mean(G[, 2], na.rm = TRUE)
  imputed[10, 5] <- mean(G[, 5], na.rm = TRUE)
  expect_equal(quiet_quorvin(d$trait, G, d$sets, impute = "mean")$W,
               quiet_quorvin(d$trait, imputed, d$sets)$W)
  # Values in dropped rows do not count.
  trait <- d$trait
  trait[c(3, 8, 10)] <- NA
  expect_message(quiet_quorvin(trait, G, d$sets), "Dropped 3 of 60")
  # A column with no observed value carries no information: its sets go on without it.
  G[, 4] <- NA
  expect_message(fit <- quiet_quorvin(d$trait, G, d$sets, impute = "mean"),
                 "1 without an observed value \\(\"m4\"\\)", class = "quorvin_uninformative")
  expect_equal(fit$W, quiet_quorvin(d$trait, imputed, lapply(d$sets, setdiff, 4))$W)
})

test_that("covariates: factors are expanded, an intercept is added once, aliased columns go", {
  d <- fixture()
  X <- cbind(age = d$covariates$age, male = as.numeric(d$covariates$sex == "male"))
  from_frame <- quiet_quorvin(d$trait, d$G, d$sets, covariates = d$covariates)
  expect_equal(quiet_quorvin(d$trait, d$G, d$sets, covariates = X)$W, from_frame$W)
  expect_equal(quiet_quorvin(d$trait, d$G, d$sets, covariates = cbind(1, X))$W, from_frame$W)
  expect_warning(
    aliased <- quiet_quorvin(d$trait, d$G, d$sets, covariates = cbind(X, twice = 2 * X[, 1])),
    "`covariates` column \"twice\" is collinear"
  )
  expect_equal(aliased$W, from_frame$W)
  # An intercept alone is the same as no covariates.
  expect_equal(quiet_quorvin(d$trait, d$G, d$sets, covariates = rep(1, 60))$W,
               quiet_quorvin(d$trait, d$G, d$sets)$W)
  one_level <- data.frame(age = d$covariates$age, site = "A")
  expect_equal(quiet_quorvin(d$trait, d$G, d$sets, covariates = one_level)$W,
               quiet_quorvin(d$trait, d$G, d$sets, covariates = X[, "age"])$W)
})

test_that("bad arguments are refused with messages that name them", {
  d <- fixture()
  call <- function(...) {
    args <- list(outcome = d$trait, markers = d$G, sets = d$sets, progress = FALSE)
    given <- list(...)
    args[names(given)] <- given
    muffle_calibration(do.call(quorvin, args))
  }
  cases <- list(
    list(list(model = "poisson"), "`model` must be one of"),
    list(list(variance = "sandwich"), "`variance` must be one of"),
    list(list(variance = "asymptotic"), "`variance` = \"asymptotic\" is available for model = \"binomial\" only"),
    list(list(resampling = "jackknife"), "`resampling` must be one of"),
    list(list(resampling = "permutation", replicates = 0), "`replicates` must be a whole number of at least 1"),
    list(list(resampling = "permutation", replicates = 2.5), "`replicates` must be a whole number"),
    list(list(tolerance = -1), "`tolerance` must be a single number in \\[0, 1\\)"),
    list(list(tolerance = "a"), "`tolerance` must be"),
    list(list(diagnostics = NA), "`diagnostics` must be TRUE or FALSE"),
    list(list(adjust = "nope"), "`adjust` must be one of"),
    list(list(threads = 0), "`threads` must be a whole number of at least 1"),
    list(list(parallel = "yes"), "`parallel` must be TRUE or FALSE"),
    list(list(chunk_size = -3), "`chunk_size` must be"),
    list(list(keep_replicates = 1), "`keep_replicates` must be TRUE or FALSE"),
    list(list(intercept = NULL), "`intercept` must be TRUE or FALSE"),
    list(list(impute = "median"), "`impute` must be one of"),
    list(list(outcome = as.character(d$trait)), "`outcome` must be numeric"),
    list(list(outcome = d$trait[-1]), "`markers` has 60 rows but `outcome` has 59"),
    list(list(outcome = d$case + 1, model = "binomial"), "`outcome` must hold only 0 and 1"),
    list(list(outcome = factor(c("a", "b", "c"))[rep(1:3, 20)], model = "binomial"), "`outcome` is a factor with 3 levels"),
    list(list(outcome = survival::Surv(d$time, d$status), model = "gaussian"), "`outcome` is a Surv object, which needs model = \"cox\""),
    list(list(outcome = survival::Surv(d$time, d$status), model = "cox", status = d$status), "`status` must be NULL"),
    list(list(outcome = d$time, model = "cox", status = d$status + 1), "`status` must be 0 \\(censored\\) or 1"),
    list(list(outcome = d$time, model = "cox", status = d$status[1:10]), "`status` has length 10"),
    list(list(outcome = rep(1, 60)), "`outcome` is constant"),
    list(list(outcome = rep(0, 60), model = "binomial"), "`outcome` has only zeros"),
    list(list(outcome = d$time, model = "cox", status = rep(0, 60)), "`status` has no events"),
    list(list(markers = d$G > 0), "`markers` must be a numeric or integer matrix"),
    list(list(markers = data.frame(a = letters[1:60 %% 26 + 1])), "`markers` must have numeric columns only; not numeric: \"a\""),
    list(list(markers = d$G[-1, ]), "`markers` has 59 rows"),
    list(list(markers = replace(d$G + 0, c(5, 130), Inf)), "`markers` has infinite values in columns \"m1\", \"m3\""),
    list(list(markers = unname(d$G), sets = list("m1")), "`markers` has no column names"),
    list(list(sets = list()), "`sets` is an empty list"),
    list(list(sets = list(a = 1.5)), "`sets` element \"a\" holds numbers that are not whole"),
    list(list(sets = list(a = list(1))), "`sets` element \"a\" must be a vector"),
    list(list(sets = NULL), "`sets` is required"),
    list(list(covariates = letters), "`covariates` has 26 rows"),
    list(list(covariates = matrix("a", 60, 1)), "`covariates` must be a numeric matrix"),
    list(list(covariates = matrix(rnorm(60 * 60), 60, 60)), "`covariates` gives 61 design columns for 60 observations")
  )
  for (case in cases) {
    expect_error(do.call(call, case[[1]]), case[[2]], label = case[[2]])
  }
  # Without `model`, a status makes the guess "cox"; with another model it is ignored.
  expect_warning(call(status = d$status, model = "gaussian"),
                 "`status` is used only with model = \"cox\"")
  expect_warning(call(replicates = 100), "`replicates` is ignored without resampling")
})

test_that("resampling p-values follow their definitions over the stored replicates", {
  d <- fixture(n = 50, seed = 5)
  sets <- c(d$sets, list(none = "absent"))
  for (resampling in c("permutation", "monte carlo")) {
    set.seed(42)
    fit <- suppressWarnings(
      quiet_quorvin(d$trait, d$G, sets, resampling = resampling, replicates = 60)
    )
    reps <- attr(fit, "replicates")
    expect_identical(dim(reps), c(5L, 60L))
    expect_identical(rownames(reps), fit$set)
    expect_true(all(is.na(reps[5, ])))
    expect_identical(names(fit), c("set", "size", "W", "rank", "p_value", "p_resampling",
                                   "p_fwer", "p_adjusted", "coverage", "calibration"))
    B <- 60
    tested <- 1:4
    p_res <- sapply(tested, function(k) (1 + sum(reps[k, ] >= fit$W[k])) / (B + 1))
    expect_equal(fit$p_resampling[tested], p_res)
    # Westfall-Young single-step min-p: each replicate's p-value among the B + 1 values of its
    # set, minimised over the sets, against each set's observed p-value.
    replicate_p <- sapply(tested, function(k) {
      all_values <- c(fit$W[k], reps[k, ])
      sapply(reps[k, ], function(w) sum(all_values >= w) / (B + 1))
    })
    min_p <- apply(replicate_p, 1, min)
    p_fwer <- sapply(p_res, function(p) (1 + sum(min_p <= p + 1e-12)) / (B + 1))
    expect_equal(fit$p_fwer[tested], p_fwer)
    expect_true(all(fit$p_fwer[tested] >= fit$p_resampling[tested]))
    expect_equal(fit$p_adjusted, p.adjust(fit$p_resampling, "BH"))
    expect_true(is.na(fit$p_resampling[5]) && is.na(fit$p_fwer[5]))
    expect_identical(attr(fit, "B"), 60L)
    expect_identical(attr(fit, "resampling"), resampling)
  }
})

test_that("replicates draw from the first chunk's stream exactly as single native calls do", {
  d <- fixture(n = 40, seed = 8)
  sets <- list(a = 1:3, gone = "zz", b = c(2, 5))
  native_sets <- list(1:3, c(2L, 5L))
  for (resampling in c("permutation", "monte carlo")) {
    set.seed(7)
    fit <- suppressWarnings(quiet_quorvin(d$time, d$G, sets, model = "cox", status = d$status,
                                          resampling = resampling, replicates = 4,
                                          ties = "breslow"))
    after <- .Random.seed
    set.seed(7)
    expect_identical(attr(fit, "seed"), .Random.seed)
    # The session moves on by two one-draw samples, as future.apply's seeding moves it.
    sample.int(1L, 1L)
    sample.int(1L, 1L)
    expect_identical(.Random.seed, after)
    start_chunk_stream(7)
    loop <- sapply(1:4, function(b) {
      call_native(d$time, as.double(d$status), d$G + 0, sets = native_sets, replicate = TRUE,
                  model = "cox", resampling = resampling,
                  tolerance = sqrt(.Machine$double.eps))$W
    })
    expect_equal(unname(attr(fit, "replicates")[c(1, 3), ]), loop, tolerance = 1e-10)
    # Restoring the stored state repeats the analysis.
    assign(".Random.seed", attr(fit, "seed"), envir = globalenv())
    again <- suppressWarnings(quiet_quorvin(d$time, d$G, sets, model = "cox",
                                            status = d$status, resampling = resampling,
                                            replicates = 4, ties = "breslow"))
    expect_identical(attr(again, "replicates"), attr(fit, "replicates"))
  }
})

test_that("ties between a replicate and the observed statistic count as exceedances", {
  # One binary marker and a binary outcome: W depends only on the 2 x 2 table, so many
  # permutations reproduce the observed W up to rounding.
  y <- rep(c(0, 1), each = 6)
  G <- matrix(rep(c(0, 1, 0, 1), each = 3), 12, 1, dimnames = list(NULL, "g"))
  set.seed(1)
  fit <- quiet_quorvin(y, G, list(g = 1), model = "binomial", variance = "asymptotic",
                       resampling = "permutation", replicates = 200)
  reps <- attr(fit, "replicates")[1, ]
  expect_equal(fit$p_resampling, (1 + sum(signif(reps, 8) >= signif(fit$W, 8))) / 201)
})

test_that("no observed statistic uses the random-number stream and diagnostics are added", {
  d <- fixture()
  set.seed(3)
  before <- .Random.seed
  fit <- quiet_quorvin(d$trait, d$G, d$sets, diagnostics = TRUE)
  expect_identical(.Random.seed, before)
  expect_null(attr(fit, "seed"))
  expect_null(attr(fit, "replicates"))
  expect_identical(names(fit)[7:11], paste0("d", 0:4))
  native <- call_native(d$trait, markers = d$G + 0, sets = lapply(d$sets, as.integer),
                        diagnostics = TRUE, tolerance = sqrt(.Machine$double.eps))
  expect_equal(as.data.frame(fit)[paste0("d", 0:4)], native[paste0("d", 0:4)])
})

test_that("progress is off by default outside interactive use and does not change results", {
  d <- fixture(n = 30)
  skip_if_not_installed("progressr")
  # Even with progress enabled globally, the default stays silent outside interactive use.
  op <- options(progressr.enable = TRUE,
                progressr.handlers = getOption("progressr.handlers"))
  on.exit(options(op))
  progressr::handlers(progressr::handler_txtprogressbar(file = stdout()))
  set.seed(9)
  silent <- capture.output(suppressMessages(
    default <- quorvin(d$trait, d$G, d$sets, resampling = "permutation", replicates = 45),
    classes = "quorvin_calibration"
  ))
  expect_identical(silent, character(0))
  set.seed(9)
  shown <- capture.output(suppressMessages(
    with_bar <- quorvin(d$trait, d$G, d$sets, resampling = "permutation", replicates = 45,
                        progress = TRUE),
    classes = "quorvin_calibration"
  ))
  expect_match(paste(shown, collapse = ""), "100%")
  expect_identical(attr(with_bar, "replicates"), attr(default, "replicates"))
})

test_that("progress is signalled through a progressor unless it is switched off", {
  skip_if_not_installed("progressr")
  d <- fixture(n = 30)
  # progressr signals only where it is enabled (by default in interactive sessions).
  op <- options(progressr.enable = TRUE)
  on.exit(options(op))
  # progressr's own conditions, caught as a handler of the user's would catch them.
  signalled <- function(...) {
    kinds <- character(0)
    set.seed(9)
    fit <- withCallingHandlers(
      suppressMessages(quorvin(d$trait, d$G, d$sets, resampling = "permutation",
                               replicates = 45, ...), classes = "quorvin_calibration"),
      progression = function(p) kinds <<- c(kinds, p$type)
    )
    list(kinds = kinds, replicates = attr(fit, "replicates"))
  }
  # Not given, progress is only signalled: with no handler listening progressr drops it.
  default <- signalled()
  expect_true("initiate" %in% default$kinds)
  expect_true("update" %in% default$kinds)
  silent <- signalled(progress = FALSE)
  expect_identical(silent$kinds, character(0))
  expect_identical(default$replicates, silent$replicates)
})

test_that("parallel chunks give the same result on two workers as on one", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  d <- fixture(n = 40)
  run <- function() {
    set.seed(123)
    quiet_quorvin(d$trait, d$G, d$sets, resampling = "monte carlo", replicates = 50,
                  parallel = TRUE, chunk_size = 20)
  }
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  sequential <- run()
  future::plan(future::multisession, workers = 2)
  two <- run()
  expect_identical(attr(two, "replicates"), attr(sequential, "replicates"))
  expect_identical(as.data.frame(two), as.data.frame(sequential))
  expect_true(attr(two, "parallel"))
  expect_identical(attr(two, "chunk_size"), 20L)
  expect_identical(dim(attr(two, "replicates")), c(4L, 50L))
})

test_that("print, summary, as.data.frame and both plots work", {
  d <- fixture()
  set.seed(4)
  fit <- suppressWarnings(quiet_quorvin(d$trait, d$G, c(d$sets, none = "zz"),
                                        resampling = "monte carlo", replicates = 30))
  printed <- capture.output(print(fit, top = 2))
  expect_match(printed[1], "^Quorvin set-based score test of 5 sets \\(4 tested\\)")
  expect_true(any(grepl("Top 2 sets by p_resampling", printed)))
  expect_true(any(grepl("and 3 more sets", printed)))
  summarised <- capture.output(print(summary(fit)))
  expect_true(any(grepl("Sets tested: 4 of 5 \\(not tested: none\\)", summarised)))
  plain <- as.data.frame(fit)
  expect_identical(class(plain), "data.frame")
  expect_null(attr(plain, "replicates"))
  expect_identical(names(plain), names(fit))
  # Rows taken keep the analysis (see test-inputs.R); a subset of the columns does not.
  expect_false(inherits(fit[1:2, c("set", "W")], "quorvin"))
  expect_false(inherits(fit[c("set", "W")], "quorvin"))

  # The Q-Q plot draws the sorted -log10 p-values against uniform quantiles, with the Beta
  # band of order statistics.
  for (pvalue in c("p_resampling", "p_value")) {
    drawn <- record_drawing(expect_invisible(plot(fit, type = "qq", pvalue = pvalue)))
    p <- sort(fit[[pvalue]][!is.na(fit[[pvalue]])])
    K <- length(p)
    points <- drawn_with(drawn, "points")
    expect_equal(points$x, -log10(ppoints(K)), label = pvalue)
    expect_equal(points$y, -log10(p), label = pvalue)
    band <- drawn_with(drawn, "polygon")
    upper <- -log10(qbeta(0.025, seq_len(K), K - seq_len(K) + 1))
    expect_equal(band$y, c(-log10(qbeta(0.975, seq_len(K), K - seq_len(K) + 1)), rev(upper)),
                 label = pvalue)
  }
  # The null plot draws the chosen set's replicates and its observed W; by default the set
  # with the smallest p-value.
  for (set in list(NULL, "second")) {
    drawn <- record_drawing(expect_invisible(plot(fit, type = "null", set = set)))
    row <- if (is.null(set)) order(fit$p_resampling, fit$p_value)[1] else match(set, fit$set)
    expect_equal(drawn_with(drawn, "hist")$x, unname(attr(fit, "replicates")[row, ]))
    expect_equal(drawn_with(drawn, "abline")$v, fit$W[row])
    grid <- drawn_with(drawn, "lines")
    expect_equal(grid$y, dchisq(grid$x, df = fit$rank[row]))
  }
  expect_identical(drawn_with(record_drawing(plot(fit)), "points"),
                   drawn_with(record_drawing(plot(fit, type = "qq")), "points"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(fit, type = "null", set = "none"), "was not tested")
  expect_error(plot(fit, type = "null", set = "absent"), "`set` \"absent\" is not a set")
  light <- quiet_quorvin(d$trait, d$G, d$sets, resampling = "monte carlo", replicates = 10,
                         keep_replicates = FALSE)
  expect_null(attr(light, "replicates"))
  expect_false(is.null(light$p_fwer))
  expect_error(plot(light, type = "null"), "holds no replicates")
})

test_that("a user's own as.data.frame or as.list in the global environment changes nothing", {
  d <- fixture()
  reference <- function() {
    set.seed(3)
    list(quiet_quorvin(d$trait, d$G, d$sets, resampling = "permutation", replicates = 20),
         quiet_quorvin(d$case, d$G, d$sets, model = "binomial", variance = "asymptotic",
                       resampling = "monte carlo", replicates = 20))
  }
  expected <- reference()
  called <- FALSE
  mine <- function(...) {
    called <<- TRUE
    stop("the user's own function")
  }
  for (name in c("as.data.frame", "as.list")) {
    expect_identical(with_global(name, mine, reference()), expected, label = name)
  }
  expect_false(called)
})
