#!/usr/bin/env bash
# Line coverage of the R and C++ code by the whole test suite (covr with gcc's gcov), written
# to build/coverage/: summary.txt (per file and in all), unreached.txt (the unreached runs of
# src/ lines with their text), tests.txt, coverage.rds and index.html. Installs covr when it
# is missing (into the user library; libcurl's headers for its curl dependency with apt-get
# when they are missing and this runs as root). tools/build.sh empties build/.
#
# Usage: bash tools/coverage.sh        (QUORVIN_COVERAGE_OPT=-O0 for covr's own flags)
set -euo pipefail
cd "$(dirname "$0")/.."
has_covr='quit(status = !requireNamespace("covr", quietly = TRUE))'
if ! Rscript -e "$has_covr" 2>/dev/null; then
  # covr needs the curl package, which compiles against libcurl's headers.
  if ! [ -f /usr/include/x86_64-linux-gnu/curl/curl.h ] && ! [ -f /usr/include/curl/curl.h ] &&
    command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        --no-install-recommends libcurl4-openssl-dev; } >/dev/null 2>&1 || true
  fi
  Rscript tools/install-deps.R covr
fi
Rscript tools/install-deps.R bigstatsr bigsnpr
mkdir -p build/coverage
out=$PWD/build/coverage
# covr compiles in the source tree it is given: a copy keeps src/ free of objects and gcov files.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar --exclude=.git --exclude=build --exclude='*.o' --exclude='*.so' --exclude=Quorvin.Rcheck \
  -cf - . | tar -C "$work" -xf -
cd "$work"
MAKEFLAGS=${MAKEFLAGS:--j2} Rscript tools/coverage.R "$out"
