#!/usr/bin/env bash
# Installs what is missing, builds the package tarball and installs it into build/lib.
# The vignette is built into the tarball when pandoc is there (it is installed with apt-get
# when missing and this runs as root on a Debian-like machine); without pandoc the tarball is
# built without it, with a note, and R CMD check of that tarball warns that the vignette's
# output is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R
if ! command -v pandoc >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 &&
  [ "$(id -u)" = 0 ]; then
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq pandoc; } \
    >/dev/null 2>&1 || true
fi
# The Bioconductor classes that quorvin() takes (GSEABase, SummarizedExperiment) are not on
# CRAN; Debian packages them, so on a Debian-like machine run as root they are installed with
# apt-get when missing, and their tests run on the real classes.
have_bioc='quit(status = !all(nzchar(vapply(c("GSEABase", "SummarizedExperiment"), function(p) system.file(package = p), ""))))'
if ! Rscript -e "$have_bioc" && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      r-bioc-gseabase r-bioc-summarizedexperiment; } >/dev/null 2>&1 ||
    echo "note: GSEABase and SummarizedExperiment could not be installed with apt-get" >&2
fi
vignettes=--no-build-vignettes
have_knitr='quit(status = !all(sapply(c("knitr", "rmarkdown"), requireNamespace, quietly = TRUE)))'
if command -v pandoc >/dev/null 2>&1 && Rscript -e "$have_knitr"; then
  vignettes=
else
  echo "note: pandoc, knitr or rmarkdown is missing; building without the vignette" \
    "(R CMD check of the tarball will warn about it)" >&2
fi
rm -rf build && mkdir -p build/lib
R CMD build $vignettes --no-manual . >build/build.log 2>&1 || { cat build/build.log; exit 1; }
tarball=$(ls Quorvin_*.tar.gz | tail -n 1)
mv "$tarball" build/
MAKEFLAGS=${MAKEFLAGS:--j2} R CMD INSTALL --library=build/lib "build/$tarball" \
  >build/install.log 2>&1 || { cat build/install.log; exit 1; }
