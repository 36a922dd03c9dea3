# The inputs users hold and how each is taken or refused, grouped by argument: damaged objects,
# integer64, sparse Matrix markers, repeated column names, long set tables, set sizes, model
# names and guesses; then read_gmt() on damaged files, the set helpers, the methods that find
# a set's replicates by name, the broom tidiers, p_minp() and progress inside with_progress().

inputs_fixture <- function(n = 100, p = 6, seed = 21) {
  set.seed(seed)
  G <- matrix(rbinom(n * p, 2, 0.3), n, p, dimnames = list(NULL, paste0("m", seq_len(p))))
  list(G = G, trait = 0.5 * G[, 1] + rnorm(n), case = rbinom(n, 1, 0.4),
       time = round(rexp(n), 2), status = rbinom(n, 1, 0.7), age = rnorm(n, 50, 8),
       sets = list(a = 1:2, b = 3:6))
}

quietly_calibration <- function(expr) {
  suppressMessages(expr, classes = "quorvin_calibration")
}

# W and rank from the plain-R reference, for sets given as column numbers of G.
# quorvin()'s default variance: the model-based one under "binomial" (without covariates the
# asymptotic one), the empirical one otherwise.
reference <- function(y, G, sets, model = "gaussian", status = rep(1, length(y)),
                      X = no_covariates()) {
  ref_stat(y, status, G + 0, X, lapply(sets, as.integer), model = model,
           variance = if (model == "binomial") "asymptotic" else "empirical",
           tolerance = sqrt(.Machine$double.eps))
}

# An object whose dim claims more cells than it holds, as a damaged RDS file gives: the
# serialized dim attribute of a proper matrix is edited.
damaged_matrix <- function(values, nrow, claimed_ncol) {
  x <- matrix(as.double(values), nrow)
  bytes <- serialize(x, NULL, xdr = TRUE)
  int <- function(v) as.raw(c(v %/% 2^24, v %/% 2^16 %% 256, v %/% 256 %% 256, v %% 256))
  pattern <- c(int(13), int(2), int(nrow), int(ncol(x)))
  at <- which(vapply(seq_len(length(bytes) - 15L), function(i) {
    identical(bytes[i:(i + 15L)], pattern)
  }, logical(1)))
  bytes[at[1] + 12:15] <- int(claimed_ncol)
  unserialize(bytes)
}

# A 3 x 2 matrix whose serialized column names are edited to three: "a", "b" and "z".
damaged_names <- function() {
  x <- matrix(as.double(1:6), 3, 2, dimnames = list(NULL, c("a", "b")))
  bytes <- serialize(x, NULL, xdr = TRUE)
  int <- function(v) as.raw(c(v %/% 2^24, v %/% 2^16 %% 256, v %/% 256 %% 256, v %% 256))
  header <- c(int(16), int(2))
  at <- which(vapply(seq_len(length(bytes) - 7L), function(i) {
    identical(bytes[i:(i + 7L)], header)
  }, logical(1)))[1]
  # Each name is a CHARSXP of 9 bytes here: flags, length 1, the character.
  first <- at + 8L
  after <- first + 18L
  z <- c(bytes[first:(first + 7L)], charToRaw("z"))
  unserialize(c(bytes[seq_len(at + 3L)], int(3), bytes[first:(after - 1L)], z,
                bytes[after:length(bytes)]))
}

