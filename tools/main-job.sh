#!/usr/bin/env bash
# The main job of a host build: the fingerprint road on a simulated 0x5781
# sensor fed with prints of the project's tests/data/.  The client tool
# starts a fresh TA program for every step, so the finger comes back from
# trusted storage: delete all, enrol one finger from windows of two
# impressions (105_1 and 105_2), list, verify a window of a third impression
# (105_3: a match with a verified token), verify a different finger (101_1:
# no match, token not signed), delete the finger, list (no fingers).
# Then a short road of the second TA on a simulated 0x96 sensor, through its
# own client tool: delete all, enrol a finger from windows of 105_1 and
# 105_2, list, verify a window of 105_3 (a verified token), verify 101_1 (no
# match), the payment queries (the finger in the id list), delete the finger,
# list.
# Argument: the build folder.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
ta="$build/ta/src/corvane_fpta"
client="$build/tools/fpta-client"
ta2="$build/fp_server/tessmark_fpta"
client2="$build/tools/tessmark-client"
for p in "$ta" "$client" "$ta2" "$client2"; do
  if [ ! -x "$p" ]; then
    echo "main job: $p is not built" >&2
    exit 1
  fi
done
# The simulated device's trusted storage and keymaster folder live in the
# build folder, so a run never touches anything else.
run="$build/run"
mkdir -p "$run"
export FP_HOST_STORAGE="${FP_HOST_STORAGE:-$run/storage}"
export FP_HOST_DEVICE="${FP_HOST_DEVICE:-$run/device}"
prints="$root/tests/data/fvc2002/DB3_B"

fp() { "$client" --ta "$ta" --chip 0x5781 "$@"; }
tm() { "$client2" --ta "$ta2" "$@"; }
tool=fp
# step WANT_STATUS ARGS...: one command of the current tool, its lines, and
# its exit status checked.
step() {
  local want=$1; shift
  echo "== $([ "$tool" = fp ] && echo fpta-client || echo tessmark-client) $*"
  set +e
  out=$("$tool" "$@")
  local rc=$?
  set -e
  [ -z "$out" ] || printf '%s\n' "$out"
  if [ "$rc" -ne "$want" ]; then
    echo "main job: '$*' ended with $rc, not $want" >&2
    exit 1
  fi
}

step 0 delete all
windows=()
for i in 1 2; do
  for y in 70 110 150; do
    for x in 70 110 150; do windows+=("$prints/105_$i.pgm:$x,$y"); done
  done
done
step 0 enrol "${windows[@]}"
fid=$(printf '%s\n' "$out" | sed -n 's/^enrolled: fid //p')
step 0 list
[ "$(printf '%s\n' "$out" | head -1)" = "fingers: 1" ] || { echo "main job: not one finger" >&2; exit 1; }
step 0 verify "$prints/105_3.pgm:110,110"
step 1 verify "$prints/101_1.pgm:110,110"
step 0 delete "$fid"
step 0 list
[ "$(printf '%s\n' "$out" | head -1)" = "fingers: 0" ] || { echo "main job: fingers left" >&2; exit 1; }

tool=tm
step 0 delete all
windows=()
for i in 1 2; do
  for y in 70 104 138; do
    for x in 70 104 138; do windows+=("$prints/105_$i.pgm:$x,$y"); done
  done
done
step 0 enrol "${windows[@]}"
fid=$(printf '%s\n' "$out" | sed -n 's/^enrolled: fid //p')
step 0 list
[ "$(printf '%s\n' "$out" | head -1)" = "fingers: 1" ] || { echo "main job: not one finger" >&2; exit 1; }
step 0 verify "$prints/105_3.pgm:104,104"
step 1 verify "$prints/101_1.pgm:104,104"
step 0 payments
printf '%s\n' "$out" | grep -qx "  $fid" || { echo "main job: the id list misses $fid" >&2; exit 1; }
step 0 delete "$fid"
step 0 list
[ "$(printf '%s\n' "$out" | head -1)" = "fingers: 0" ] || { echo "main job: fingers left" >&2; exit 1; }
echo "main job: done"
