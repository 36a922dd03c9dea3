# Shared pieces of the benchmarks: sizes, data, timing with the process's peak memory, and the
# comparison of results between contenders.

bench_scale <- function() {
  scale <- as.numeric(Sys.getenv("QUORVIN_BENCH_SCALE", "1"))
  if (is.na(scale) || scale <= 0) {
    stop("QUORVIN_BENCH_SCALE must be a positive number, not \"",
         Sys.getenv("QUORVIN_BENCH_SCALE"), "\"", call. = FALSE)
  }
  scale
}

# A size of the full-scale scenario shrunk by the scale, never below `least`.
scaled <- function(full, least = 1) {
  as.integer(max(least, round(full * bench_scale())))
}

# ---------------------------------------------------------------------------------------------
# Data

# Allele counts 0/1/2 with minor-allele frequencies between 0.05 and 0.5, stored as doubles.
# Filled column by column, so that no second n x p copy is ever made (C at n = 1,000,000).
make_markers <- function(n, p) {
  G <- matrix(0, n, p)
  maf <- stats::runif(p, 0.05, 0.5)
  for (j in seq_len(p)) {
    G[, j] <- stats::rbinom(n, 2, maf[j])
  }
  G
}

# K sets of distinct columns, sizes drawn from `sizes`.
make_sets <- function(K, p, sizes) {
  sizes <- pmin(sizes, p)
  m <- if (length(sizes) == 1) rep(sizes, K) else sample(sizes, K, replace = TRUE)
  lapply(m, function(size) sort(sample.int(p, size)))
}

no_covariates <- function() matrix(0, 0, 0)

# Times rounded to a grid, so that tied event times occur as in real follow-up data.
make_survival <- function(n) {
  list(time = round(stats::rexp(n, 0.1), 1) + 0.1, status = stats::rbinom(n, 1, 0.7) * 1.0)
}

# ---------------------------------------------------------------------------------------------
# Memory: the process's resident high-water mark (VmHWM), which sees native allocations as well
# as R's. Writing 5 to /proc/self/clear_refs resets it to the current resident size (Linux).

proc_status_kb <- function(field) {
  lines <- tryCatch(readLines("/proc/self/status"), error = function(e) character())
  line <- grep(paste0("^", field, ":"), lines, value = TRUE)
  if (length(line) == 0) {
    return(NA_real_)
  }
  as.numeric(gsub("[^0-9]", "", line))
}

