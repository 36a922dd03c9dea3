#!/usr/bin/env bash
# Installs what is missing, builds the package tarball and installs it into build/lib.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R
rm -rf build && mkdir -p build/lib
R CMD build --no-build-vignettes --no-manual . >build/build.log 2>&1 || { cat build/build.log; exit 1; }
tarball=$(ls Quorvin_*.tar.gz | tail -n 1)
mv "$tarball" build/
MAKEFLAGS=${MAKEFLAGS:--j2} R CMD INSTALL --library=build/lib "build/$tarball" >build/install.log 2>&1 ||
  { cat build/install.log; exit 1; }
