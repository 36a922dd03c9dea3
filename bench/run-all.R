# Runs every benchmark scenario and prints one table of all contenders, then the targets.
#
#   Rscript bench/run-all.R
#
# It builds the working tree twice into a temporary library, with the package's default
# (portable) flags and with QUORVIN_NATIVE=1 (-march=native), loads both into this R process and
# runs every contender on the same data here. Environment variables:
#   QUORVIN_BENCH_SCALE      shrinks every scenario (e.g. 0.1 for a quick run); default 1
#   QUORVIN_BENCH_SCENARIOS  which scenarios to run, e.g. "A,C"; default "A,B,C,D,E,F,G,H"
#   QUORVIN_BENCH_BASE       a git revision (e.g. HEAD~1) built beside the working tree, whose
#                            routines run as the "previous commit" contender of A, B and F-H
#   QUORVIN_BENCH_THREADS    threads of the multi-threaded contenders; default 4
#   QUORVIN_BENCH_LIB        use the Quorvin installed in this library instead of building
#   QUORVIN_BENCH_NATIVE     "0" skips the native build
#   QUORVIN_BENCH_NATIVE_LIB use the native build installed in this library instead
#   QUORVIN_BENCH_OUT        also write the report (markdown) to this file
# Single-threaded contenders run with OMP_NUM_THREADS=1; R's BLAS is used as installed.

Sys.setenv(OMP_NUM_THREADS = "1")

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- normalizePath(dirname(if (is.na(script)) "bench/run-all.R" else script))
root <- dirname(bench_dir)
for (file in c("common.R", "contenders.R", "scenarios.R")) source(file.path(bench_dir, file))

for (pkg in c("bench", "Rcpp", "RcppEigen", "survival")) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop("the benchmarks need the package ", pkg)
}

threads <- as.integer(Sys.getenv("QUORVIN_BENCH_THREADS", "4"))
load_before <- paste(system2("uptime", stdout = TRUE), collapse = " ")
wanted <- toupper(strsplit(Sys.getenv("QUORVIN_BENCH_SCENARIOS", "A,B,C,D,E,F,G,H"), "[, ]+")[[1]])
work <- tempfile("quorvin-bench-")
dir.create(work)

# A copy of the working tree (sources only), installed into its own library.
build_copy <- function(label, native) {
  tree <- file.path(work, label)
  lib <- file.path(work, paste0("lib-", label))
  dir.create(tree)
  dir.create(lib)
  status <- system(sprintf(
    "tar -C %s --exclude=.git --exclude=build --exclude='*.o' --exclude='*.so' --exclude=Quorvin.Rcheck -cf - . | tar -C %s -xf -",
    shQuote(root), shQuote(tree)
  ))
  if (status != 0) stop("could not copy ", root)
  log <- file.path(work, paste0(label, ".log"))
  env <- if (native) "QUORVIN_NATIVE=1" else "QUORVIN_NATIVE="
  status <- system(sprintf("%s MAKEFLAGS=-j4 %s CMD INSTALL --no-test-load --library=%s %s >%s 2>&1",
                           env, shQuote(file.path(R.home("bin"), "R")), shQuote(lib),
                           shQuote(tree), shQuote(log)))
  if (status != 0) {
    writeLines(readLines(log))
    stop("the ", label, " build failed")
  }
  list(tree = tree, lib = lib)
}

# The sources of a git revision, installed into their own library with the default flags.
build_revision <- function(revision) {
  tree <- file.path(work, "base")
  lib <- file.path(work, "lib-base")
  dir.create(tree)
  dir.create(lib)
  status <- system(sprintf("git -C %s archive %s | tar -C %s -xf -", shQuote(root),
                           shQuote(revision), shQuote(tree)))
  if (status != 0) stop("could not extract revision ", revision)
  log <- file.path(work, "base.log")
  status <- system(sprintf("QUORVIN_NATIVE= MAKEFLAGS=-j4 %s CMD INSTALL --no-test-load --library=%s %s >%s 2>&1",
                           shQuote(file.path(R.home("bin"), "R")), shQuote(lib), shQuote(tree),
                           shQuote(log)))
  if (status != 0) {
    writeLines(readLines(log))
    stop("the build of ", revision, " failed")
  }
  label <- system2("git", c("-C", shQuote(root), "rev-parse", "--short", revision), stdout = TRUE)
  list(tree = tree, lib = lib, label = label)
}

