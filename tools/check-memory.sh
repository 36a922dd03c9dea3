#!/usr/bin/env bash
# The full memory check of the native code. Builds three private installations from a copy of
# the working tree (src/ is never built in place, and src/Makevars is never edited: the extra
# flags come from a user Makevars file named by R_MAKEVARS_USER), then:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer: the test suite and the fuzzer;
#   2. Eigen's own asserts on (-UNDEBUG): the test suite and the fuzzer;
#   3. gctorture(TRUE) around each call of a small fuzz subset, on the sanitizer build;
#   4. valgrind memcheck: three interrupted long calls, the test suite, and fuzz calls made
#      inside the watched process.
# At the end it prints the figures and exits non-zero when any report, error, leak or test
# failure was found. Logs stay in the work directory it names.
#
# Usage: tools/check-memory.sh [--quick] [--no-valgrind]
#   FUZZ_CALLS (default 3000) fuzz calls per build; --quick uses 300 and a short valgrind run.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quick=false
valgrind=true
for arg in "$@"; do
  case "$arg" in
    --quick) quick=true ;;
    --no-valgrind) valgrind=false ;;
    *) echo "unknown option $arg" >&2; exit 2 ;;
  esac
done
fuzz_calls=${FUZZ_CALLS:-$($quick && echo 300 || echo 3000)}
torture_calls=${TORTURE_CALLS:-30}
valgrind_fuzz_calls=${VALGRIND_FUZZ_CALLS:-$($quick && echo 60 || echo 600)}

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvin-memory.XXXXXX")
echo "work directory: $work"
tree="$work/tree"
mkdir -p "$tree" "$work/logs"
tar -C "$root" --exclude=.git --exclude=build --exclude='*.o' --exclude='*.so' \
  --exclude=Quorvin.Rcheck -cf - . | tar -C "$tree" -xf -

libasan=$(gcc -print-file-name=libasan.so)
sanitize="-fsanitize=address,undefined -fno-sanitize-recover -fno-omit-frame-pointer"

# Compiler flags for one build; CPPFLAGS comes last on the compile line, so -UNDEBUG there
# undoes the -DNDEBUG of R and of the package.
makevars() {
  local file="$work/Makevars.$1" flags=$2 cppflags=$3 ldflags=$4
  {
    for var in CFLAGS CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS CXX20FLAGS; do
      echo "$var = $flags"
    done
    echo "CPPFLAGS = $cppflags"
    echo "LDFLAGS = $ldflags"
  } >"$file"
  echo "$file"
}

# Each build compiles in a copy of its own, so that no object file is shared between builds.
build() {
  local name=$1 vars=$2
  mkdir -p "$work/lib-$name" "$work/build-$name"
  tar -C "$tree" -cf - . | tar -C "$work/build-$name" -xf -
  if ! R_MAKEVARS_USER="$vars" MAKEFLAGS=${MAKEFLAGS:--j4} R CMD INSTALL --no-test-load \
      --library="$work/lib-$name" "$work/build-$name" >"$work/logs/install-$name.log" 2>&1; then
    echo "build $name failed:"; tail -n 30 "$work/logs/install-$name.log"; exit 1
  fi
  echo "built $name"
}

build asan "$(makevars asan "-g -O1 $sanitize" "" "$sanitize")"
build debug "$(makevars debug "-g -O1" "-UNDEBUG" "")"
build plain "$(makevars plain "-g -O1" "" "")"
grep -q -- "-UNDEBUG" "$work/logs/install-debug.log" ||
  { echo "-UNDEBUG did not reach the compiler"; exit 1; }
ldd "$work/lib-asan/Quorvin/libs/Quorvin.so" | grep -q libasan ||
  { echo "the sanitizer build is not instrumented"; exit 1; }

