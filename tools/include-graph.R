# The include graph of src/: the deepest chain of the package's own headers from any source
# file, and how many objects a change of each header rebuilds (from g++ -MM, with R's, Rcpp's
# and RcppEigen's include paths).
#
#   Rscript tools/include-graph.R [header ...]   # default: model_risksets.h
args <- commandArgs(trailingOnly = TRUE)
headers <- if (length(args)) args else "model_risksets.h"
src <- if (dir.exists("src")) "src" else stop("run from the package root")
files <- list.files(src, pattern = "\\.(h|cpp)$")
includes <- lapply(setNames(files, files), function(f) {
  lines <- readLines(file.path(src, f))
  sub('^#include "([^"]+)".*$', "\\1", grep('^#include "', lines, value = TRUE))
})
depth <- new.env()
chain <- function(f) {
  if (!is.null(depth[[f]])) return(depth[[f]])
  below <- intersect(includes[[f]], files)
  best <- if (length(below)) {
    deepest <- lapply(below, chain)
    deepest[[which.max(lengths(deepest))]]
  } else character()
  depth[[f]] <- c(f, best)
  depth[[f]]
}
sources <- grep("\\.cpp$", files, value = TRUE)
chains <- lapply(sources, chain)
longest <- chains[[which.max(lengths(chains))]]
cat(sprintf("deepest include chain: %d files: %s\n", length(longest),
            paste(longest, collapse = " -> ")))
paths <- c(R.home("include"), system.file("include", package = "Rcpp"),
           system.file("include", package = "RcppEigen"))
flags <- paste(paste0("-I", shQuote(paths)), collapse = " ")
deps <- lapply(setNames(sources, sources), function(f) {
  out <- system(sprintf("g++ -std=gnu++17 -MM %s %s", flags, shQuote(file.path(src, f))),
                intern = TRUE)
  words <- strsplit(gsub("\\\\", " ", paste(out, collapse = " ")), "[[:space:]]+")[[1]]
  basename(words[grepl(paste0("^", src, "/"), words)])
})
for (h in headers) {
  hit <- names(deps)[vapply(deps, function(d) h %in% d, NA)]
  cat(sprintf("a change of %s rebuilds %d of %d objects: %s\n", h, length(hit), length(sources),
              paste(sub("\\.cpp$", ".o", hit), collapse = " ")))
}

# Every include that runs against the layers (a file including a header of a layer above its
# own), bottom up: base, input, solve, model, route, resample, the single-call oracle, bind.
layers <- c("base", "input", "solve", "model", "route", "resample", "oracle", "bind")
rank <- function(f) match(sub("_.*$", "", f), layers)
upward <- unlist(lapply(names(includes), function(f) {
  to <- intersect(includes[[f]], files)
  bad <- to[rank(to) > rank(f) & sub("\\..*$", "", to) != sub("\\..*$", "", f)]
  if (length(bad)) paste(f, "->", bad)
}))
cat(sprintf("includes against the layers (%s): %d\n", paste(layers, collapse = " < "),
            length(upward)))
if (length(upward)) cat(paste0("  ", upward, "\n"), sep = "")