test_that("markers: damaged, integer64, sparse and repeated names are taken or refused", {
  d <- inputs_fixture()
  ref <- reference(d$trait, d$G, d$sets)

  bad <- damaged_matrix(1:6, 3, 2e6)
  expect_identical(dim(bad), c(3L, 2000000L))
  expect_error(quorvin(rnorm(3), bad, list(1:2)), paste0(
    "`markers` is damaged: its dim \\(3 x 2000000\\) needs 6,000,000 values but it holds 6"
  ))
  expect_error(quorvin(rnorm(3), matrix(1:6 + 0, 3), list(1:2), model = "gaussian",
                       covariates = damaged_matrix(1:6, 3, 2e5)), "`covariates` is damaged")
  bad_names <- damaged_names()
  expect_identical(colnames(bad_names), c("a", "b", "z"))
  expect_error(quorvin(rnorm(3), bad_names, list("z")),
               "`markers` is damaged: its dimnames do not fit its dim \\(3 x 2\\)")

  # A name carried by two columns matches both, with one warning.
  G <- d$G
  colnames(G)[4] <- "m1"
  expect_warning(
    twice <- quorvin(d$trait, G, list(a = c("m1", "m2"), b = c("m1", "m3")), progress = FALSE),
    "`markers` has 1 column name used in `sets` that names more than one column \\(\"m1\"\\)"
  )
  expected <- reference(d$trait, d$G, list(c(1, 4, 2), c(1, 4, 3)))
  expect_equal(twice$W, expected$W, tolerance = 1e-10)
  expect_identical(twice$size, c(3L, 3L))
  expect_silent(quorvin(d$trait, G, list(a = 1:2), progress = FALSE))

  skip_if_not_installed("bit64")
  G64 <- bit64::as.integer64(d$G)
  dim(G64) <- dim(d$G)
  dimnames(G64) <- dimnames(d$G)
  frame64 <- as.data.frame(d$G)
  frame64$m1 <- bit64::as.integer64(frame64$m1)
  huge <- G64
  huge[1] <- bit64::as.integer64("9007199254740993")
  skip_if_not_installed("Matrix")
  sparse <- Matrix::Matrix(d$G + 0, sparse = TRUE)
  cases <- list(
    "integer64 matrix" = G64,
    "integer64 data-frame column" = frame64,
    "sparse dgCMatrix" = sparse,
    "sparse, an unused column infinite" = {
      s <- sparse
      s[1, 6] <- Inf
      s
    }
  )
  for (form in names(cases)) {
    sets <- if (form == "sparse, an unused column infinite") d$sets["a"] else d$sets
    fit <- quorvin(d$trait, cases[[form]], sets, progress = FALSE)
    expect_equal(fit$W, ref$W[seq_along(sets)], tolerance = 1e-10, label = form)
    expect_identical(fit$rank, ref$rank[seq_along(sets)], label = form)
    expect_identical(attr(fit, "p"), 6L, label = form)
  }
  refusals <- list(
    list(huge, "`markers` holds integer64 values beyond 2\\^53"),
    list({
      s <- sparse
      s[2, 3] <- -Inf
      s
    }, "`markers` has infinite values in column \"m3\""),
    list(Matrix::Matrix(d$G > 0, sparse = TRUE), "`markers` must be a numeric \\(double\\) Matrix")
  )
  for (case in refusals) {
    expect_error(quorvin(d$trait, case[[1]], d$sets, progress = FALSE), case[[2]])
  }
  expect_warning(nothing <- quorvin(d$trait, sparse, list(z = "zz"), progress = FALSE),
                 "not tested \\(NA\\): \"z\"")
  expect_identical(nothing$size, 0L)
  # Several blocks of columns, as large markers give them.
  used <- c(2L, 3L, 5L, 6L, 1L)
  expect_identical(Quorvin:::densify_columns(sparse, used, width = 2L), (d$G + 0)[, used])
})