# LeakSanitizer stays off: R keeps its heap and many one-time allocations until exit, so it
# would bury any real report under R's own; leaks are valgrind's part below. Allocation
# failures must come back as NULL (std::bad_alloc), as they do without the sanitizer.
asan_env=(LD_PRELOAD="$libasan"
          ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1"
          UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")

# Runs a command from the tree copy with a build's library; the output goes to a log.
run() {
  local log=$1 lib=$2
  shift 2
  (cd "$tree" && env NOT_CRAN=true R_LIBS="$work/lib-$lib" "$@") >"$work/logs/$log.log" 2>&1
  echo "$?" >"$work/logs/$log.status"
}

summary_line() { grep -h "^testthat:\|calls in .* misbehaved" "$work/logs/$1.log" | tail -n 1; }
reports() {
  grep -c "ERROR: AddressSanitizer\|runtime error:\|AddressSanitizer:DEADLYSIGNAL" \
    "$work/logs/$1.log"
}

echo "sanitizers: test suite"
run asan-suite asan env "${asan_env[@]}" Rscript tools/test.R
echo "sanitizers: $fuzz_calls fuzz calls"
run asan-fuzz asan env "${asan_env[@]}" Rscript tools/fuzz.R "$fuzz_calls"
echo "sanitizers: $torture_calls calls under gctorture"
run asan-torture asan env "${asan_env[@]}" Rscript tools/fuzz.R "$torture_calls" --here --torture
echo "Eigen asserts: test suite and $fuzz_calls fuzz calls"
run debug-suite debug Rscript tools/test.R
run debug-fuzz debug Rscript tools/fuzz.R "$fuzz_calls"

# Interrupts of the three long native loops inside the process valgrind watches: each call
# gets a SIGINT from a background shell a few seconds after it starts.
cat >"$work/interrupts.R" <<'RSCRIPT'
library(Quorvin)
set.seed(1)
n <- 2000L
G <- matrix(rnorm(n * 50L), n, 50L)
y <- rnorm(n)
d <- rep(1, n)
X <- matrix(0, 0, 0)
sets <- rep(list(1:10), 1e6)
calls <- list(
  function() .Call("quorvinRcpp", y, d, G, X, sets, TRUE, "gaussian", "empirical",
                   "permutation", TRUE, 1e-8, PACKAGE = "Quorvin"),
  function() Quorvin:::quorvin_observe(y, d, G, X, sets, "gaussian", "empirical", 1e-8, TRUE,
                                       2L),
  function() Quorvin:::quorvin_replicates(y, d, G, X, sets[1:20], "cox", "empirical",
                                          "permutation", 1e-8, 1e6L, 2L))
for (call in calls) {
  system(sprintf("(sleep 8; kill -INT %d) >/dev/null 2>&1 &", Sys.getpid()))
  cat(tryCatch({ call(); "finished" }, interrupt = function(e) "interrupted"), "\n")
}
cat("follow-up W:", .Call("quorvinRcpp", c(3, 1, 2, 2), c(1, 0, 1, 1), matrix(1:4 + 0, 4, 1), X,
    list(1L), FALSE, "cox", "empirical", "none", FALSE, 1e-8, PACKAGE = "Quorvin")$W, "\n")
RSCRIPT

if $valgrind; then
  vg="valgrind --leak-check=full --track-origins=yes --num-callers=30"
  mkdir -p "$work/logs/valgrind-suite" "$work/logs/valgrind-fuzz" "$work/logs/valgrind-interrupts"
  echo "valgrind: three interrupted calls"
  run valgrind-interrupts plain R --vanilla \
    -d "$vg --log-file=$work/logs/valgrind-interrupts/%p.log" -f "$work/interrupts.R"
  if $quick; then
    echo "valgrind: $valgrind_fuzz_calls fuzz calls"
  else
    echo "valgrind: test suite (slow), then $valgrind_fuzz_calls fuzz calls in the process"
    run valgrind-suite plain R --vanilla -d "$vg --log-file=$work/logs/valgrind-suite/%p.log" \
      -f tools/test.R
  fi
  run valgrind-fuzz plain R --vanilla -d "$vg --log-file=$work/logs/valgrind-fuzz/%p.log" \
    -f tools/fuzz.R --args "$valgrind_fuzz_calls" --here
fi

# Valgrind figures of a directory of per-process logs: memory errors (invalid reads and
# writes, uses of uninitialised values, bad frees), bytes definitely and possibly lost, each
# also counted for the records whose stack passes through the package's code. (With
# --leak-check=full valgrind's own ERROR SUMMARY counts leak records as errors too; here they
# are kept apart. GNU OpenMP's pool threads live until exit, so their thread-local storage
# shows as a small "possibly lost" record.)
valgrind_figures() {
  Rscript --vanilla - "$1" "$tree/src" <<'RSCRIPT'
dir <- commandArgs(TRUE)[1]
files <- list.files(dir, full.names = TRUE)
# A frame of ours: in the library, in the namespace, or at a line of one of the sources.
sources <- list.files(commandArgs(TRUE)[2], pattern = "[.](cpp|h)$")
ours_pattern <- paste0("Quorvin[.]so|quorvin::|[(](", paste(gsub(".", "[.]", sources, fixed = TRUE),
                                                          collapse = "|"), "):")
n <- c(errors = 0, errors_ours = 0, definite = 0, definite_ours = 0, possible = 0)
bytes <- function(head) as.numeric(gsub(",", "", sub("^ *([0-9,]+).*", "\\1", head)))
for (f in files) {
  lines <- sub("^==[0-9]+== ?", "", readLines(f, warn = FALSE))
  # Records are separated by blank lines.
  for (record in split(lines, cumsum(lines == ""))) {
    record <- record[nzchar(record)]
    if (length(record) < 2L || !grepl("^ +(at|by) 0x", record[2])) next
    ours <- any(grepl(ours_pattern, record))
    head <- record[1]
    if (grepl("definitely lost in loss record", head)) {
      n["definite"] <- n["definite"] + bytes(head)
      if (ours) n["definite_ours"] <- n["definite_ours"] + bytes(head)
    } else if (grepl("lost in loss record", head)) {
      if (grepl("possibly lost", head)) n["possible"] <- n["possible"] + bytes(head)
    } else {
      n["errors"] <- n["errors"] + 1
      if (ours) n["errors_ours"] <- n["errors_ours"] + 1
    }
  }
}
cat(sprintf(paste("%d processes: %d memory errors (%d in Quorvin), %.0f bytes",
                  "definitely lost (%.0f in Quorvin), %.0f bytes possibly lost"),
            length(files), n[["errors"]], n[["errors_ours"]], n[["definite"]],
            n[["definite_ours"]], n[["possible"]]), "\n")
quit(status = if (n[["errors"]] > 0 || n[["definite"]] > 0) 1 else 0)
RSCRIPT
}

failed=0
echo
echo "== figures =="
for step in asan-suite asan-fuzz asan-torture debug-suite debug-fuzz; do
  status=$(cat "$work/logs/$step.status")
  n=$(reports "$step")
  printf "%-14s exit %s, %s sanitizer reports; %s\n" "$step" "$status" "$n" \
    "$(summary_line "$step")"
  [ "$status" = 0 ] && [ "$n" = 0 ] || failed=1
done
if $valgrind; then
  if [ -f "$work/logs/valgrind-interrupts.log" ]; then
    grep -c "^interrupted" "$work/logs/valgrind-interrupts.log" | grep -q "^3$" ||
      { echo "valgrind-interrupts: not every call was interrupted"; failed=1; }
    grep -q "^follow-up W: 1.470588" "$work/logs/valgrind-interrupts.log" ||
      { echo "valgrind-interrupts: the call after the interrupts went wrong"; failed=1; }
  fi
  for step in valgrind-interrupts valgrind-suite valgrind-fuzz; do
    [ -f "$work/logs/$step.status" ] || continue
    status=$(cat "$work/logs/$step.status")
    figures=$(valgrind_figures "$work/logs/$step") || failed=1
    printf "%-14s exit %s; %s; %s\n" "$step" "$status" "$(summary_line "$step")" "$figures"
    [ "$status" = 0 ] || failed=1
  done
fi
echo "logs: $work/logs"
exit $failed
