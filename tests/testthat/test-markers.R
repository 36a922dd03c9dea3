# Every form of markers (double and integer matrices, data frames, file-backed matrices of each
# storage type, byte-coded genotypes) gives the table of the same values as a double matrix:
# every model, with resampling, missing genotypes, dropped observations and sets by name.

marker_fixture <- function(n = 80, p = 7, seed = 5) {
  set.seed(seed)
  G <- matrix(rbinom(n * p, 2, 0.3), n, p, dimnames = list(NULL, paste0("rs", seq_len(p))))
  list(
    G = G, n = n, p = p,
    time = round(rexp(n), 1), status = rbinom(n, 1, 0.7),
    case = rbinom(n, 1, 0.4), trait = rnorm(n),
    sets = list(a = c("rs1", "rs2", "rs3"), b = c("rs3", "rs5"), c = "rs7", d = 4:7)
  )
}

# The tables of data from which `rows` were removed before the call.
without_rows <- function(d, rows) {
  kept <- d
  for (name in c("time", "status", "case", "trait")) kept[[name]] <- d[[name]][-rows]
  kept$G <- d$G[-rows, , drop = FALSE] + 0
  kept$n <- d$n - length(rows)
  tables_for(kept, kept$G)
}

quiet <- function(...) {
  suppressMessages(quorvin(..., progress = FALSE), classes = "quorvin_calibration")
}

# quorvin() on `markers` for each model, with permutation replicates.
tables_for <- function(d, markers, outcome_na = FALSE, impute = "none") {
  time <- d$time
  trait <- d$trait
  case <- d$case
  if (outcome_na) {
    time[c(3, 40)] <- NA
    trait[c(3, 40)] <- NA
    case[c(3, 40)] <- NA
  }
  calls <- list(
    cox = function(G) quiet(survival::Surv(time, d$status), G, d$sets, impute = impute,
                            resampling = "permutation", replicates = 20),
    binomial = function(G) quiet(case, G, d$sets, model = "binomial", variance = "asymptotic",
                                 impute = impute, resampling = "monte carlo", replicates = 20),
    gaussian = function(G) quiet(trait, G, d$sets, impute = impute,
                                 resampling = "permutation", replicates = 20)
  )
  lapply(calls, function(call) {
    set.seed(77)
    fit <- suppressMessages(call(markers))
    list(table = as.data.frame(fit), replicates = unname(attr(fit, "replicates")))
  })
}

test_that("integer matrices and data frames give the tables of a double matrix", {
  skip_if_not_installed("survival")
  d <- marker_fixture()
  reference <- tables_for(d, d$G + 0)
  expect_identical(tables_for(d, d$G), reference)
  expect_identical(tables_for(d, as.data.frame(d$G)), reference)
  # Dropped observations are left out as the columns are read: the same tables as data from
  # which those rows were removed beforehand.
  expect_identical(tables_for(d, d$G, outcome_na = TRUE), without_rows(d, c(3, 40)))
  expect_identical(tables_for(d, d$G + 0, outcome_na = TRUE), without_rows(d, c(3, 40)))
})

test_that("the check of integer columns counts as plain R does, on every storage path", {
  set.seed(8)
  n <- 300
  largest <- .Machine$integer.max
  G <- cbind(
    matrix(rbinom(n * 3, 2, 0.2), n, 3),
    c(largest, -largest, rep(7L, n - 2)),
    # Large enough that n times the largest value passes the range of an int.
    sample(c(-2^30, 0, 2^30 - 1), n, replace = TRUE),
    rep(NA, n),
    c(NA, rep(4L, n - 1)),
    c(rep(NA, n - 1), -3L)
  )
  storage.mode(G) <- "integer"
  G[sample(n * 3, 25)] <- NA
  facts <- function(g, group) {
    v <- as.double(g[!is.na(g)])
    total <- 0
    for (x in v) total <- total + x
    low <- if (length(v) > 0L) min(v) else NA_real_
    high <- if (length(v) > 0L) max(v) else NA_real_
    present <- !is.na(g)
    inside <- !is.na(group) & group == 1
    away <- function(end, side) if (is.na(end)) 0L else sum(present & side & g != end)
    c(missing = sum(is.na(g)), infinite = 0, mean = if (length(v) > 0L) total / length(v) else NA,
      low = low, high = high, low_in = away(low, inside), low_out = away(low, !inside),
      high_in = away(high, inside), high_out = away(high, !inside))
  }
  groups <- list(rep(1, n), as.double(rbinom(n, 1, 0.3)), c(NA, 2, rep(c(0, 1), (n - 2) / 2)))
  for (group in groups) {
    expected <- as.list(as.data.frame(t(apply(G, 2, facts, group = group))))
    stats <- Quorvin:::marker_stats(G, seq_len(ncol(G)), group)
    for (name in names(expected)) {
      expect_equal(as.double(stats[[name]]), expected[[name]], tolerance = 0, label = name)
    }
    # The same as read through a double matrix; rows read through a list of rows are those
    # rows of the matrix.
    expect_identical(Quorvin:::marker_stats(G + 0, seq_len(ncol(G)), group), stats)
    rows <- rev(seq_len(n))[-c(4, 90)]
    expect_identical(Quorvin:::marker_stats(list(matrix = G, rows = rows), seq_len(ncol(G)),
                                            group[rows]),
                     Quorvin:::marker_stats(G[rows, ], seq_len(ncol(G)), group[rows]))
  }
})

