#!/usr/bin/env bash
# Installs what is missing, builds the package tarball, installs it into build/lib and runs the
# whole test suite against that installation. The tests of file-backed markers need bigstatsr
# and bigsnpr, which are installed here too (the example and the build alone do not need them).
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R bigstatsr bigsnpr
bash tools/build.sh
R_LIBS="$PWD/build/lib${R_LIBS:+:$R_LIBS}" Rscript tools/test.R
