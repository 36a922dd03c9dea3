# The fewest carriers of each set, from the native per-column counts, against plain R's counts
# from the values themselves, over the kinds of marker storage and with and without a group.

# Plain R: per column the carriers away from the commoner end of its range, in each group;
# a column is sparse below 0.3 n carriers; per set the fewest over its sparse columns and
# non-empty groups.
reference_fewest <- function(M, sets, group = NULL) {
  inside <- if (is.null(group)) rep(TRUE, nrow(M)) else group == 1
  per_column <- apply(M, 2, function(x) {
    if (min(x) == max(x)) {
      return(Inf)
    }
    off <- if (sum(x != max(x)) < sum(x != min(x))) x != max(x) else x != min(x)
    if (sum(off) >= 0.3 * length(x)) {
      return(Inf)
    }
    min(c(if (any(inside)) sum(off[inside]), if (any(!inside)) sum(off[!inside])))
  })
  vapply(sets, function(s) min(c(Inf, per_column[s])), numeric(1))
}

carrier_fixture <- function(n = 60) {
  set.seed(11)
  rare <- function(k) replace(numeric(n), sample.int(n, k), 1)
  M <- cbind(rare(3), 2 - rare(5), rare(12), rare(30), stats::rbinom(n, 2, 0.3),
             rep(1, n), rare(1) * 2, rare(17))
  list(M = M, group = rep(0:1, length.out = n),
       sets = list(1:3, 4:6, 6L, c(8L, 1L), integer(0), 5L, c(7L, 2L, 7L)))
}

test_that("the fewest carriers per set equal plain R's over storages, subsets and groups", {
  d <- carrier_fixture()
  M <- d$M
  n <- nrow(M)
  rows <- seq(2, n, by = 2)
  cols <- c(8L, 1:7)
  with_missing <- replace(M, cbind(c(4, 9), c(1, 3)), NA)
  imputed <- apply(with_missing, 2, function(x) replace(x, is.na(x), mean(x, na.rm = TRUE)))
  cases <- list(
    dense = list(source = Quorvin:::marker_source(M, n), values = M),
    integer = list(source = Quorvin:::marker_source(array(as.integer(M), dim(M)), n),
                   values = M),
    missing = list(source = Quorvin:::marker_source(with_missing, n), values = imputed,
                   impute = "mean"),
    fbm_double = list(source = Quorvin:::marker_source(layout_fbm(M, "double"), n), values = M),
    fbm_integer = list(source = Quorvin:::marker_source(layout_fbm(M, "integer"), n),
                       values = M),
    fbm_short = list(source = Quorvin:::marker_source(layout_fbm(M, "unsigned short"), n),
                     values = M),
    code256 = list(source = Quorvin:::marker_source(layout_fbm(M, "unsigned char"), n),
                   values = M),
    code256_missing = list(source = Quorvin:::marker_source(layout_fbm(with_missing,
                                                                       "unsigned char"), n),
                           values = imputed, impute = "mean"),
    subset = list(source = Quorvin:::marker_source(layout_fbm(M, "double"), length(rows),
                                                   ind_row = rows, ind_col = cols),
                  values = M[rows, cols], rows = rows)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    source <- Quorvin:::check_marker_values(case$source, seq_len(ncol(case$values)),
                                            if (is.null(case$impute)) "none" else case$impute)
    group <- if (is.null(case$rows)) d$group else d$group[case$rows]
    expected <- reference_fewest(case$values, d$sets)
    counted <- if (is.null(source$carriers)) source else source$carriers
    expect_identical(Quorvin:::set_fewest_carriers(counted, d$sets), expected, label = name)
    expect_identical(Quorvin:::set_fewest_carriers(source, d$sets), expected, label = name)
    for (g in list(group, rep(1, length(group)))) {
      expect_identical(Quorvin:::set_fewest_carriers(source, d$sets, g),
                       reference_fewest(case$values, d$sets, g), label = name)
    }
    # The fewest of several sets is that of all their columns at once.
    expect_identical(Quorvin:::fewest_carriers(counted, unlist(d$sets[1:4])), min(expected[1:4]),
                     label = name)
  }
})

test_that("quorvin() marks the sets whose own expected carriers fall below the rule", {
  d <- carrier_fixture(200)
  set.seed(3)
  y <- stats::rbinom(200, 1, 0.3) * 1.0
  sets <- d$sets[lengths(d$sets) > 0L & !vapply(d$sets, identical, TRUE, 6L)]
  share <- min(mean(y), 1 - mean(y))
  sparse <- share * reference_fewest(d$M, sets) < 160
  markers <- list(dense = d$M, fbm = layout_fbm(d$M, "double"))
  if (requireNamespace("Matrix", quietly = TRUE)) markers$sparse <- Matrix::Matrix(d$M)
  for (name in names(markers)) {
    fit <- suppressWarnings(suppressMessages(
      quorvin(y, markers[[name]], sets, model = "binomial", variance = "empirical",
              progress = FALSE)
    ))
    expect_identical(grepl("\\bsparse\\b", fit$calibration), unname(sparse), label = name)
  }
  # Left out on request (the benchmarks' twin of a call).
  old <- options(quorvin.calibration_notes = FALSE)
  on.exit(options(old))
  fit <- suppressWarnings(suppressMessages(
    quorvin(y, d$M, sets, model = "binomial", variance = "empirical", progress = FALSE)
  ))
  expect_true(all(fit$calibration == ""))
})