test_that("file-backed matrices of every storage type give the tables of a double matrix", {
  skip_if_not_installed("bigstatsr")
  skip_if_not_installed("survival")
  d <- marker_fixture()
  reference <- tables_for(d, d$G + 0)
  dropped <- without_rows(d, c(3, 40))
  for (type in c("double", "float", "integer", "unsigned short", "unsigned char", "raw")) {
    X <- bigstatsr::FBM(d$n, d$p, type = type, init = 0)
    X[] <- d$G
    # A file-backed matrix has no column names: sets by number, names supplied through a
    # bigSNP-like object.
    snp <- structure(list(genotypes = X, map = data.frame(marker.ID = colnames(d$G))),
                     class = "bigSNP")
    expect_identical(tables_for(d, snp), reference, label = type)
    expect_identical(tables_for(d, snp, outcome_na = TRUE), dropped, label = type)
  }
})

test_that("backing files in the documented layout are read without bigstatsr", {
  skip_if_not_installed("survival")
  d <- marker_fixture()
  reference <- tables_for(d, d$G + 0)
  with_na <- d$G
  with_na[c(2, 9), 2] <- NA
  imputed <- with_na + 0
  imputed[is.na(imputed[, 2]), 2] <- mean(imputed[, 2], na.rm = TRUE)
  filled <- tables_for(d, imputed)
  for (type in c("double", "float", "integer", "unsigned short", "unsigned char")) {
    snp <- structure(list(genotypes = layout_fbm(d$G, type),
                          map = data.frame(marker.ID = colnames(d$G))), class = "bigSNP")
    expect_identical(tables_for(d, snp), reference, label = type)
    if (type != "unsigned short") {
      snp$genotypes <- layout_fbm(with_na, type)
      expect_equal(tables_for(d, snp, impute = "mean"), filled, tolerance = 1e-12, label = type)
    }
  }
})

test_that("with QUORVIN_NO_MMAP backing files are read, not mapped, into the same tables", {
  skip_if_not_installed("survival")
  d <- marker_fixture()
  d$G[c(2, 9), 2] <- NA
  # Every storage type, byte codes and the layout written without bigstatsr included; whole
  # files, and subsets of rows and of columns (repeated and out of order) read in place.
  files <- lapply(c(double = "double", float = "float", integer = "integer",
                    "unsigned char" = "unsigned char"), function(type) layout_fbm(d$G, type))
  files[["unsigned short"]] <- layout_fbm(replace(d$G, is.na(d$G), 0), "unsigned short")
  if (requireNamespace("bigstatsr", quietly = TRUE)) {
    for (type in c("double", "float", "integer", "unsigned short", "unsigned char", "raw")) {
      X <- bigstatsr::FBM(d$n, d$p, type = type, init = 0)
      X[] <- if (type %in% c("unsigned short", "unsigned char", "raw")) {
        replace(d$G, is.na(d$G), 0)
      } else {
        d$G
      }
      files[[paste("bigstatsr", type)]] <- X
    }
    coded <- bigstatsr::FBM.code256(d$n, d$p, code = c(0, 1, 2, NA, rep(NA, 252)), init = 0)
    coded[] <- as.raw(replace(d$G, is.na(d$G), 3L))
    files[["bigstatsr code256"]] <- coded
  }
  runs <- function(X) {
    snp <- structure(list(genotypes = X, map = data.frame(marker.ID = colnames(d$G))),
                     class = "bigSNP")
    set.seed(3)
    list(
      whole = tables_for(d, snp, outcome_na = TRUE, impute = "mean"),
      rows = as.data.frame(quiet(d$trait[c(80:41, 1:20)], X, list(1:3, 5:7), impute = "mean",
                                 ind.row = c(80:41, 1:20))),
      cols = as.data.frame(suppressWarnings(quiet(d$trait, X, list(1:2, 3:4), impute = "mean",
                                                  ind.col = c(7, 2, 5, 2),
                                                  resampling = "permutation", replicates = 9)))
    )
  }
  mapped <- lapply(files, runs)
  expect_identical(native_layout()$maps_files, 1)
  old <- Sys.getenv("QUORVIN_NO_MMAP", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("QUORVIN_NO_MMAP") else
    Sys.setenv(QUORVIN_NO_MMAP = old), add = TRUE)
  Sys.setenv(QUORVIN_NO_MMAP = "1")
  expect_identical(native_layout()$maps_files, 0)
  for (name in names(files)) {
    expect_identical(runs(files[[name]]), mapped[[name]], label = name)
  }
  # The read path's own refusals name the file as the mapping does.
  native <- function(G) {
    Quorvin:::quorvin_observe(rnorm(3), rep(1, 3), G, matrix(0, 0, 0), list(1L), "gaussian",
                              "empirical", 1e-8, FALSE, 1L)
  }
  missing_file <- tempfile()
  expect_error(native(list(path = missing_file, nrow = 3, ncol = 1, type = "double",
                           code256 = NULL)),
               paste0("cannot open the backing file \"", missing_file, "\""), fixed = TRUE)
  short <- tempfile()
  writeBin(as.double(1:2), short)
  expect_error(native(list(path = short, nrow = 3, ncol = 1, type = "double", code256 = NULL)),
               "holds 16 bytes, but 3 x 1 values need 24")
  # "" and "0" leave the mapping on.
  for (off in c("", "0")) {
    Sys.setenv(QUORVIN_NO_MMAP = off)
    expect_identical(native_layout()$maps_files, 1, label = off)
  }
})

