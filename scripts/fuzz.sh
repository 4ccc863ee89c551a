#!/usr/bin/env bash
# Runs the fuzz targets built in $BUILD_DIR (default build-fuzz/, see the
# README), one after the other, each for the given seconds (default 600)
# with its seeds (fuzz/corpus/<target>) and dictionary (fuzz/dict). New
# inputs go to $BUILD_DIR/fuzz-corpus/<target>, findings to
# $BUILD_DIR/fuzz-artifacts/<target>/, libFuzzer's output to
# $BUILD_DIR/fuzz-logs/<target>.log; the targets' own log lines are
# dropped.
#   scripts/fuzz.sh [-t seconds] [target...]     e.g. scripts/fuzz.sh -t 60 urls
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-fuzz}
seconds=600
if [ "${1:-}" = "-t" ]; then
  seconds=$2
  shift 2
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$BUILD_DIR"/fuzz_*; do targets+=("${bin##*/fuzz_}"); done
fi

status=0
for t in "${targets[@]}"; do
  bin="$BUILD_DIR/fuzz_$t"
  [ -x "$bin" ] || { echo "no fuzzer $bin: build with -DRP_FUZZ=ON first" >&2; exit 2; }
  mkdir -p "$BUILD_DIR/fuzz-corpus/$t" "$BUILD_DIR/fuzz-artifacts/$t" "$BUILD_DIR/fuzz-logs"
  # An input that takes half a minute is a hang.
  args=(-max_total_time="$seconds" -timeout=30 -close_fd_mask=3 -print_final_stats=1
        -artifact_prefix="$BUILD_DIR/fuzz-artifacts/$t/")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  dirs=("$BUILD_DIR/fuzz-corpus/$t")
  [ -d "fuzz/corpus/$t" ] && dirs+=("fuzz/corpus/$t")
  log="$BUILD_DIR/fuzz-logs/$t.log"
  if "$bin" "${args[@]}" "${dirs[@]}" >"$log" 2>&1; then
    echo "$t: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -1)"
  else
    echo "$t: FAILED, see $log and $BUILD_DIR/fuzz-artifacts/$t/" >&2
    status=1
  fi
done
exit $status
