#!/usr/bin/env bash
# Accuracy report of the matching engine over the development print sets.
#
#   tools/engine-accuracy.sh BUILD_DIR
#
# Runs one `fp-engine batch --invert` per set with the shared plan and
# report of tools/accuracy-report.sh (fvc2002/DB1_B and fvc2002/DB3_B of the
# folder FP_HOST_DATA, which must be set: the sets are not part of the
# project). The engine enrols with ratio 0.75 and mode 0 (its defaults); a
# window is used when its foreground area is at least 80% of it (area x 5
# >= 4 x 9216, that is area >= 7373 pixels). The figures are reported, never
# tuned to.
set -euo pipefail

usage() { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
[ $# -eq 1 ] || usage
tool="$1/tools/fp-engine"
[ -x "$tool" ] || { echo "$0: $tool not found (build the project first)" >&2; exit 2; }
exec bash "$(dirname "$0")/accuracy-report.sh" "$0" "$tool" 7373 sub-templates --invert
