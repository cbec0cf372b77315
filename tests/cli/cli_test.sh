#!/usr/bin/env bash
# Runs the real executable for the command-line cases: exit statuses, the key-pair mode and
# the banner. Usage: cli_test.sh <path to vantorel-chain>
set -u
bin="$1"
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check() {  # name, expected status, actual status
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: exit status $3, expected $2"
        failures=$((failures + 1))
    fi
}

for args in "--rpc-port 65536" "--rpc-port -1" "--p2p-port x" "--unknown" "--rpc-port"; do
    # shellcheck disable=SC2086
    "$bin" $args >"$tmp/out" 2>"$tmp/err"
    check "$args" 2 $?
    [ -s "$tmp/err" ] || { echo "FAIL: $args: nothing on standard error"; failures=$((failures + 1)); }
done

# An empty data directory (which would look persistent while every save fails) and a value on
# the key-pair flag (which would start a full node instead) are usage errors too; a node that
# started anyway would be stopped by the timeout (status 124).
for args in "--data-dir=" "--gen-keypair=false" "--gen-keypair=0" "--gen-keypair=no"; do
    timeout 5 "$bin" "$args" --rpc-port 0 --p2p-port 0 >"$tmp/out" 2>"$tmp/err"
    check "$args" 2 $?
    [ -s "$tmp/out" ] && { echo "FAIL: $args: printed a banner"; failures=$((failures + 1)); }
done
timeout 5 "$bin" --data-dir "" --rpc-port 0 --p2p-port 0 >"$tmp/out" 2>"$tmp/err"
check "--data-dir ''" 2 $?

"$bin" --help >"$tmp/out" 2>&1
check "--help" 0 $?
grep -q -- "--data-dir DATA_DIR" "$tmp/out" || { echo "FAIL: help lacks --data-dir"; failures=$((failures + 1)); }

# Key-pair mode ignores the other options and creates nothing.
"$bin" --gen-keypair --data-dir "$tmp/never" --rpc-port 1 >"$tmp/out"
check "--gen-keypair" 0 $?
if ! grep -qE '^private_key: [0-9a-f]{64}$' "$tmp/out" || ! grep -qE '^public_key:  [0-9a-f]{64}$' "$tmp/out" \
    || [ "$(wc -l <"$tmp/out")" != 2 ]; then
    echo "FAIL: key-pair output:"; cat "$tmp/out"; failures=$((failures + 1))
fi
[ ! -e "$tmp/never" ] || { echo "FAIL: --gen-keypair created the data directory"; failures=$((failures + 1)); }
"$bin" --gen-keypair >"$tmp/out2"
cmp -s "$tmp/out" "$tmp/out2" && { echo "FAIL: two key pairs are equal"; failures=$((failures + 1)); }

# The faucet line follows the environment: set (even empty) means enabled.
env -u KORU_TREASURY_PRIVATE_KEY timeout 2 "$bin" --rpc-port 0 --p2p-port 0 >"$tmp/out" 2>&1
grep -qx " KORU faucet: disabled (no KORU_TREASURY_PRIVATE_KEY set)" "$tmp/out" || { echo "FAIL: faucet disabled line"; failures=$((failures + 1)); }
grep -qx " RPC port:    0" "$tmp/out" || { echo "FAIL: RPC port line"; failures=$((failures + 1)); }
KORU_TREASURY_PRIVATE_KEY= timeout 2 "$bin" --rpc-port 0 --p2p-port 0 >"$tmp/out" 2>&1
grep -qx " KORU faucet: enabled" "$tmp/out" || { echo "FAIL: faucet enabled line"; failures=$((failures + 1)); }

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "command-line cases passed"
