#!/usr/bin/env bash
# Installs what is missing, builds the package tarball, installs it into build/lib and runs the
# example analysis of tools/example.R (pass a PNG path to keep the figure).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
R_LIBS="$PWD/build/lib${R_LIBS:+:$R_LIBS}" Rscript tools/example.R "$@"