test_that("a backing file shorter than its matrix is refused before it is mapped", {
  d <- marker_fixture()
  shorten <- function(path, by) {
    size <- file.size(path)
    writeBin(readBin(path, "raw", size - by), path)
    size
  }
  width <- c(double = 8, float = 4, integer = 4, "unsigned short" = 2, "unsigned char" = 1)
  for (type in names(width)) {
    X <- layout_fbm(d$G, type)
    expect_identical(file.size(X$backingfile), d$n * d$p * width[[type]], label = type)
    # One byte short: the last value cannot be read.
    full <- shorten(X$backingfile, 1)
    expect_error(
      quiet(d$trait, X, list(1:2)), fixed = TRUE,
      paste0("`markers` has a backing file \"", X$backingfile, "\" of ",
             format(full - 1, big.mark = ","), " bytes, but its 80 x 7 values of type \"",
             type, "\" need ", format(full, big.mark = ","), " bytes: the file is cut short"))
  }
  empty <- layout_fbm(d$G, "double")
  writeBin(raw(0), empty$backingfile)
  expect_error(quiet(d$trait, empty, list(1:2)), "of 0 bytes, but its 80 x 7 values")
  # Dimensions whose product passes the largest integer (a genome-scale matrix), as integers.
  huge <- layout_fbm(d$G, "unsigned char")
  huge$nrow <- d$n
  huge$ncol <- 50000000L
  expect_error(quiet(d$trait, huge, list(1:2)),
               "but its 80 x 5e+07 values of type \"unsigned char\" need 4,000,000,000 bytes",
               fixed = TRUE)
  skip_if_not_installed("bigstatsr")
  X <- bigstatsr::FBM(d$n, d$p, type = "integer", init = 0)
  X[] <- d$G
  snp <- structure(list(genotypes = X, map = data.frame(marker.ID = colnames(d$G))),
                   class = "bigSNP")
  expect_equal(quiet(d$trait, snp, d$sets)$W, quiet(d$trait, d$G, d$sets)$W)
  shorten(X$backingfile, 4 * d$n)
  expect_error(quiet(d$trait, snp, d$sets), "values of type \"integer\" need 2,240 bytes")
  expect_error(quiet(d$trait, X, list(1:2), resampling = "permutation", replicates = 9,
                     checkpoint = tempfile()), "values of type \"integer\" need 2,240 bytes")
})

