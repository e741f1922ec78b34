#!/usr/bin/env bash
# The shared accuracy plan and report against a stand-in tool that answers
# the batch language by rule: every window usable except finger 110's
# impression 8, finger 101's impression 4 refused, genuine probes of odd
# impressions matched with score 55, and in DB1_B only, probes of finger
# 103's impression 5 also matched by template F101 with score 25.  The report
# lines are checked whole.
#
#   accuracy_report_test.sh tools/accuracy-report.sh
set -euo pipefail
report=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for set in DB1_B DB3_B; do
  mkdir -p "$tmp/data/fvc2002/$set"
  for f in $(seq 101 110); do
    for i in $(seq 1 8); do printf 'P5\n200 160\n255\n' > "$tmp/data/fvc2002/$set/${f}_$i.pgm"; done
  done
done

cat > "$tmp/tool" <<'TOOL'
#!/usr/bin/env bash
[ "$1" = batch ] || exit 2
while read -r cmd a b rest; do
  case $cmd in
    info)
      area=90
      case $a in */110_8.pgm@*) area=10 ;; esac
      echo "ok info $a rows=96 cols=96 kpts=50 area=$area quality=70" ;;
    enrol) n=$(( $(echo "$b $rest" | wc -w) )); echo "ok enrol $a count=$n transforms=0 bytes=1" ;;
    verify)
      file=${a%%@*}; base=${file##*/}; f=${base%%_*}; imp=${base#*_}; imp=${imp%.pgm}
      if [ "$f" = 101 ] && [ "$imp" = 4 ]; then
        echo "ok verify $a $b decision=refused score=0 update=-1 patch=-1"
      elif [ "F$f" = "$b" ] && [ $((imp % 2)) = 1 ]; then
        echo "ok verify $a $b decision=match score=55 update=0 patch=0"
      elif [ "$f" = 103 ] && [ "$imp" = 5 ] && [ "$b" = F101 ] && [[ $file == */DB1_B/* ]]; then
        echo "ok verify $a $b decision=match score=25 update=0 patch=0"
      else
        echo "ok verify $a $b decision=no-match score=0 update=-1 patch=-1"
      fi ;;
    quit) echo "ok quit"; exit 0 ;;
    *) echo "error $cmd unknown-command" ;;
  esac
done
TOOL
chmod +x "$tmp/tool"

FP_HOST_DATA="$tmp/data" bash "$report" test-script "$tmp/tool" 80 parts > "$tmp/got"
cat > "$tmp/want" <<'WANT'
== DB1_B ==
windows: enrolment 180 used, 0 dropped; probes 295 used, 5 dropped
parts per template: least 18, median 18, most 18
probes refused: 5 of 295
genuine: 150 accepted, 140 rejected (FRR 48.28%)
impostor: 5 accepted, 2605 rejected (FAR 0.192%)
identification: 145 right finger, 5 wrong finger, 145 none
genuine scores: 0-9:140 10-19:0 20-29:0 30-39:0 40-49:0 50-59:150 60-69:0 70-79:0 80-89:0 90-100:0
impostor scores: 0-9:2605 10-19:0 20-29:5 30-39:0 40-49:0 50-59:0 60-69:0 70-79:0 80-89:0 90-100:0
== DB3_B ==
windows: enrolment 180 used, 0 dropped; probes 295 used, 5 dropped
parts per template: least 18, median 18, most 18
probes refused: 5 of 295
genuine: 150 accepted, 140 rejected (FRR 48.28%)
impostor: 0 accepted, 2610 rejected (FAR below 0.115%, rule of three)
identification: 150 right finger, 0 wrong finger, 145 none
genuine scores: 0-9:140 10-19:0 20-29:0 30-39:0 40-49:0 50-59:150 60-69:0 70-79:0 80-89:0 90-100:0
impostor scores: 0-9:2610 10-19:0 20-29:0 30-39:0 40-49:0 50-59:0 60-69:0 70-79:0 80-89:0 90-100:0
WANT
diff "$tmp/want" "$tmp/got"

# Without the setting the report says so plainly and gives no figures.
if out=$(env -u FP_HOST_DATA bash "$report" test-script "$tmp/tool" 80 parts 2>&1); then
  echo "ran without FP_HOST_DATA"; exit 1
fi
case $out in *"FP_HOST_DATA is not set"*) ;; *) echo "unexpected: $out"; exit 1 ;; esac
echo "accuracy report: ok"
