# Line coverage of R/ and src/ by the whole test suite, through covr: the package is built with
# gcc's --coverage into a temporary library, the suite runs against it (failures are reported
# but the coverage is still written) and the counts go to the directory given:
#   summary.txt    lines reached per file, and in all for R/ and src/
#   unreached.txt  every run of unreached lines of src/, with its source text
#   tests.txt      the test run under coverage (failures there do not stop the report)
#   coverage.rds   the covr object (covr::report(readRDS(...)) or covr::zero_coverage(...))
#   index.html     the browsable report, where the DT package is installed
# Started by tools/coverage.sh, which installs covr when it is missing.
#
# Usage: Rscript tools/coverage.R OUTDIR
out <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(out)) stop("usage: Rscript tools/coverage.R OUTDIR")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
out <- normalizePath(out)
root <- normalizePath(".")

# covr's own flags use -O0, under which Eigen's templates make the suite many times slower;
# -Og keeps the line table faithful at a fraction of that cost.
level <- Sys.getenv("QUORVIN_COVERAGE_OPT", "-Og")
flags <- c("CFLAGS", "CXXFLAGS", "CXX1XFLAGS", "CXX11FLAGS", "CXX14FLAGS", "CXX17FLAGS",
           "CXX20FLAGS", "FFLAGS", "FCFLAGS")
options(covr.flags = c(stats::setNames(rep(paste(level, "--coverage"), length(flags)), flags),
                       FLIBS = "-lgcov", LDFLAGS = "--coverage"))

# Every R process that loads the instrumented package leaves a trace file when it ends; the
# robustness tests kill child processes on purpose, whose files can be cut short. Those are left
# out (with a message) instead of failing the whole run.
covr_ns <- asNamespace("covr")
merge_whole <- function(files) {
  traces <- lapply(files, function(f) {
    tryCatch(as.list(suppressWarnings(readRDS(f))), error = function(e) NULL)
  })
  cut_short <- vapply(traces, is.null, logical(1))
  if (any(cut_short)) {
    message(sum(cut_short), " of ", length(files), " trace files (of killed child processes) ",
            "could not be read and are left out")
  }
  covr_ns$merge_coverage(traces[!cut_short])
}
unlockBinding("merge_coverage.character", covr_ns)
assign("merge_coverage.character", merge_whole, envir = covr_ns)
registerS3method("merge_coverage", "character", merge_whole, envir = covr_ns)

tests <- file.path(root, "tests", "testthat")
log <- file.path(out, "tests.txt")
code <- sprintf(paste(
  'Sys.setenv(NOT_CRAN = "true")',
  'reporter <- testthat::SummaryReporter$new(file = %s)',
  'results <- as.data.frame(testthat::test_dir(%s, package = "Quorvin",',
  '  load_package = "installed", stop_on_failure = FALSE, reporter = reporter))',
  'cat(sprintf("testthat under coverage: %%d failed, %%d skipped\\n",',
  '  sum(results$failed) + sum(results$error), sum(results$skipped)), file = %s, append = TRUE)',
  sep = "\n"), deparse(log), deparse(tests), deparse(log))
started <- Sys.time()
cov <- covr::package_coverage(root, type = "none", code = code, quiet = FALSE)
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
saveRDS(cov, file.path(out, "coverage.rds"))

lines <- covr::tally_coverage(cov, by = "line")
lines <- lines[order(lines$filename, lines$line), ]
per_file <- do.call(rbind, lapply(split(lines, lines$filename), function(d) {
  data.frame(file = d$filename[1], lines = nrow(d), reached = sum(d$value > 0))
}))
per_file$percent <- round(100 * per_file$reached / per_file$lines, 1)
total <- function(prefix) {
  d <- per_file[startsWith(per_file$file, prefix), ]
  sprintf("%-5s %5d of %5d lines reached (%.1f%%)", prefix, sum(d$reached), sum(d$lines),
          100 * sum(d$reached) / sum(d$lines))
}
summary_lines <- c(
  sprintf("Quorvin line coverage by tests/testthat (covr %s, %s), %s, %.1f minutes",
          utils::packageVersion("covr"), level, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          minutes),
  total("R/"), total("src/"), "",
  utils::capture.output(print(per_file, row.names = FALSE))
)
writeLines(summary_lines, file.path(out, "summary.txt"))

# Runs of consecutive unreached lines in src/ (a line with no count of its own, such as a
# blank line or a brace, does not break a run), with their text.
native <- lines[startsWith(lines$filename, "src/"), ]
unreached <- character()
for (file in unique(native$filename)) {
  d <- native[native$filename == file, ]
  text <- readLines(file.path(root, file), warn = FALSE)
  zero <- d$line[d$value == 0]
  if (length(zero) == 0L) next
  counted <- d$line
  # a new run starts where a reached line lies between two unreached ones
  run <- cumsum(c(TRUE, vapply(seq_along(zero)[-1], function(i) {
    any(counted > zero[i - 1] & counted < zero[i])
  }, logical(1))))
  for (r in split(zero, run)) {
    from <- min(r)
    to <- max(r)
    unreached <- c(unreached, sprintf("%s:%d-%d", file, from, to),
                   paste0("    ", text[from:to]), "")
  }
}
writeLines(unreached, file.path(out, "unreached.txt"))

if (requireNamespace("DT", quietly = TRUE) && requireNamespace("htmltools", quietly = TRUE)) {
  covr::report(cov, file = file.path(out, "index.html"), browse = FALSE)
}
writeLines(c(summary_lines[1:3], utils::tail(readLines(log), 1)))
cat("Written to", out, "\n")