test_that("missing genotypes follow the rules of a dense matrix", {
  skip_if_not_installed("bigstatsr")
  skip_if_not_installed("survival")
  d <- marker_fixture()
  with_na <- d$G
  with_na[c(2, 9), 2] <- NA
  with_na[5, 6] <- NA
  imputed <- with_na + 0
  for (j in c(2, 6)) imputed[is.na(imputed[, j]), j] <- mean(imputed[, j], na.rm = TRUE)
  reference <- tables_for(d, imputed)
  # Byte-coded genotypes as bigsnpr stores them: 0, 1, 2 and 3 for a missing call.
  codes <- with_na
  codes[is.na(codes)] <- 3L
  coded <- bigstatsr::FBM.code256(d$n, d$p, code = c(0, 1, 2, NA, rep(NA, 252)), init = 0)
  coded[] <- as.raw(codes)
  snp <- structure(list(genotypes = coded, map = data.frame(marker.ID = colnames(d$G))),
                   class = "bigSNP")
  integer_fbm <- bigstatsr::FBM(d$n, d$p, type = "integer", init = 0)
  integer_fbm[] <- with_na
  forms <- list(double = with_na + 0, integer = with_na, code256 = snp,
                integer_fbm = structure(list(genotypes = integer_fbm,
                                             map = data.frame(marker.ID = colnames(d$G))),
                                        class = "bigSNP"))
  for (form in names(forms)) {
    expect_equal(tables_for(d, forms[[form]], impute = "mean"), reference, tolerance = 1e-12,
                 label = form)
    expect_error(tables_for(d, forms[[form]]),
                 "`markers` has missing values in 2 columns: \"rs2\", \"rs6\"", label = form)
  }
  # Only the columns that some set uses are checked.
  unused <- list(a = c("rs1", "rs3"))
  expect_error(quiet(d$trait, with_na, unused), NA)
})

test_that("PLINK files read by bigsnpr are analysed from their backing files", {
  skip_if_not_installed("bigsnpr")
  # bigsnpr ships these PLINK files (each with its .bim and .fam) for its own examples: one
  # with a case-control status and complete calls in the columns used here, one with missing
  # calls (code 3 in the backing file) and no status of its own.
  set.seed(11)
  for (file in c("example.bed", "example-missing.bed")) {
    bed <- system.file("extdata", file, package = "bigsnpr")
    expect_true(file.exists(bed), label = file)
    obj <- bigsnpr::snp_attach(bigsnpr::snp_readBed(bed, backingfile = tempfile()))
    used <- 1:40
    dense <- obj$genotypes[, used]
    colnames(dense) <- obj$map$marker.ID[used]
    y <- if (file == "example.bed") obj$fam$affection - 1 else rbinom(nrow(dense), 1, 0.4)
    # Named by sample, so that the samples are matched to the file's by name.
    y <- stats::setNames(y, obj$fam$sample.ID)
    sets <- split(obj$map$marker.ID[used], rep(1:8, each = 5))
    gaps <- which(colSums(is.na(dense)) > 0)
    expect_identical(length(gaps) > 0, file == "example-missing.bed", label = file)
    imputed <- dense + 0
    for (j in gaps) imputed[is.na(imputed[, j]), j] <- mean(imputed[, j], na.rm = TRUE)
    from_file <- quiet(y, obj, sets, model = "binomial", variance = "asymptotic",
                       impute = "mean")
    from_memory <- quiet(unname(y), imputed, sets, model = "binomial",
                         variance = "asymptotic")
    expect_equal(as.data.frame(from_file), as.data.frame(from_memory), tolerance = 1e-12,
                 label = file)
    if (length(gaps) > 0) {
      expect_error(quiet(y, obj, sets, model = "binomial", variance = "asymptotic"),
                   sprintf("`markers` has missing values in %d columns", length(gaps)),
                   fixed = TRUE)
    }
  }
})

test_that("damaged or unreadable markers are refused before anything is read", {
  d <- marker_fixture()
  # R refuses to make such an object, but a damaged file can carry one: patch the serialized
  # dim of a 3 x 2 matrix.
  text <- rawToChar(serialize(matrix(as.double(1:6), 3, 2), NULL, ascii = TRUE))
  patched <- sub("\n13\n2\n3\n2\n", "\n13\n2\n3\n200000\n", text)
  expect_false(identical(patched, text))
  damaged <- unserialize(charToRaw(patched))
  expect_error(quiet(rnorm(3), damaged, list(1:2)), fixed = TRUE,
               "`markers` is damaged: its dim (3 x 200000) needs 600,000 values but it holds 6")
  native <- function(G) {
    Quorvin:::quorvin_observe(rnorm(3), rep(1, 3), G, matrix(0, 0, 0), list(1L), "gaussian",
                              "empirical", 1e-8, FALSE, 1L)
  }
  expect_error(native(damaged), "dim(markers) is 3 x 200000 but markers holds 6 values",
               fixed = TRUE)
  expect_error(
    .Call("quorvinRcpp", rnorm(3), rep(1, 3), damaged, matrix(0, 0, 0), list(1L), FALSE,
          "gaussian", "empirical", "none", FALSE, 1e-8, PACKAGE = "Quorvin"),
    "dim(markers) is 3 x 200000 but markers holds 6 values", fixed = TRUE
  )
  missing_file <- list(path = tempfile(), nrow = 3, ncol = 1, type = "double", code256 = NULL)
  expect_error(native(missing_file), "cannot open the backing file")
  short <- tempfile()
  writeBin(as.double(1:2), short)
  expect_error(native(list(path = short, nrow = 3, ncol = 1, type = "double", code256 = NULL)),
               "holds 16 bytes, but 3 x 1 values need 24")
})