test_that("covariates and outcome: integer64, infinite values, too few or missing values", {
  d <- inputs_fixture()
  X <- cbind(1, d$age)
  ref <- reference(d$trait, d$G, d$sets, X = X)
  frame <- quorvin(d$trait, d$G, d$sets, covariates = data.frame(age = d$age),
                   progress = FALSE)
  expect_equal(frame$W, ref$W, tolerance = 1e-10)
  with_inf <- data.frame(age = replace(d$age, 3, Inf), site = "A")
  cases <- list(
    list(list(covariates = with_inf), "`covariates` holds infinite values in column \"age\"\\."),
    list(list(covariates = cbind(age = replace(d$age, 3, -Inf))),
         "^`covariates` holds infinite values\\.$"),
    list(list(outcome = 1, markers = d$G[1, , drop = FALSE]),
         "^`outcome` has 1 observation; at least 2 are needed\\.$"),
    list(list(outcome = rep(NA_real_, 100)),
         "^`outcome` holds only missing values; nothing to test\\.$"),
    list(list(outcome = d$time, status = rep(NA, 100), model = "cox"),
         "^`status` holds only missing values; nothing to test\\.$"),
    list(list(outcome = c(1, rep(NA, 99))),
         "^Fewer than 2 observations are left after removing missing values\\.$"),
    # A column without a value would drop every observation: it is named instead.
    list(list(covariates = data.frame(age = d$age, bmi = NA, site = factor(NA))),
         "^`covariates` columns \"bmi\", \"site\" hold only missing values; remove them\\.$"),
    list(list(covariates = cbind(age = d$age, pc1 = NA_real_)),
         "^`covariates` column \"pc1\" holds only missing values; remove it\\.$"),
    # Markers given as markers x samples.
    list(list(markers = t(d$G)), paste0("rows but `outcome` has 100 observations\\. It has 100 ",
                                         "columns: .* give t\\(markers\\)"))
  )
  for (case in cases) {
    args <- utils::modifyList(list(outcome = d$trait, markers = d$G, sets = d$sets,
                                   progress = FALSE), case[[1]])
    expect_error(suppressMessages(do.call(quorvin, args)), case[[2]], label = case[[2]])
  }

  skip_if_not_installed("bit64")
  age64 <- bit64::as.integer64(round(d$age))
  fit <- quorvin(d$trait, d$G, d$sets, covariates = age64, progress = FALSE)
  expect_equal(fit$W, reference(d$trait, d$G, d$sets, X = cbind(1, round(d$age)))$W,
               tolerance = 1e-10)
  outcome64 <- quorvin(bit64::as.integer64(d$case), d$G, d$sets, model = "binomial",
                       progress = FALSE)
  expect_equal(outcome64$W, reference(d$case, d$G, d$sets, model = "binomial")$W,
               tolerance = 1e-10)
})

test_that("model: aliases are taken and a 0/1 outcome or a status is guessed with a message", {
  d <- inputs_fixture()
  binomial <- reference(d$case, d$G, d$sets, model = "binomial")
  cox <- reference(d$time, d$G, d$sets, model = "cox", status = d$status)
  gaussian <- reference(d$case, d$G, d$sets)
  cases <- list(
    list(list(outcome = d$case, model = "logistic"), "binomial", binomial, NA),
    list(list(outcome = d$case, model = "Logistic"), "binomial", binomial, NA),
    list(list(outcome = d$case, model = "linear"), "gaussian", gaussian, NA),
    list(list(outcome = d$case), "binomial", binomial,
         "\"binomial\" was guessed from an outcome holding only 0 and 1"),
    list(list(outcome = as.integer(d$case)), "binomial", binomial,
         "\"binomial\" was guessed from an outcome holding only 0 and 1"),
    list(list(outcome = d$time, status = d$status, ties = "breslow"), "cox", cox,
         "\"cox\" was guessed from plain times with a `status`"),
    list(list(outcome = d$case == 1), "binomial", binomial, NA),
    list(list(outcome = case ~ 1, data = data.frame(case = d$case)), "binomial", binomial,
         "\"binomial\" was guessed from an outcome holding only 0 and 1"),
    list(list(outcome = d$case, model = "gaussian"), "gaussian", gaussian, NA)
  )
  for (case in cases) {
    args <- c(case[[1]], list(markers = d$G, sets = d$sets, progress = FALSE))
    label <- paste(deparse(names(case[[1]])), case[[2]])
    if (is.na(case[[4]])) {
      expect_silent(fit <- quietly_calibration(do.call(quorvin, args)))
    } else {
      expect_message(fit <- quietly_calibration(do.call(quorvin, args)), case[[4]],
                     class = "quorvin_model_guess")
    }
    expect_identical(attr(fit, "model"), case[[2]], label = label)
    expect_equal(fit$W, case[[3]]$W, tolerance = 1e-10, label = label)
  }
  expect_error(quorvin(d$trait, d$G, d$sets, model = "poisson"), "`model` must be one of")
})

