# Installs the R packages that building (the vignette too), testing and the example need, when
# they are missing. The vignette needs pandoc as well, which tools/build.sh installs.
# Packages come from the repositories that R on this machine is already set up with
# (getOption("repos")) and go into the user library, which is created when absent.
#
# Usage: Rscript tools/install-deps.R [extra packages...]

needed <- c("Rcpp", "RcppEigen", "testthat", "survival", "future", "future.apply", "progressr",
            "callr")
# Without these the tests of their input classes are skipped and the vignette is not built, so
# a failure to install them is reported but does not stop the build.
# brew renders the shipped batch template in its test.
# tibble is only suggested (tidy() and glance() return tibbles where it is installed), but
# R CMD check of the tarball wants every suggested package.
optional <- c("bit64", "brew", "generics", "Matrix", "knitr", "rmarkdown", "tibble")
needed <- unique(c(needed, commandArgs(trailingOnly = TRUE)))
needed_only <- needed
needed <- unique(c(needed, optional))

# Versions older than these do not do, and count as missing: src/solve_setsolve.cpp builds on Eigen
# 3.4's internals, which RcppEigen ships from 0.3.4 on, and a task whose worker died is rerun
# only where future relaunches dead workers (from 1.40.0 on). Debian's r-cran-* packages of
# bookworm are older than both. The new copy goes into the user library, ahead of the site
# library, with the packages it depends on (a site library's copies of those may be too old for
# it as well).
minimum <- c(RcppEigen = "0.3.4.0.0", future = "1.40.0")
found <- installed.packages()
first <- found[!duplicated(found[, "Package"]), , drop = FALSE]
too_old <- names(minimum)[vapply(names(minimum), function(p) {
  p %in% needed && p %in% first[, "Package"] &&
    package_version(first[first[, "Package"] == p, "Version"]) < package_version(minimum[[p]])
}, logical(1))]
installed <- setdiff(rownames(found), too_old)
missing <- setdiff(needed, installed)
if (length(missing) == 0L) {
  quit(save = "no", status = 0L)
}

repos <- getOption("repos")
usable <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
if (length(usable) == 0L) {
  message(
    "Cannot install the missing packages (", paste(missing, collapse = ", "), "): ",
    "no package repository is set in R. Set one with options(repos = ...) in your ",
    "~/.Rprofile or the site profile, or install the packages by hand."
  )
  quit(save = "no", status = if (length(intersect(missing, needed_only)) > 0L) 1L else 0L)
}
if (length(too_old) > 0L) {
  message("Too old here: ", paste(sprintf("%s %s (%s or later needed)", too_old,
                                          first[match(too_old, first[, "Package"]), "Version"],
                                          minimum[too_old]), collapse = ", "))
  shipped <- rownames(found)[found[, "Priority"] %in% c("base", "recommended")]
  below <- tools::package_dependencies(too_old, db = utils::available.packages(repos = usable),
                                       recursive = TRUE)
  missing <- union(missing, setdiff(unlist(below), shipped))
}

lib <- Sys.getenv("R_LIBS_USER")
if (!nzchar(lib)) {
  lib <- file.path(path.expand("~"), "R", "library")
}
lib <- path.expand(strsplit(lib, .Platform$path.sep, fixed = TRUE)[[1]][1])
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
.libPaths(c(lib, .libPaths()))

message("Installing into ", lib, ": ", paste(missing, collapse = ", "))
# nproc counts the processors this process may use (a CI container's share), which
# detectCores() does not.
cores <- suppressWarnings(as.integer(tryCatch(system2("nproc", stdout = TRUE, stderr = FALSE),
                                              error = function(e) NA)[1]))
if (is.na(cores)) cores <- parallel::detectCores(logical = FALSE)
ncpus <- max(1L, min(4L, cores, na.rm = TRUE))
started <- Sys.time()
install.packages(missing, lib = lib, repos = usable, Ncpus = ncpus, quiet = TRUE)

message(sprintf("Installed in %.1f minutes with %d parallel jobs",
                as.numeric(difftime(Sys.time(), started, units = "mins")), ncpus))
still <- setdiff(missing, rownames(installed.packages(lib.loc = .libPaths())))
if (length(still) > 0L) {
  message("These packages could not be installed: ", paste(still, collapse = ", "))
  quit(save = "no", status = if (length(intersect(still, needed_only)) > 0L) 1L else 0L)
}