test_that("ind.row and ind.col read a subset of a file in place, as its copy would give", {
  skip_if_not_installed("bigstatsr")
  skip_if_not_installed("survival")
  d <- marker_fixture(n = 90, p = 9)
  d$G[c(4, 30), 6] <- NA
  X <- bigstatsr::FBM(d$n, d$p, type = "integer", init = 0)
  X[] <- d$G
  snp <- structure(list(genotypes = X, map = data.frame(marker.ID = colnames(d$G))),
                   class = "bigSNP")
  # Rows out of order and columns repeated, as bigstatsr allows.
  ind_row <- c(sample(80), 85)
  ind_col <- c(9, 2:7, 2)
  sub <- d
  for (name in c("time", "status", "case", "trait")) sub[[name]] <- d[[name]][ind_row]
  sub$n <- length(ind_row)
  sub$sets <- list(a = c("rs2", "rs3", "rs9"), b = c("rs3", "rs5"), c = "rs7", d = 4:7)
  copied <- bigstatsr::big_copy(X, ind.row = ind_row, ind.col = ind_col)
  copy_snp <- structure(list(genotypes = copied,
                             map = data.frame(marker.ID = colnames(d$G)[ind_col])),
                        class = "bigSNP")
  subset_of <- function(markers) {
    # Sets name the repeated "rs2" twice: one warning, in both runs.
    suppressWarnings(tables_for(sub, markers, outcome_na = TRUE, impute = "mean"))
  }
  expected <- subset_of(copy_snp)
  expect_identical(subset_of(d$G[ind_row, ind_col]), expected)
  # The same calls as tables_for() makes, with the whole file and its subset given in place.
  in_place <- local({
    quiet <- function(outcome, G, sets, ...) {
      suppressMessages(quorvin(outcome, snp, sets, ..., ind.row = ind_row, ind.col = ind_col,
                               progress = FALSE), classes = "quorvin_calibration")
    }
    environment(tables_for) <- environment()
    suppressWarnings(tables_for(sub, NULL, outcome_na = TRUE, impute = "mean"))
  })
  expect_identical(in_place, expected)
  # Rows only and columns only, on the FBM itself (sets by number).
  trait <- d$trait
  rows_only <- quiet(trait[ind_row], X, list(1:3, 5:9), ind.row = ind_row, impute = "mean")
  expect_identical(as.data.frame(rows_only),
                   as.data.frame(quiet(trait[ind_row], d$G[ind_row, ] + 0, list(1:3, 5:9),
                                       impute = "mean")))
  cols_only <- quiet(trait, X, list(1:2, 3), ind.col = c(8, 1, 6), impute = "mean")
  expect_identical(as.data.frame(cols_only),
                   as.data.frame(quiet(trait, d$G[, c(8, 1, 6)] + 0, list(1:2, 3),
                                       impute = "mean")))
})

test_that("ind.row and ind.col are checked and are for file-backed markers only", {
  d <- marker_fixture(n = 20, p = 4)
  fbm <- layout_fbm(d$G, "double")
  cases <- list(
    list(args = list(ind.row = c(1, 25)),
         error = "`ind.row` must hold row numbers from 1 to 20 \\(the rows of `markers`\\); it holds 25"),
    list(args = list(ind.col = 0), error = "`ind.col` must hold column numbers from 1 to 4"),
    list(args = list(ind.row = c(1, NA)), error = "`ind.row` must be a vector of row numbers"),
    list(args = list(ind.col = "rs1"), error = "`ind.col` must be a vector of column numbers"),
    list(args = list(ind.row = 1:10),
         error = "`markers` has 10 rows in `ind.row` but `outcome` has 20")
  )
  for (case in cases) {
    expect_error(do.call(quiet, c(list(d$trait, fbm, list(1:2)), case$args)), case$error)
  }
  expect_error(quiet(d$trait, d$G, list(1:2), ind.col = 1:2),
               "`ind.row` and `ind.col` are for file-backed markers")
})