test_that("sets: long tables, coverage and the size limits follow their rules", {
  d <- inputs_fixture()
  long <- data.frame(Set = c("a", "a", "b", "b", "b", "b"),
                     Marker = c("m1", "m2", "m3", "m4", "m5", "m6"))
  by_list <- quorvin(d$trait, d$G, d$sets, progress = FALSE)
  expect_equal(as.data.frame(quorvin(d$trait, d$G, long, progress = FALSE)),
               as.data.frame(by_list))
  expect_warning(two <- quorvin(d$trait, d$G, setNames(long, c("gene", "snp")),
                                progress = FALSE),
                 "`sets` is a data frame of two columns, read as a long table")
  expect_equal(as.data.frame(two), as.data.frame(by_list))
  expect_error(quorvin(d$trait, d$G, setNames(cbind(long, "x"), c("gene", "snp", "source")),
                       progress = FALSE),
               "`sets` is a data frame of 3 columns")
  one <- quorvin(d$trait, d$G, data.frame(first = c("m1", "m2")), progress = FALSE)
  expect_identical(one$set, "first")

  sets <- list(named = c("m1", "m2", "absent", "m2"), numbers = c(3, 4, 40), all = 1:6,
               none = "zz", empty = character(0))
  fit <- suppressWarnings(quorvin(d$trait, d$G, sets, progress = FALSE))
  expect_equal(fit$coverage, c(2 / 3, 2 / 3, 1, 0, NA))
  limited <- suppressWarnings(quorvin(d$trait, d$G, sets, min_size = 3, max_size = 5,
                                      progress = FALSE))
  expect_identical(limited$size, fit$size)
  expect_true(all(is.na(limited$W[c(1, 2, 3)])))
  expect_equal(limited$coverage, fit$coverage)
  limited_to_one <- quorvin(d$trait, d$G, sets[1:3], min_size = 3, progress = FALSE)
  expect_equal(limited_to_one$W[3], fit$W[3])
  expect_equal(limited_to_one$p_adjusted[3], fit$p_value[3])
  for (case in list(list(list(min_size = 0), "`min_size` must be a whole number of at least 1"),
                    list(list(min_size = 3, max_size = 2),
                         "`max_size` must be a whole number of at least `min_size` \\(3\\)"),
                    list(list(max_size = NA), "`max_size` must be"))) {
    expect_error(do.call(quorvin, c(list(d$trait, d$G, d$sets), case[[1]])), case[[2]])
  }
})

test_that("sets of numbers resolve as a plain-R reading of each set, refusals in set order", {
  p <- 30
  # 23 of 2,207 distinct numbers in range: a share that mean() rounds apart from 23 / 2207.
  wide <- c(-(1:1000), 23:1, -(1001:2184))
  sets <- list(a = c(3, 3, NA, 40, 0, -0, 7.0), b = integer(0), c = c(NA_real_, NA), d = 5:1,
               e = c(x = 2L, y = 2L), f = c(Inf, 1e10, -4), g = c(1, 31, 30), h = NULL,
               i = structure(c(4, 4, 50), class = "marked"), j = wide, k = c("m1", NA, "m1"))
  by_hand <- lapply(sets[names(sets) != "k"], function(x) {
    x <- unclass(x)
    members <- unique(x[!is.na(x)])
    inside <- members >= 1 & members <= p
    list(columns = as.integer(members[inside]),
         coverage = if (length(members) > 0L) mean(inside) else NA_real_)
  })
  resolved <- Quorvin:::prepare_sets(sets, paste0("m", seq_len(p)), p)
  expect_identical(unclass(resolved[names(by_hand)]),
                   lapply(by_hand, function(x) x$columns))
  expect_identical(attr(resolved, "coverage")[seq_along(by_hand)],
                   vapply(by_hand, function(x) x$coverage, numeric(1), USE.NAMES = FALSE))
  expect_false(identical(23 / 2207, mean(rep(c(TRUE, FALSE), c(23, 2184)))))
  expect_identical(resolved$k, 1L)
  for (case in list(list(list(a = 1:2, b = list(1), c = 1.5), "\"b\" must be a vector"),
                    list(list(a = 1:2, b = 1.5, c = list(1)), "\"b\" holds numbers that"),
                    list(list(a = matrix(1:2), b = 2.5), "\"a\" must be a vector"),
                    list(list(a = 1, b = structure(2.5, class = "marked"), c = 0.5),
                         "\"b\" holds numbers that"),
                    list(list(a = 0.5, b = "m1"), "\"a\" holds numbers that"))) {
    expect_error(Quorvin:::prepare_sets(case[[1]], paste0("m", seq_len(p)), p), case[[2]])
  }
})

