#!/usr/bin/env bash
# Installs what is missing, builds the package tarball, installs it into build/lib and runs the
# whole test suite against that installation.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
R_LIBS="$PWD/build/lib${R_LIBS:+:$R_LIBS}" Rscript tools/test.R