reset_peak <- function() {
  ok <- tryCatch({
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  ok && !is.na(proc_status_kb("VmHWM"))
}

# ---------------------------------------------------------------------------------------------
# Timing

# Runs `fun` (no arguments) under bench::mark: at least once, repeated while the total stays
# under `min_time` seconds and up to `max_iterations` times. The peak memory is the process
# high-water mark over those runs; `extra` is how far it rose above the resident size before.
measure <- function(scenario, contender, fun, reference = FALSE, max_iterations = 5,
                    min_time = 2, note = "") {
  result <- NULL
  run <- function() result <<- fun()
  invisible(gc(full = TRUE))
  peak_reset <- reset_peak()
  before <- proc_status_kb("VmRSS")
  timing <- bench::mark(run(), iterations = NULL, min_iterations = 1,
                        max_iterations = max_iterations, min_time = min_time,
                        check = FALSE, memory = FALSE, filter_gc = FALSE, time_unit = "s")
  peak <- proc_status_kb("VmHWM")
  row <- data.frame(
    scenario = scenario, contender = contender, reference = reference,
    seconds = as.numeric(timing$median), runs = timing$n_itr,
    peak_mb = peak / 1024, extra_mb = (peak - before) / 1024,
    peak_reset = peak_reset, agreement = NA_character_, note = note,
    stringsAsFactors = FALSE
  )
  list(row = row, result = result)
}

# Largest relative difference of two numeric results, with a floor so that statistics near
# zero do not inflate it.
relative_difference <- function(a, b) {
  a <- as.numeric(a)
  b <- as.numeric(b)
  if (length(a) != length(b)) {
    return(Inf)
  }
  floor <- 1e-8 * max(abs(b), 1e-300)
  max(abs(a - b) / pmax(abs(b), floor))
}

agreement_label <- function(a, b, ranks_a = NULL, ranks_b = NULL) {
  d <- relative_difference(a, b)
  label <- sprintf("%.1e", d)
  if (!is.null(ranks_a) && !is.null(ranks_b) && !identical(as.integer(ranks_a), as.integer(ranks_b))) {
    label <- paste(label, "(ranks differ)")
  }
  label
}

# Sets the agreement text of a measured row against the reference result.
with_agreement <- function(measured, text) {
  measured$row$agreement <- text
  measured
}

# ---------------------------------------------------------------------------------------------
# Reporting

format_seconds <- function(s) {
  ifelse(s >= 100, sprintf("%.0f s", s),
         ifelse(s >= 1, sprintf("%.2f s", s),
                ifelse(s >= 1e-3, sprintf("%.1f ms", 1e3 * s), sprintf("%.0f us", 1e6 * s))))
}

# Adds each row's ratio to the reference contender of its scenario (time / reference time).
add_ratios <- function(rows) {
  rows$ratio <- NA_real_
  for (scenario in unique(rows$scenario)) {
    here <- rows$scenario == scenario
    ref <- which(here & rows$reference)
    if (length(ref) == 1) {
      rows$ratio[here] <- rows$seconds[here] / rows$seconds[ref]
    }
  }
  rows
}

results_table <- function(rows) {
  rows <- add_ratios(rows)
  data.frame(
    scenario = rows$scenario,
    contender = paste0(rows$contender, ifelse(rows$reference, " *", "")),
    median = format_seconds(rows$seconds),
    runs = rows$runs,
    ratio = ifelse(is.na(rows$ratio), "", sprintf("%.2f", rows$ratio)),
    peak_mb = ifelse(is.na(rows$peak_mb), "", sprintf("%.0f", rows$peak_mb)),
    extra_mb = ifelse(is.na(rows$extra_mb), "", sprintf("%.0f", rows$extra_mb)),
    agreement = ifelse(is.na(rows$agreement), "", rows$agreement),
    stringsAsFactors = FALSE
  )
}

print_markdown <- function(df, con = stdout()) {
  widths <- pmax(nchar(names(df)), vapply(df, function(x) max(nchar(as.character(x)), 0L), 1L))
  fmt <- function(values) {
    cells <- mapply(function(v, w) formatC(v, width = -w), as.character(values), widths)
    paste0("| ", paste(cells, collapse = " | "), " |")
  }
  writeLines(fmt(names(df)), con)
  writeLines(paste0("|", paste(strrep("-", widths + 2), collapse = "|"), "|"), con)
  for (i in seq_len(nrow(df))) writeLines(fmt(unlist(df[i, ])), con)
}

# ---------------------------------------------------------------------------------------------
# Quorvin's native routines, called through the symbols of one loaded library: the installed
# package's (registered), or a second build of it loaded under another name.

quorvin_calls <- function(dll) {
  symbol <- function(name) getNativeSymbolInfo(name, PACKAGE = dll)
  rcpp <- symbol("quorvinRcpp")
  observe <- symbol("quorvinObserve")
  replicates <- symbol("quorvinReplicates")
  # quorvin()'s unit-free rank rule, in builds that have it.
  unit_free <- if (is.loaded("quorvinObserveUnitFree", PACKAGE = dll)) {
    symbol("quorvinObserveUnitFree")
  }
  # Builds with one routine per job (no quorvinAdjusted* twins) take the score model as one
  # list and the job's options (R/rcpp.R).
  if (!is.loaded("quorvinAdjustedObserve", PACKAGE = dll) &&
      is.loaded("quorvinReplicatePieces", PACKAGE = dll)) {
    plain <- function(model, y, status, X) {
      list(kind = "plain", model = model, outcome = y, status = status, covariates = X)
    }
    job <- function(unit_free) list(unit_free = unit_free, routes = FALSE)
    observe_job <- function(unit_free) {
      function(y, status, G, X, sets, model, variance, threads, tolerance = 1e-8) {
        .Call(observe, plain(model, y, status, X), G, sets, variance, tolerance, FALSE,
              as.integer(threads), job(unit_free))
      }
    }
    return(list(
      rcpp = function(y, status, G, X, sets, replicate, model, variance, resampling,
                      tolerance = 1e-8) {
        .Call(rcpp, y, status, G, X, sets, replicate, model, variance, resampling, FALSE,
              tolerance)
      },
      observe = observe_job(FALSE),
      observe_unit_free = observe_job(TRUE),
      replicates = function(y, status, G, X, sets, model, variance, resampling, B, threads,
                            tolerance = 1e-8) {
        .Call(replicates, plain(model, y, status, X), G, sets, variance, resampling, tolerance,
              as.integer(B), as.integer(threads), job(FALSE))
      }
    ))
  }
  list(
    rcpp = function(y, status, G, X, sets, replicate, model, variance, resampling,
                    tolerance = 1e-8) {
      .Call(rcpp, y, status, G, X, sets, replicate, model, variance, resampling, FALSE,
            tolerance)
    },
    observe = function(y, status, G, X, sets, model, variance, threads, tolerance = 1e-8) {
      .Call(observe, y, status, G, X, sets, model, variance, tolerance, FALSE,
            as.integer(threads))
    },
    observe_unit_free = if (!is.null(unit_free)) {
      function(y, status, G, X, sets, model, variance, threads, tolerance = 1e-8) {
        .Call(unit_free, y, status, G, X, sets, model, variance, tolerance, FALSE,
              as.integer(threads))
      }
    },
    replicates = function(y, status, G, X, sets, model, variance, resampling, B, threads,
                          tolerance = 1e-8) {
      .Call(replicates, y, status, G, X, sets, model, variance, resampling, tolerance,
            as.integer(B), as.integer(threads))
    }
  )
}

# A second build of the package (another library directory) loaded beside the installed one:
# its shared object is copied under another name, so that R keeps both, and its routines are
# found by symbol.
load_second_build <- function(lib, name) {
  so <- file.path(lib, "Quorvin", "libs", paste0("Quorvin", .Platform$dynlib.ext))
  if (!file.exists(so)) {
    stop("no Quorvin build in ", lib, call. = FALSE)
  }
  copy <- file.path(tempdir(), paste0(name, .Platform$dynlib.ext))
  file.copy(so, copy, overwrite = TRUE)
  dyn.load(copy)
  quorvin_calls(name)
}

# The package's preprocessor flags (src/Makevars, as configure wrote it).
package_cppflags <- function(tree) {
  makevars <- readLines(file.path(tree, "src", "Makevars"))
  line <- grep("^PKG_CPPFLAGS *=", makevars, value = TRUE)
  trimws(sub("^PKG_CPPFLAGS *=", "", line[1]))
}

# bench/kernels.cpp (in bench_dir) compiled against the sources of `tree` with the package's
# flags and `extra`, with OpenMP when asked; its functions in an environment.
compile_kernels <- function(tree, bench_dir, extra = "", openmp = FALSE, work = tempdir()) {
  env <- new.env()
  old <- Sys.getenv(c("PKG_CXXFLAGS", "PKG_LIBS"), unset = NA)
  on.exit(for (v in names(old)) {
    if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
  })
  Sys.setenv(PKG_CXXFLAGS = paste(package_cppflags(tree), extra, if (openmp) "-fopenmp",
                                  paste0("-I", shQuote(file.path(tree, "src")))))
  if (openmp) Sys.setenv(PKG_LIBS = "-fopenmp")
  cache <- tempfile("kernels-", tmpdir = work)
  Rcpp::sourceCpp(file.path(bench_dir, "kernels.cpp"), env = env, rebuild = TRUE,
                  cacheDir = cache, showOutput = FALSE)
  env
}