test_that("sets_from_table() and sets_from_windows() agree with plain-R constructions", {
  table <- data.frame(gene = factor(c("B", "A", "B", NA, "A", "B")),
                      snp = c("s3", "s1", "s4", "s9", "s1", NA))
  expect_warning(sets <- sets_from_table(table, set = "gene", marker = 2),
                 "`table` has 2 rows without a set or a marker")
  expect_identical(sets, list(B = c("s3", "s4"), A = "s1"))
  expect_identical(sets_from_table(data.frame(s = c(1, 1, 2), m = c(4, 5, 6))),
                   list(`1` = c(4, 5), `2` = 6))
  for (case in list(list(list(data.frame(a = 1), set = "x"), "`set` must be one column name"),
                    list(list(data.frame(a = 1, b = 2), set = 1, marker = "a"), "the same column"),
                    list(list(1:3), "`table` must be a data frame"))) {
    expect_error(do.call(sets_from_table, case[[1]]), case[[2]])
  }

  # Windows against a brute-force count of every position in every window.
  set.seed(3)
  positions <- setNames(sort(sample(1:20000, 60)), sprintf("snp%02d", 1:60))
  chromosome <- rep(c("1", "2"), c(35, 25))
  windows <- sets_from_windows(positions, width = 2000, step = 700, chromosome = chromosome)
  expected <- list()
  for (chr in c("1", "2")) {
    at <- positions[chromosome == chr]
    previous <- character(0)
    for (start in seq(min(at), max(at), by = 700)) {
      inside <- names(at)[at >= start & at < start + 2000]
      if (length(inside) > 0L && !all(inside %in% previous)) {
        expected[[paste0(chr, ":", start, "-", start + 1999)]] <- inside
      }
      if (length(inside) > 0L) previous <- inside
    }
  }
  expect_identical(windows, expected)
  expect_identical(sets_from_windows(c(5, 1, 2, 30), width = 10),
                   list(`1-10` = c(2L, 3L, 1L), `21-30` = 4L))
  # Only windows that can hold a marker are formed, however long the stretch between markers.
  expect_identical(sets_from_windows(c(a = 1, b = 1e9, c = 1e9 + 3), width = 10, step = 1),
                   list(`1-10` = "a", `999999991-1000000000` = "b",
                        `999999994-1000000003` = c("b", "c")))
  if (requireNamespace("bit64", quietly = TRUE)) {
    expect_identical(sets_from_windows(bit64::as.integer64(c(5, 1, 2, 30)), width = 10),
                     list(`1-10` = c(2L, 3L, 1L), `21-30` = 4L))
  }
  for (case in list(list(list(c(1, NA), 10), "`positions` must not hold missing"),
                    list(list(1:3, 0), "`width` must be a single positive number"),
                    list(list(1:3, 2, step = -1), "`step` must be"),
                    list(list(1:3, 2, chromosome = 1:2), "`chromosome` must give one label"),
                    list(list(c(1, 1e9), 1e8, step = 1), "more than 10 million windows"))) {
    expect_error(do.call(sets_from_windows, case[[1]]), case[[2]])
  }
})

