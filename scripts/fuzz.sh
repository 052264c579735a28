#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each one for a bounded time.
#
#   scripts/fuzz.sh [seconds] [target...]     # default: 30 seconds, every target in fuzz/
#
# Each target starts from a scratch copy of its seed corpus in fuzz/corpus/<name>/, so the inputs
# it finds never pollute the repository; it uses fuzz/<name>.dict when there is one. Any crash,
# sanitizer report, failed property, input slower than 10 s or use of more than 2 GiB fails the
# run; the input that caused it is kept in build/fuzz/artifacts/ and its path printed.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
seconds="${1:-30}"
shift $(( $# > 0 ? 1 : 0 ))

cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$(nproc)" || exit 1

build="$repo/build/fuzz"
artifacts="$build/artifacts"
mkdir -p "$artifacts"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

# One target: fuzz it for the given time, then say how it ended (status 1 when it found something).
fuzz_one() {
  local name="$1" corpus="$work/$1" log="$build/fuzz_$1.log" rc runs
  mkdir -p "$corpus"
  cp -r "fuzz/corpus/$name/." "$corpus/"
  local dict=()
  [ -f "fuzz/$name.dict" ] && dict=("-dict=fuzz/$name.dict")
  "$build/fuzz_$name" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$name-" >"$log" 2>&1
  rc=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
  if ((rc == 0)); then
    echo "fuzz_$name: clean, ${runs:-?} inputs in ${seconds} s, corpus $(ls "$corpus" | wc -l) inputs"
    return 0
  fi
  echo "fuzz_$name: FAILED (exit $rc); log $log"
  grep -E 'property failed|ERROR:|SUMMARY:|Test unit written' "$log" | head -n 8 | sed 's/^/  /'
  return 1
}

# As many targets at once as there are cores: each runs for its time whatever the others do.
status=0
running=0
for name in "${targets[@]}"; do
  fuzz_one "$name" >"$work/$name.result" &
  if ((++running >= $(nproc))); then
    wait -n || status=1
    ((running--))
  fi
done
while ((running > 0)); do
  wait -n || status=1
  ((running--))
done
for name in "${targets[@]}"; do cat "$work/$name.result"; done
exit $status
