#!/usr/bin/env bash
# R CMD check of the tarball in build/ (built by tools/build.sh first when there is none), with
# its vignette. Fails on any ERROR or WARNING and prints every problem the check found (NOTEs
# included); the whole log is build/Quorvin.Rcheck/00check.log.
# Options: --no-tests when tools/run-tests.sh has already run the suite on the same tarball.
# The PDF manual is checked only where pdflatex is installed.
#
# Usage: bash tools/check.sh [--no-tests]
set -euo pipefail
cd "$(dirname "$0")/.."
args=()
for arg in "$@"; do
  case "$arg" in
    --no-tests) args+=(--no-tests) ;;
    *) echo "tools/check.sh: unknown option '$arg' (only --no-tests)" >&2; exit 2 ;;
  esac
done
tarball=$(ls build/Quorvin_*.tar.gz 2>/dev/null | tail -n 1 || true)
if [ -z "$tarball" ]; then
  bash tools/build.sh
  tarball=$(ls build/Quorvin_*.tar.gz | tail -n 1)
fi
# A tarball built without its vignette (no pandoc) would only warn below; say why up front.
contents=$(tar -tzf "$tarball")
if ! grep -q '^Quorvin/inst/doc/.*\.html$' <<<"$contents"; then
  echo "tools/check.sh: $tarball holds no built vignette (is pandoc installed?)" >&2
fi
if ! command -v pdflatex >/dev/null 2>&1; then
  args+=(--no-manual)
fi
# No network look-ups: the clock check asks a time server.
export _R_CHECK_SYSTEM_CLOCK_=0
# The checked installation's shared library is stripped of its debug information: R builds
# with -g on Debian, which makes the library about 68 MB and gives a size NOTE; the code is the
# same either way. Only the debug sections go: the symbols stay for the compiled-code check.
export _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB='strip --strip-debug'
status=0
(cd build && MAKEFLAGS=${MAKEFLAGS:--j2} R CMD check "${args[@]}" "$(basename "$tarball")" \
  >check.out 2>&1) || status=$?
log=build/Quorvin.Rcheck/00check.log
if [ ! -f "$log" ]; then
  cat build/check.out
  exit 1
fi
# Every check that ended in a NOTE, WARNING or ERROR, with the lines R printed under it.
Rscript -e '
  log <- readLines(commandArgs(TRUE)[1])
  starts <- grep("^\\* ", log)
  ends <- c(starts[-1] - 1L, length(log))
  for (i in seq_along(starts)) {
    block <- log[starts[i]:ends[i]]
    if (any(grepl("(NOTE|WARNING|ERROR)S?$", block))) writeLines(block)
  }
' "$log"
tail -n 1 build/check.out
if grep -Eq '^Status: .*(ERROR|WARNING)' "$log" || grep -Eq '^\* .*\.\.\. (ERROR|WARNING)' "$log" ||
  [ "$status" -ne 0 ]; then
  echo "R CMD check: failed (ERROR or WARNING above)" >&2
  exit 1
fi
echo "R CMD check: no ERROR or WARNING ($(grep -E '^Status:' "$log" || echo 'Status: OK'))"
