#!/usr/bin/env bash
# Knits README.Rmd against the package installed in build/lib (tools/build.sh puts it there)
# in a temporary directory, and fails when the committed README.md differs from the fresh knit,
# printing the difference. With --write it builds the package first and puts the fresh
# README.md and its figures (man/figures/README-*) in place instead: the one command that
# brings the README up to date after a change of numbers.
#
# Usage: bash tools/check-readme.sh [--write]
set -euo pipefail
cd "$(dirname "$0")/.."
write=false
case "${1:-}" in
  "") ;;
  --write) write=true ;;
  *) echo "usage: bash tools/check-readme.sh [--write]" >&2; exit 2 ;;
esac
if $write; then
  bash tools/build.sh
fi
if [ ! -d build/lib/Quorvin ]; then
  echo "check-readme: build/lib holds no Quorvin; run bash tools/build.sh first" >&2
  exit 1
fi
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp README.Rmd "$work/"
# The same numbers on every machine: one thread for the BLAS and OpenMP, a fixed locale and
# time zone, and the package just built ahead of the user library.
(
  cd "$work"
  export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 LC_ALL=C.UTF-8 TZ=UTC
  R_LIBS="$root/build/lib${R_LIBS:+:$R_LIBS}" Rscript -e '
    rmarkdown::render("README.Rmd", quiet = TRUE)
  ' >knit.log 2>&1 || { cat knit.log; echo "check-readme: knitting README.Rmd failed" >&2; exit 1; }
)
if $write; then
  cp "$work/README.md" README.md
  rm -f man/figures/README-*
  if [ -d "$work/man/figures" ]; then
    cp "$work"/man/figures/README-* man/figures/
  fi
  echo "check-readme: README.md and man/figures/README-* written from a fresh knit"
  exit 0
fi
if ! diff -u README.md "$work/README.md"; then
  echo "check-readme: README.md differs from a fresh knit of README.Rmd (above: - committed," \
    "+ knitted); run bash tools/check-readme.sh --write and commit the result" >&2
  exit 1
fi
echo "check-readme: README.md is a fresh knit of README.Rmd"