test_that("read_gmt() warns on cut-short or NUL-damaged files and refuses untabbed ones", {
  lines <- vapply(1:400, function(i) {
    paste(c(sprintf("SET%03d", i), "d", sprintf("G%05d", sample(1e5, 15))), collapse = "\t")
  }, character(1))
  for (type in c("gzip", "bzip2", "xz")) {
    path <- tempfile(fileext = ".gmt")
    con <- switch(type, gzip = gzfile, bzip2 = bzfile, xz = xzfile)(path, "w")
    writeLines(lines, con)
    close(con)
    expect_silent(full <- read_gmt(path))
    expect_identical(names(full), sprintf("SET%03d", 1:400), label = type)
    bytes <- readBin(path, "raw", file.size(path))
    cut <- tempfile(fileext = ".gmt")
    writeBin(bytes[seq_len(length(bytes) %/% 2)], cut)
    expect_warning(part <- read_gmt(cut), paste0("is a ", type, " file that is cut short"),
                   label = type)
    expect_lt(length(part), 400)
  }
  nul <- tempfile()
  writeBin(c(charToRaw("A\td\tg1\tg2"), as.raw(0), charToRaw("\tg3\nB\td\tg4\n")), nul)
  expect_warning(sets <- read_gmt(nul), "holds NUL bytes \\(line 1\\), which were removed")
  expect_identical(unclass(sets)[c("A", "B")], list(A = c("g1", "g2", "g3"), B = "g4"))
  spaces <- tempfile()
  writeLines(c("A desc g1 g2", "B desc g3"), spaces)
  expect_error(read_gmt(spaces), "has no tab in any line")
  old_mac <- tempfile()
  writeBin(charToRaw("A\td\tg1\rB\td\tg2\r"), old_mac)
  expect_identical(unclass(read_gmt(old_mac))[c("A", "B")], list(A = "g1", B = "g2"))
  bom <- tempfile()
  writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw("A\td\tg1\n")), bom)
  expect_identical(names(read_gmt(bom)), "A")
})

test_that("rows taken, reordered or filtered keep each set's own replicates", {
  d <- inputs_fixture()
  set.seed(5)
  fit <- suppressWarnings(quorvin(d$trait, d$G, c(d$sets, list(none = "zz", c = 2:5)),
                                  resampling = "permutation", replicates = 30,
                                  progress = FALSE))
  reps <- attr(fit, "replicates")
  sub <- fit[c(4, 1), ]
  expect_s3_class(sub, "quorvin")
  expect_identical(attr(sub, "replicates"), reps[c(4, 1), , drop = FALSE])
  expect_identical(attr(fit[fit$set != "none", ], "replicates"), reps[-3, , drop = FALSE])
  expect_identical(attr(head(fit, 2), "replicates"), reps[1:2, , drop = FALSE])

  # A row operation that copies the attributes unchanged (as dplyr's filter() and arrange()
  # do): by position, set "a", now in row 3, would get the untested set's NA replicates.
  moved <- as.data.frame(fit)[c(2, 4, 1, 3), ]
  for (a in setdiff(names(attributes(fit)), c("names", "row.names"))) {
    attr(moved, a) <- attr(fit, a)
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(moved, type = "null", set = "a"))
  expect_invisible(plot(moved, type = "null", set = 3))
  expect_error(plot(moved, type = "null", set = "none"), "was not tested")
  expect_identical(Quorvin:::replicate_row(moved, reps, 3L), 1L)

  printed <- capture.output(print(fit, top = 0))
  expect_false(any(grepl("No set could be tested", printed)))
  expect_match(printed[length(printed)], "^4 sets \\(none shown with top = 0\\)")
  everything <- capture.output(print(fit, top = Inf))
  expect_true(any(grepl("^Top 3 sets by p_resampling", everything)))
  expect_error(print(fit, top = -1), "`top` must be a single number of at least 0")
})

