#!/bin/sh
# kXsst on its own and kxsst-client from run to run:
#   kxsst_cli_test.sh KXSST KXSST_CLIENT ROM_FOLDER
set -eu
sst=$1 client=$2 rom=$3
work=$(mktemp -d /tmp/kxsst-cli-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A partition file of comments only: the server ends with -2 (254).
mkdir empty-rom
printf '# no partitions\n\n' > empty-rom/sst.partition
set +e
FP_HOST_ROM=empty-rom "$sst" 2>/dev/null
rc=$?
set -e
[ "$rc" -eq 254 ] || { echo "kXsst ended with $rc, not 254"; exit 1; }

export FP_HOST_ROM="$rom"
head -c 5000 /dev/urandom > in.bin
"$client" info keys 2>/dev/null | grep -q "level 0x80"
# Blocks written in one run are read back in the next.
"$client" rpmb-write keys 3 in.bin 2>/dev/null
"$client" rpmb-read keys 3 5000 out.bin 2>/dev/null
cmp in.bin out.bin
# A driver that alters an answer is caught: the client ends with 1.
if "$client" --rpmb-fault flip-data rpmb-read keys 3 5000 bad.bin 2>/dev/null; then
  echo "an altered read answer was accepted"; exit 1
fi
if "$client" --rpmb-fault drop-write rpmb-write keys 3 in.bin 2>/dev/null; then
  echo "a dropped write was reported as done"; exit 1
fi
"$client" rpmb-read keys 3 5000 out2.bin 2>/dev/null
cmp in.bin out2.bin
# Files of a file-system partition.
"$client" put tee1 a.bin in.bin 2>/dev/null
"$client" get tee1 a.bin b.bin 2>/dev/null
cmp in.bin b.bin
"$client" ls tee1 2>/dev/null | grep -qx a.bin
if "$client" get tee1 ../keys b.bin 2>/dev/null; then echo "a name left the directory"; exit 1; fi
# The virtual RPMB file.
FP_HOST_RPMB_MODE=virtual "$client" rpmb-write keys 3 in.bin 2>/dev/null
[ "$(stat -c %s fp-nw/data/qvr/system/rpmb.txt)" -eq $((768 + 5000)) ]
echo ok