# The commit of the sources as they are copied, before any later edit.
commit <- tryCatch({
  head <- system2("git", c("-C", shQuote(root), "rev-parse", "--short", "HEAD"), stdout = TRUE,
                  stderr = FALSE)
  dirty <- system2("git", c("-C", shQuote(root), "status", "--porcelain", "--untracked-files=no"),
                   stdout = TRUE, stderr = FALSE)
  paste0(head, if (length(dirty) > 0) " with uncommitted changes" else "")
}, error = function(e) "unknown", warning = function(w) "unknown")

lib_given <- Sys.getenv("QUORVIN_BENCH_LIB")
if (nzchar(lib_given)) {
  portable <- list(tree = root, lib = normalizePath(lib_given))
} else {
  message("building the default (portable) build ...")
  portable <- build_copy("portable", native = FALSE)
}
library(Quorvin, lib.loc = portable$lib)
ctx <- list(q = quorvin_calls("Quorvin"), native = NULL, threads = threads,
            kernels = compile_kernels(portable$tree, bench_dir, work = work), native_kernels = NULL)
native_given <- Sys.getenv("QUORVIN_BENCH_NATIVE_LIB")
if (Sys.getenv("QUORVIN_BENCH_NATIVE", "1") != "0") {
  if (nzchar(native_given)) {
    native <- list(tree = root, lib = normalizePath(native_given))
  } else {
    message("building the native build ...")
    native <- build_copy("native", native = TRUE)
  }
  ctx$native <- load_second_build(native$lib, "QuorvinNative")
  ctx$native_kernels <- compile_kernels(native$tree, bench_dir, "-march=native", work = work)
}

base_revision <- Sys.getenv("QUORVIN_BENCH_BASE")
if (nzchar(base_revision)) {
  message("building revision ", base_revision, " ...")
  base <- build_revision(base_revision)
  ctx$base <- load_second_build(base$lib, "QuorvinBase")
  ctx$base_label <- base$label
}

# The first timing loads what bench::mark needs; later peaks should not see that.
invisible(measure("warm-up", "warm-up", function() sum(1:10)))

scenarios <- list(A = scenario_a, B = scenario_b, C = scenario_c, D = scenario_d, E = scenario_e,
                  F = scenario_f, G = scenario_g, H = scenario_h)
rows <- list()
targets <- list()
for (name in intersect(names(scenarios), wanted)) {
  message("scenario ", name, " ...")
  out <- scenarios[[name]](ctx)
  rows[[name]] <- out$rows
  targets[[name]] <- out$targets
}
rows <- do.call(rbind, rows)
targets <- do.call(rbind, targets)
saveRDS(list(rows = rows, targets = targets), file.path(work, "results.rds"))

cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
cxx <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"), stdout = TRUE)
cxxflags <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXXFLAGS"), stdout = TRUE)

load_after <- paste(system2("uptime", stdout = TRUE), collapse = " ")
report <- function(con) {
  writeLines(c(
    sprintf("Sources: %s (commit %s)", if (nzchar(lib_given)) lib_given else root, commit),
    sprintf("Machine: %d cores, %s; %s", parallel::detectCores(),
            if (length(cpu)) trimws(sub("^model name\\s*:", "", cpu[1])) else "unknown CPU",
            R.version.string),
    sprintf("BLAS: %s; LAPACK: %s", extSoftVersion()[["BLAS"]], La_library()),
    sprintf("Load before the run (uptime): %s", load_before),
    sprintf("Load after the run (uptime): %s", load_after),
    sprintf("Previous commit built beside it: %s",
            if (is.null(ctx$base)) "none (set QUORVIN_BENCH_BASE)" else ctx$base_label),
    sprintf("Compiler: %s %s (package adds %s)", cxx, cxxflags, package_cppflags(portable$tree)),
    sprintf("Scale %g, %s; peak = process VmHWM (reset before each contender: %s)",
            bench_scale(), format(Sys.time(), "%Y-%m-%d %H:%M"),
            if (all(rows$peak_reset, na.rm = TRUE)) "yes" else "NO, peaks are cumulative"),
    "",
    "* = reference of its scenario (ratio = time / reference time); extra = peak above the",
    "resident size before the contender ran; agreement = largest relative difference of W",
    "from the reference.",
    ""
  ), con)
  print_markdown(results_table(rows), con)
  writeLines("", con)
  t <- targets
  t$measured <- sprintf("%.3g", t$measured)
  t$met <- ifelse(is.na(t$met), "-", ifelse(t$met, "met", "MISSED"))
  print_markdown(t, con)
}
report(stdout())
out <- Sys.getenv("QUORVIN_BENCH_OUT")
if (nzchar(out)) {
  con <- file(out, "w")
  report(con)
  close(con)
}