test_that("tidy(), glance(), nobs() and p_minp() report the analysis", {
  skip_if_not_installed("generics")
  d <- inputs_fixture()
  set.seed(6)
  fit <- quietly_calibration(quorvin(d$time, d$G, d$sets, model = "cox", status = d$status,
                                     resampling = "monte carlo", replicates = 40,
                                     progress = FALSE))
  tidied <- as.data.frame(generics::tidy(fit))
  expect_identical(names(tidied), c("set", "size", "statistic", "df", "p.value", "p.chisq",
                                    "p.resampling", "p.fwer", "p.adjusted", "coverage",
                                    "calibration"))
  expect_identical(tidied$statistic, fit$W)
  expect_identical(tidied$p.fwer, fit$p_fwer)
  glanced <- as.data.frame(generics::glance(fit))
  expect_identical(glanced$nobs, 100L)
  expect_identical(glanced$events, as.integer(sum(d$status)))
  expect_equal(glanced[c("markers", "sets", "tested", "replicates")],
               data.frame(markers = 6L, sets = 2L, tested = 2L, replicates = 40L))
  expect_identical(nobs(fit), 100L)

  # The min-P adjustment from the replicates, as a user binding chunks would call it.
  reps <- attr(fit, "replicates")
  chunks <- cbind(reps[, 1:15], reps[, 16:40])
  p <- p_minp(setNames(fit$W, fit$set), chunks)
  B <- 40
  own_p <- sapply(1:2, function(k) {
    sapply(reps[k, ], function(w) sum(c(fit$W[k], reps[k, ]) >= w) / (B + 1))
  })
  observed_p <- sapply(1:2, function(k) (1 + sum(reps[k, ] >= fit$W[k])) / (B + 1))
  smallest <- apply(own_p, 1, min)
  expect_equal(as.vector(p), sapply(observed_p, function(o) (1 + sum(smallest <= o + 1e-12)) /
                                   (B + 1)))
  expect_identical(names(p), c("a", "b"))
  expect_equal(unname(attr(p, "p_resampling")), observed_p)
  expect_identical(unname(p_minp(c(fit$W, NA), rbind(reps, NA))[3]), NA_real_)
  expect_error(p_minp(fit$W, reps[1, , drop = FALSE]), "`replicates` must be a numeric matrix")
  expect_error(p_minp("a", reps), "`observed` must be a non-empty numeric vector")
})

test_that("p_minp() leaves out the replicates missing for a tested set and names them", {
  # The single-step min-P adjustment in plain R (no ties in these values).
  minp <- function(observed, reps) {
    B <- ncol(reps)
    own <- sapply(seq_along(observed), function(k) {
      sapply(reps[k, ], function(w) sum(c(observed[k], reps[k, ]) >= w) / (B + 1))
    })
    smallest <- apply(own, 1, min)
    p_obs <- sapply(seq_along(observed), function(k) (1 + sum(reps[k, ] >= observed[k])) /
                      (B + 1))
    list(fwer = sapply(p_obs, function(o) (1 + sum(smallest <= o)) / (B + 1)), p = p_obs)
  }
  set.seed(11)
  reps <- matrix(rchisq(3 * 30, 2), 3, 30)
  observed <- c(a = 4.1, b = 2.2, c = 6.3)
  holed <- reps
  holed[2, 7] <- NA
  holed[3, c(12, 20)] <- NaN
  expect_warning(p <- p_minp(observed, holed),
                 "`replicates` has missing values in 3 columns \\(7, 12, 20, of sets \"b\", \"c\"\\); these replicates are left out for every set, so 27 of 30 are used")
  reference <- minp(observed, reps[, -c(7, 12, 20)])
  expect_equal(unname(as.vector(p)), reference$fwer)
  expect_equal(unname(attr(p, "p_resampling")), reference$p)
  # Without names the rows are given by number; an untested set's missing row does not count.
  holed[1, ] <- NA
  expect_warning(p <- p_minp(c(NA, 2.2, 6.3), holed), "\\(7, 12, 20, in rows 2, 3\\)")
  expect_identical(p[[1]], NA_real_)
  expect_equal(as.vector(p)[2:3], minp(observed[2:3], reps[2:3, -c(7, 12, 20)])$fwer)
  expect_silent(p_minp(c(NA, 2.2, 6.3), rbind(NA, reps[2:3, ])))
  # A set without any replicate leaves the family; the others keep every replicate.
  holed <- reps
  holed[2, ] <- NA
  expect_warning(p <- p_minp(observed, holed),
                 "`replicates` has no value for set \"b\", whose `observed` is finite; it is left out")
  expect_identical(p[["b"]], NA_real_)
  expect_equal(as.vector(p)[c(1, 3)], minp(observed[c(1, 3)], reps[c(1, 3), ])$fwer)
  expect_error(p_minp(observed, reps[, 1:3] + diag(NA, 3)),
               "`replicates` has a missing value in every column \\(of sets \"a\", \"b\", \"c\"\\)")
})

