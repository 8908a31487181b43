#!/bin/sh
# Runs the built pkgtool: a round trip through create, verify, list and
# extract, and refusals that must leave nothing at the output path.
# Usage: pkgtool_cli.sh PATH-TO-PKGTOOL
set -eu
PKGTOOL=$1
WORK=$(mktemp -d /tmp/pkgtool-cli-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

fail() { echo "FAIL: $*" >&2; exit 1; }

# Known bytes, so the changed byte below is sure to differ.
head -c 500000 /dev/zero | tr '\0' 'k' > kernel.bin
printf 'updater' > Update.bin
# The updater is not an executable: made with --force, with a warning.
"$PKGTOOL" create -o Program.bin --inner INNER --tag t --pub B2016P06 \
    --board DVC-M430 --board OTHER --entry 3=kernel.bin@0x40000 --entry 8=Update.bin --force 2> create.err \
    || fail "create"
grep -q '^pkgtool: warning: the updater Update.bin is not an ELF executable' create.err || fail "create warns"
"$PKGTOOL" verify Program.bin > verify.out || fail "verify of a fresh package"
"$PKGTOOL" list Program.bin > list.out || fail "list"
grep -q '^compatible: *DVC-M430\$OTHER$' list.out || fail "list shows the boards"
grep -Eq '^ +3  kernel.bin +500000 +4096 +0x00040000  kernel +kernel +/dev/mtd4 +8388608$' list.out \
    || fail "list shows entry 3 with its image and partition"
"$PKGTOOL" list --json Program.bin | python3 -c 'import json,sys; d=json.load(sys.stdin); assert d["entries"][3]["partition"]["device"] == "/dev/mtd4"' \
    || fail "list --json"

# The same package by name, and the device's answer for it.
"$PKGTOOL" create -o Named.bin --inner INNER --tag t --pub B2016P06 --board DVC-M430 --board OTHER \
    --kernel kernel.bin@0x40000 --updater Update.bin --force 2>/dev/null || fail "create by name"
cmp -s Named.bin Program.bin || fail "names and positions make the same package"
"$PKGTOOL" check Named.bin --board DVC-M430 --from B2016P05 > check.out || fail "check of a package that fits"
grep -q '^verdict    accepted$' check.out || fail "check says accepted"
if "$PKGTOOL" check Named.bin --board DVC-M430 --from B2016P06 > check.out; then fail "check accepted an equal version"; fi
grep -q '^verdict    refused$' check.out || fail "check says refused"
"$PKGTOOL" verify --json Named.bin | python3 -c 'import json,sys; assert json.load(sys.stdin)["ok"] is True' \
    || fail "verify --json"
"$PKGTOOL" extract Program.bin 3 out.bin || fail "extract"
cmp -s out.bin kernel.bin || fail "extracted bytes differ"

# A changed data byte fails verification with a reason on standard error.
cp Program.bin broken.bin
printf 'X' | dd of=broken.bin bs=1 seek=10000 conv=notrunc 2>/dev/null
if "$PKGTOOL" verify broken.bin 2> verify.err; then fail "verify accepted a changed data area"; fi
grep -q 'CRC mismatch' verify.err || fail "verify gives the reason"

# Refusals: non-zero exit, nothing written, an existing file untouched.
printf 'keep' > keep.bin
for extra in "--entry 3=missing.bin" "--entry 14=kernel.bin" "--count 2" "--board A\$B"; do
    rm -f new.bin
    # shellcheck disable=SC2086
    if "$PKGTOOL" create -o new.bin --inner i --pub p --board B --entry 4=kernel.bin $extra 2>/dev/null; then
        fail "create accepted $extra"
    fi
    [ ! -e new.bin ] || fail "create left new.bin behind for $extra"
    # shellcheck disable=SC2086
    if "$PKGTOOL" create -o keep.bin --inner i --pub p --board B --entry 4=kernel.bin $extra 2>/dev/null; then
        fail "create accepted $extra"
    fi
    [ "$(cat keep.bin)" = keep ] || fail "create replaced keep.bin for $extra"
done
if "$PKGTOOL" extract Program.bin 5 absent.bin 2>/dev/null; then fail "extract of an absent entry"; fi
[ ! -e absent.bin ] || fail "extract left absent.bin behind"
[ "$(ls | grep -c 'XXXXXX\|\.bin\.')" = 0 ] || fail "temporary files left behind: $(ls)"
# Keys made by openssl sign and verify, and openssl verifies the block over
# the message that docs/package-format.md gives: "PKGSIG01" and the SHA-256
# of the file with bytes 1920 to 2047 zeroed.
openssl genpkey -algorithm ed25519 -out signer.key 2>/dev/null || fail "openssl genpkey"
openssl pkey -in signer.key -pubout -out signer.pub || fail "openssl pkey -pubout"
"$PKGTOOL" sign --force --key signer.key Program.bin > sign.out 2>/dev/null || fail "sign with an openssl key"
"$PKGTOOL" verify --key signer.pub Program.bin > verify.out || fail "verify with an openssl key"
cp Program.bin zeroed.bin
dd if=/dev/zero of=zeroed.bin bs=1 seek=1920 count=128 conv=notrunc 2>/dev/null
{ printf PKGSIG01; openssl dgst -sha256 -binary zeroed.bin; } > message.bin
dd if=Program.bin of=signature.bin bs=1 skip=1936 count=64 2>/dev/null
openssl pkeyutl -verify -pubin -inkey signer.pub -rawin -in message.bin -sigfile signature.bin >/dev/null \
    || fail "openssl does not verify the block"
id="$(openssl pkey -pubin -in signer.pub -outform DER | tail -c 32 | openssl dgst -sha256 -r | cut -c1-16)"
grep -q "signed by key $id" sign.out || fail "the key id is the first 8 bytes of SHA-256 of the raw key"
echo "pkgtool command-line tests passed"
