#!/usr/bin/env bash
# The main job of a host build: a short session of the fingerprint TA's
# client against the TA program (create the TA, ask the payment queries,
# drain the TA log).  Argument: the build folder.
set -euo pipefail
build=${1:-build}
ta="$build/ta/src/corvane_fpta"
client="$build/tools/fpta-client"
if [ ! -x "$ta" ] || [ ! -x "$client" ]; then
  echo "main job: $ta or $client is not built" >&2
  exit 1
fi
# The simulated device's trusted storage and keymaster folder live in the
# build folder, so a session never touches anything else.
run="$build/run"
mkdir -p "$run"
export FP_HOST_STORAGE="${FP_HOST_STORAGE:-$run/storage}"
export FP_HOST_DEVICE="${FP_HOST_DEVICE:-$run/device}"
exec "$client" --ta "$ta" session