test_that("inside progressr::with_progress() progress is signalled unless progress = FALSE", {
  skip_if_not_installed("progressr")
  d <- inputs_fixture(n = 30)
  op <- options(progressr.enable = TRUE,
                progressr.handlers = getOption("progressr.handlers"))
  on.exit(options(op))
  progressr::handlers(progressr::handler_txtprogressbar(file = stdout()))
  shown <- function(...) {
    set.seed(9)
    out <- capture.output(fit <- progressr::with_progress(
      quorvin(d$trait, d$G, d$sets, resampling = "permutation", replicates = 45, ...)
    ))
    list(bar = any(grepl("100%", out)), replicates = attr(fit, "replicates"))
  }
  default <- shown()
  expect_true(default$bar)
  # progress = TRUE opens a with_progress() context of its own, which progressr does not nest
  # inside the user's: there the default is the way (the help says so).
  silent <- shown(progress = FALSE)
  expect_false(silent$bar)
  expect_identical(default$replicates, silent$replicates)
})

# Inputs that met the analysis at a seam and gave an R-internal message: each now is an error
# that names the argument and the fix, or works as the plain input does.
test_that("a bigSNP without genotypes, a bare Surv, huge weights and sparse assays are clear", {
  d <- inputs_fixture(n = 40)
  ids <- sprintf("s%02d", seq_len(40))
  G <- `rownames<-`(d$G, ids)
  y <- stats::setNames(d$trait, ids)
  huge <- replace(rep(1, 40), 3, 1e308)
  quiet_call <- function(...) quietly_calibration(quorvin(..., progress = FALSE))
  errors <- list(
    list(call = function() quiet_call(y, structure(list(map = data.frame(marker.ID = colnames(G)),
                                                        fam = data.frame(sample.ID = ids)),
                                                   class = "bigSNP"), d$sets),
         error = paste0("`markers` is a bigSNP whose `genotypes` is NULL, not a file-backed ",
                        "FBM.code256; read it with bigsnpr::snp_attach()")),
    list(call = function() quiet_call(y, G, d$sets, weights = huge),
         error = "`weights` holds values above 1e100 (the largest is 1e+308), whose products"),
    list(call = function() quiet_call(y > 0, G, d$sets, model = "binomial",
                                      covariates = d$age, weights = huge),
         error = "divide them by a common factor")
  )
  for (case in errors) {
    expect_error(case$call(), case$error, fixed = TRUE)
  }
  # The seam given, and the plain input it stands for: the same table.
  surv <- function(names) {
    skip_if_not_installed("survival")
    s <- survival::Surv(d$time, d$status)
    dimnames(s) <- names
    quiet_call(s, G, d$sets)
  }
  experiment <- function(values) {
    skip_if_not_installed("SummarizedExperiment")
    quiet_call(y, SummarizedExperiment::SummarizedExperiment(assays = list(g = values)), d$sets)
  }
  works <- list(
    surv = list(given = function() surv(list(ids, NULL)),
                plain = function() surv(list(ids, c("time", "status")))),
    sparse_assay = list(given = function() experiment(Matrix::Matrix(t(G), sparse = TRUE)),
                        plain = function() quiet_call(y, Matrix::Matrix(G, sparse = TRUE),
                                                      d$sets))
  )
  for (name in names(works)) {
    expect_identical(works[[name]]$given(), works[[name]]$plain(), label = name)
  }
})

test_that("whole-number sample names in another order on two sides are a warning", {
  d <- inputs_fixture(n = 30)
  G <- `rownames<-`(d$G, 101:130)
  y <- stats::setNames(d$trait, 101:130)[30:1]
  W <- function(...) quietly_calibration(quorvin(..., progress = FALSE))$W
  expect_warning(given <- W(y, G, d$sets),
                 paste0("`outcome` and `markers` name the samples by the same whole numbers in ",
                        "another order \\(\"130\", \"129\", \"128\", ... against \"101\", ",
                        "\"102\", \"103\", ...\\).*Give `samples`"),
                 class = "quorvin_numbered_samples")
  # As documented, the rows are used as given; `samples` matches them.
  expect_identical(given, W(unname(y), unname(G), d$sets))
  expect_message(matched <- W(y, G, d$sets, samples = rownames(G)), "reordered",
                 class = "quorvin_samples")
  expect_identical(matched, W(d$trait, unname(G), d$sets))
  expect_no_warning(W(y[30:1], G, d$sets))
  expect_no_warning(W(y, G, d$sets, samples = FALSE))
})
