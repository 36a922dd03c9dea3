# Runs N more random argument lists (beyond those of the test suite) through the native
# routines of the installed package, in child R processes, and lists every call that crashed,
# hung or misbehaved. The exit status is non-zero when any did.
#
# Usage: Rscript tools/fuzz.R N [--seed=S] [--routine=NAME] [--here] [--torture]
#   N          number of calls, spread evenly over the routines
#   --seed=S   first case seed (default 1000000; the test suite uses 1..500)
#   --routine  only this routine (quorvinRcpp, quorvinObserve, quorvinReplicates or quorvin)
#   --here     run the calls in this process (for valgrind, which sees this process only)
#   --torture  run each call under gctorture(TRUE) (slow: use a small N)

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0L) default else sub("^[^=]*=", "", hit[length(hit)])
}
count <- suppressWarnings(as.integer(args[!startsWith(args, "--")][1]))
if (is.na(count) || count < 1L) {
  stop("usage: Rscript tools/fuzz.R N [--seed=S] [--routine=NAME] [--here] [--torture]")
}
first <- as.integer(option("seed", "1000000"))
here <- "--here" %in% args
torture <- "--torture" %in% args

# The package root: above this script under Rscript; the working directory under R -f (as
# with valgrind), which does not pass the script's name on.
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
root <- if (length(file_arg) == 1L) file.path(dirname(sub("^--file=", "", file_arg)), "..") else "."
setwd(normalizePath(root))
if (!dir.exists(file.path("tests", "testthat"))) stop("run tools/fuzz.R from the package root")
suppressPackageStartupMessages(library(Quorvin))
helpers <- normalizePath(file.path("tests", "testthat", c("helper-reference.R", "helper-fuzz.R")))
for (h in helpers) sys.source(h, envir = globalenv())

routines <- option("routine", "")
routines <- if (nzchar(routines)) routines else names(fuzz_routines())
started <- Sys.time()
results <- list()
for (r in seq_along(routines)) {
  share <- count %/% length(routines) + (r <= count %% length(routines))
  seeds <- first + seq_len(share) - 1L
  cases <- lapply(seeds, fuzz_random_case, routine = routines[r])
  out <- fuzz_run(cases, chunk = 500L, jobs = 2L, torture = torture, here = here,
                  helpers = helpers)
  errors <- sum(vapply(out, function(x) !is.null(x$error), NA))
  well_formed <- sum(vapply(cases, `[[`, NA, "well_formed"))
  cat(sprintf("%-18s %6d calls: %6d errors, %6d results (%d well-formed, checked against R)\n",
              routines[r], length(out), errors, length(out) - errors, well_formed))
  results <- c(results, out)
}
failures <- fuzz_failures(results)
cat(sprintf("%d calls in %.0f s, %d misbehaved\n", length(results),
            as.double(difftime(Sys.time(), started, units = "secs")), length(failures)))
if (length(failures) > 0L) {
  writeLines(failures)
  quit(save = "no", status = 1L)
}
