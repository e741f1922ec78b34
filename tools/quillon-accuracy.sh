#!/usr/bin/env bash
# Accuracy report of the second algorithm over the development print sets.
#
#   tools/quillon-accuracy.sh BUILD_DIR
#
# Runs one `quillon-tool batch` per set with the shared plan and report of
# tools/accuracy-report.sh (fvc2002/DB1_B and fvc2002/DB3_B of the folder
# FP_HOST_DATA, which must be set: the sets are not part of the project),
# every window through the frame model. A window is used when the area
# `info` gives (the percentage of GainQua) is at least 80; templates count
# patches. The figures are reported, never tuned to.
set -euo pipefail

usage() { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
[ $# -eq 1 ] || usage
tool="$1/tools/quillon-tool"
[ -x "$tool" ] || { echo "$0: $tool not found (build the project first)" >&2; exit 2; }
exec bash "$(dirname "$0")/accuracy-report.sh" "$0" "$tool" 80 patches
