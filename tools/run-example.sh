#!/usr/bin/env bash
# Installs what is missing, builds the package tarball, installs it into build/lib and runs the
# example analysis of tools/example.R. Its figure goes to the PNG path given (relative to the
# directory this is called from), or to quorvin-example.png there; the last line says where.
#
# Usage: bash tools/run-example.sh [figure.png]
set -euo pipefail
here=$PWD
figure=${1:-quorvin-example.png}
case "$figure" in
  /*) ;;
  *) figure="$here/$figure" ;;
esac
cd "$(dirname "$0")/.."
bash tools/build.sh
R_LIBS="$PWD/build/lib${R_LIBS:+:$R_LIBS}" Rscript tools/example.R "$figure"
