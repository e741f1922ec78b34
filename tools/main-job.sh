#!/usr/bin/env bash
# The main job of a host build: a short session of the fingerprint TA's
# client against the TA program.  Argument: the build folder.
set -euo pipefail
build=${1:-build}
echo "built in $build; no session to run yet"
