#!/usr/bin/env bash
# The accuracy plan and report shared by the matchers' accuracy scripts: one
# batch of the named tool per development print set (fvc2002/DB1_B and
# fvc2002/DB3_B of the folder FP_HOST_DATA, which must be set: the sets are
# not part of the project), the same windows, the same answers asked for and
# the same report lines, so that the figures of two matchers compare line by
# line.  The figures are reported, never tuned to.
#
#   tools/accuracy-report.sh NAME TOOL AREA_MIN PARTS [TOOL_OPTION...]
#
# NAME is the calling script (for messages), TOOL the executable that speaks
# the batch language (run as `TOOL batch TOOL_OPTION...`), AREA_MIN the
# smallest `area` of its `info` answer for which a window is used, PARTS the
# word for the parts its `enrol` answer counts.
#
# Plan. A window's top-left corner is at row rows/2 - 48 + dy, column
# cols/2 - 48 + dx of its picture. Finger F is enrolled from impressions 1
# then 2 with dx, dy in {-40, 0, 40} (row order); probes are impressions 3
# to 8 at (0, 0) and (+-32, +-32). A window is used only when its area is
# at least AREA_MIN. Every probe is verified against every template of its
# set, learning off; identification (the first match in the order 101 to
# 110) is derived from the same answers.
set -euo pipefail

[ $# -ge 4 ] || { echo "usage: $0 NAME TOOL AREA_MIN PARTS [TOOL_OPTION...]" >&2; exit 2; }
NAME=$1 tool=$2 AREA_MIN=$3 PARTS=$4
shift 4
TOOL_OPTIONS=("$@")
[ -x "$tool" ] || { echo "$NAME: $tool not found (build the project first)" >&2; exit 2; }
data="${FP_HOST_DATA:-}"
if [ -z "$data" ]; then
  echo "$NAME: FP_HOST_DATA is not set (set it to the folder holding fvc2002/)" >&2
  exit 1
fi
if [ ! -d "$data/fvc2002" ]; then
  echo "$NAME: print sets not found in $data (set FP_HOST_DATA to the folder holding fvc2002/)" >&2
  exit 1
fi

WIN=96
FINGERS=(101 102 103 104 105 106 107 108 109 110)
ENROL_IMPRESSIONS=(1 2)
ENROL_OFFSETS=(-40 0 40)
PROBE_IMPRESSIONS=(3 4 5 6 7 8)
PROBE_SHIFTS=("0 0" "-32 -32" "32 -32" "-32 32" "32 32")  # dx dy

# Rows and columns of a binary PGM from its header ("P5 cols rows 255").
pgm_size() {
  LC_ALL=C head -c 64 "$1" | LC_ALL=C tr -s ' \t\r\n' '    ' | LC_ALL=C awk '{ print $3, $2; exit }'
}

# The window argument of a picture at offset (dx, dy) from its centre.
window_of() {
  local file=$1 dx=$2 dy=$3 rows cols
  read -r rows cols < <(pgm_size "$file")
  echo "$file@$((rows / 2 - WIN / 2 + dy)),$((cols / 2 - WIN / 2 + dx)),$WIN,$WIN"
}

# One command to the batch, its answer lines into REPLY_LINES and the last
# line into LAST.
ask() {
  printf '%s\n' "$1" >&"$TO_TOOL"
  REPLY_LINES=()
  local line
  while IFS= read -r line <&"$FROM_TOOL"; do
    REPLY_LINES+=("$line")
    case $line in ok\ * | error\ *) LAST=$line; return 0 ;; esac
  done
  echo "$NAME: $(basename "$tool") stopped" >&2
  exit 1
}

