#!/usr/bin/env bash
# Installs the working tree into a private library without touching src/ (the build runs in a
# copy), so that several builds can run side by side.
# Usage: tools/dev-install.sh LIBDIR [extra R CMD INSTALL flags...]
set -euo pipefail
lib=${1:?usage: tools/dev-install.sh LIBDIR}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -C "$root" --exclude=.git --exclude=build --exclude='*.o' --exclude='*.so' \
  --exclude=Quorvin.Rcheck -cf - . | tar -C "$work" -xf -
MAKEFLAGS=${MAKEFLAGS:--j4} R CMD INSTALL --no-test-load --library="$lib" "$@" "$work" >"$work.log" 2>&1 ||
  { cat "$work.log"; rm -f "$work.log"; exit 1; }
rm -f "$work.log"
echo "installed Quorvin into $lib"
