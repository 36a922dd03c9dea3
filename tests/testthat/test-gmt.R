# read_gmt(): the GMT gene-set format as files in the wild write it.

write_gmt <- function(lines, eol = "\n") {
  path <- tempfile(fileext = ".gmt")
  writeBin(charToRaw(paste0(paste(lines, collapse = eol), eol)), path)
  path
}

test_that("read_gmt() reads names and genes and survives blank lines, trailing tabs, repeats", {
  lines <- c(
    "APOPTOSIS\thttp://example.org/apoptosis\tTP53\tBAX\tBCL2",
    "",
    "   ",
    "REPAIR\tDNA repair\tBRCA1\tBRCA2\tBRCA1\t\t",
    "EMPTY\tno genes",
    "NAME_ONLY"
  )
  for (eol in c("\n", "\r\n")) {
    sets <- read_gmt(write_gmt(lines, eol))
    expect_identical(names(sets), c("APOPTOSIS", "REPAIR", "EMPTY", "NAME_ONLY"))
    expect_identical(sets$APOPTOSIS, c("TP53", "BAX", "BCL2"))
    expect_identical(sets$REPAIR, c("BRCA1", "BRCA2"))
    expect_identical(sets$EMPTY, character(0))
    expect_identical(sets$NAME_ONLY, character(0))
    expect_identical(attr(sets, "description")[["REPAIR"]], "DNA repair")
  }
  path <- write_gmt(lines[1])
  gz <- paste0(path, ".gz")
  con <- gzfile(gz, "w")
  writeLines(lines[1], con)
  close(con)
  expect_identical(read_gmt(gz), read_gmt(path))
})

test_that("read_gmt() renames repeated set names with a warning and validates the path", {
  path <- write_gmt(c("A\td\tx", "B\td\ty", "A\td\tz"))
  expect_warning(sets <- read_gmt(path), "names 1 set more than once \\(\"A\"\\)")
  expect_identical(names(sets), c("A", "B", "A.1"))
  expect_identical(sets$A.1, "z")
  expect_error(read_gmt(file.path(tempdir(), "no-such-file.gmt")), "`path` .* does not exist")
  expect_error(read_gmt(tempdir()), "is a directory")
  expect_error(read_gmt(c("a", "b")), "`path` must be a single file name")
  expect_error(read_gmt(NA_character_), "`path` must be a single file name")
  expect_error(read_gmt(write_gmt(c("A\td\tx", "\tdescription\tg"))),
               "lines without a set name")
})

test_that("sets read from a GMT file are matched to marker names by quorvin()", {
  set.seed(2)
  G <- matrix(rbinom(40 * 5, 2, 0.4), 40, 5, dimnames = list(NULL, c("TP53", "BAX", "BRCA1",
                                                                    "BRCA2", "MYC")))
  y <- rnorm(40) + G[, 1]
  sets <- read_gmt(write_gmt(c("APOPTOSIS\td\tTP53\tBAX\tBCL2", "REPAIR\td\tBRCA1\tBRCA2",
                               "OTHER\td\tEGFR")))
  expect_warning(fit <- quorvin(y, G, sets, progress = FALSE), "not tested \\(NA\\): \"OTHER\"")
  by_number <- quorvin(y, G, list(APOPTOSIS = 1:2, REPAIR = 3:4), progress = FALSE)
  expect_identical(fit$size, c(2L, 2L, 0L))
  expect_equal(fit$W[1:2], by_number$W)
})

test_that("read_gmt() reads joined gzip members whole and names a file it cannot decompress", {
  gz <- function(lines) {
    path <- tempfile(fileext = ".gz")
    con <- gzfile(path, "w")
    writeLines(lines, con)
    close(con)
    readBin(path, "raw", file.size(path))
  }
  first <- c("A\td\tg1\tg2", "B\td\tg3")
  second <- c("C\td\tg4\tg5\tg6")
  joined <- tempfile(fileext = ".gmt.gz")
  # What `cat a.gz b.gz > joined.gz` makes; bgzip adds an empty member at the end.
  for (members in list(list(gz(first), gz(second)), list(gz(first), gz(second), gz(character(0))))) {
    writeBin(unlist(members), joined)
    expect_silent(sets <- read_gmt(joined))
    expect_identical(unclass(sets)[c("A", "B", "C")],
                     list(A = c("g1", "g2"), B = "g3", C = c("g4", "g5", "g6")))
  }
  # The last member cut short, and its check sum changed: both are reported.
  bytes <- c(gz(first), gz(second))
  writeBin(bytes[-length(bytes)], joined)
  expect_warning(read_gmt(joined), "is a gzip file that is cut short or damaged")
  changed <- bytes
  changed[length(changed) - 5L] <- xor(changed[length(changed) - 5L], as.raw(0xff))
  writeBin(changed, joined)
  expect_warning(read_gmt(joined), "is a gzip file that is cut short or damaged")
  # A gzip header followed by what no decoder reads: refused, naming the file.
  garbage <- tempfile(fileext = ".gmt.gz")
  writeBin(c(bytes[1:10], as.raw(rep(0xff, 40))), garbage)
  expect_error(read_gmt(garbage), paste0("`path` \"", garbage, "\" is a gzip file that is ",
                                         "damaged and cannot be decompressed"), fixed = TRUE)
})

test_that("read_gmt() refuses a named pipe and a device instead of waiting on them", {
  skip_on_os("windows")
  fifo <- tempfile()
  skip_if(system(paste("mkfifo", shQuote(fifo))) != 0, "mkfifo is not available")
  on.exit(unlink(fifo))
  expect_error(read_gmt(fifo), "is a named pipe, not a regular file")
  expect_error(read_gmt("/dev/null"), "is a device, not a regular file")
  # A link to a regular file is read.
  path <- write_gmt("A\td\tg1")
  link <- tempfile()
  skip_if_not(file.symlink(path, link))
  expect_identical(read_gmt(link), read_gmt(path))
})