# key=value field of a line.
field() { local v=${1#* $2=}; [ "$v" != "$1" ] || { echo ""; return; }; echo "${v%% *}"; }

# Runs the plan over one set; writes its raw results to $2:
#   window SET KIND used|dropped
#   template F N            (parts of the template; 0 when nothing was enrolled)
#   probe F refused|used
#   verify PROBE_F TEMPLATE_F decision score
#   identify PROBE_F right|wrong|none
run_set() {
  local set=$1 out=$2 dir="$data/fvc2002/$1"
  : > "$out"
  coproc ENGINE { "$tool" batch "${TOOL_OPTIONS[@]}"; }
  # Copies of the tool's pipes and its process id: the shell drops ENGINE
  # and ENGINE_PID as soon as the tool has exited, which after `quit` can
  # come before its last answer is read.
  local tool_pid=$ENGINE_PID
  exec {TO_TOOL}>&"${ENGINE[1]}" {FROM_TOOL}<&"${ENGINE[0]}"
  usable() {  # window -> 0 when its area is large enough
    ask "info $1"
    case $LAST in
      ok\ *) local area; area=$(field "$LAST" area); [ "$area" -ge "$AREA_MIN" ] ;;
      *) return 1 ;;
    esac
  }
  local f imp dx dy shift w
  local -A enrolled=()
  for f in "${FINGERS[@]}"; do
    local windows=()
    for imp in "${ENROL_IMPRESSIONS[@]}"; do
      [ -f "$dir/${f}_$imp.pgm" ] || { echo "$NAME: missing $dir/${f}_$imp.pgm" >&2; continue; }
      for dy in "${ENROL_OFFSETS[@]}"; do
        for dx in "${ENROL_OFFSETS[@]}"; do
          w=$(window_of "$dir/${f}_$imp.pgm" "$dx" "$dy")
          if usable "$w"; then windows+=("$w"); echo "window enrol used" >> "$out"
          else echo "window enrol dropped" >> "$out"; fi
        done
      done
    done
    local n=0
    if [ ${#windows[@]} -gt 0 ]; then
      ask "enrol F$f ${windows[*]}"
      case $LAST in ok\ *) n=$(field "$LAST" count); enrolled[$f]=1 ;; esac
    fi
    echo "template $f $n" >> "$out"
  done
  for f in "${FINGERS[@]}"; do
    for imp in "${PROBE_IMPRESSIONS[@]}"; do
      [ -f "$dir/${f}_$imp.pgm" ] || { echo "$NAME: missing $dir/${f}_$imp.pgm" >&2; continue; }
      for shift in "${PROBE_SHIFTS[@]}"; do
        read -r dx dy <<< "$shift"
        w=$(window_of "$dir/${f}_$imp.pgm" "$dx" "$dy")
        if ! usable "$w"; then echo "window probe dropped" >> "$out"; continue; fi
        echo "window probe used" >> "$out"
        local first="" refused=0 t
        for t in "${FINGERS[@]}"; do
          [ -n "${enrolled[$t]:-}" ] || continue
          ask "verify $w F$t"
          local d s
          d=$(field "$LAST" decision); s=$(field "$LAST" score)
          [ "$d" = refused ] && { refused=1; break; }
          echo "verify $f $t $d $s" >> "$out"
          [ -z "$first" ] && [ "$d" = match ] && first=$t
        done
        if [ $refused = 1 ]; then echo "probe $f refused" >> "$out"; echo "identify $f none" >> "$out"; continue; fi
        echo "probe $f used" >> "$out"
        if [ -z "$first" ]; then echo "identify $f none" >> "$out"
        elif [ "$first" = "$f" ]; then echo "identify $f right" >> "$out"
        else echo "identify $f wrong" >> "$out"; fi
      done
    done
  done
  ask "quit"
  exec {TO_TOOL}>&- {FROM_TOOL}<&-
  wait "$tool_pid" 2>/dev/null || true
}

# The report of one set's raw results.
report() {
  awk -v set="$1" -v parts="$PARTS" '
    $1 == "window" { w[$2 " " $3]++ }
    $1 == "template" { t[++nt] = $3 }
    $1 == "probe" { p[$3]++ }
    $1 == "verify" {
      g = ($2 == $3) ? "genuine" : "impostor"
      d[g " " ($4 == "match" ? "accepted" : "rejected")]++
      n[g]++
      b = int($5 / 10); if (b > 9) b = 9
      h[g " " b]++
    }
    $1 == "identify" { id[$3]++ }
    END {
      printf "== %s ==\n", set
      printf "windows: enrolment %d used, %d dropped; probes %d used, %d dropped\n",
        w["enrol used"], w["enrol dropped"], w["probe used"], w["probe dropped"]
      for (i = 1; i <= nt; i++) for (j = i + 1; j <= nt; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
      if (nt > 0) printf "%s per template: least %d, median %s, most %d\n", parts, t[1],
        (nt % 2 ? t[(nt + 1) / 2] : (t[nt / 2] + t[nt / 2 + 1]) / 2), t[nt]
      printf "probes refused: %d of %d\n", p["refused"], p["refused"] + p["used"]
      printf "genuine: %d accepted, %d rejected", d["genuine accepted"], d["genuine rejected"]
      if (n["genuine"]) printf " (FRR %.2f%%)", 100 * d["genuine rejected"] / n["genuine"]
      printf "\nimpostor: %d accepted, %d rejected", d["impostor accepted"], d["impostor rejected"]
      if (n["impostor"] && d["impostor accepted"] == 0) printf " (FAR below %.3f%%, rule of three)", 300 / n["impostor"]
      else if (n["impostor"]) printf " (FAR %.3f%%)", 100 * d["impostor accepted"] / n["impostor"]
      printf "\nidentification: %d right finger, %d wrong finger, %d none\n", id["right"], id["wrong"], id["none"]
      for (k = 0; k < 2; k++) {
        g = k ? "impostor" : "genuine"
        printf "%s scores:", g
        for (b = 0; b < 10; b++) printf " %d-%d:%d", 10 * b, b == 9 ? 100 : 10 * b + 9, h[g " " b]
        printf "\n"
      }
    }' "$2"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for set in DB1_B DB3_B; do
  if [ ! -d "$data/fvc2002/$set" ]; then echo "$NAME: $data/fvc2002/$set missing, skipped" >&2; continue; fi
  run_set "$set" "$tmp/$set.txt"
  report "$set" "$tmp/$set.txt"
done
