#!/bin/sh
# cli_capitals.sh GW_BIN CLI_BIN: as root, inside `unshare -n -m`. A gateway
# whose new-PIN message begins "CERTIFICATE:" in capitals; the terminal CLI
# shows it with no "Gateway: " mark. stdin ends at the PIN question, so the
# login goes no further.
set -eu
gwbin=$1; cli=$2
d=$(mktemp -d)
ip link set lo up
: >"$d/resolv.conf"; mount --bind "$d/resolv.conf" /etc/resolv.conf
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/key.pem" -out "$d/cert.pem" -days 2 \
  -subj "/CN=vpn.corp.example.test" 2>/dev/null
"$gwbin" --cert "$d/cert.pem" --key "$d/key.pem" --port-file "$d/port" --log "$d/gw.log" \
  --scenario new-pin --scenario "${SCENARIO:-posing-capitals}" &
gw=$!
while [ ! -s "$d/port" ]; do sleep 0.1; done
printf 'demo-pass\ny\n' | timeout 30 "$cli" --server "127.0.0.1:$(cat "$d/port")" --vpnuser demo >"$d/out" 2>&1 || true
kill "$gw"; wait "$gw" 2>/dev/null || true
cp "$d/out" /tmp/atk36r/cli.out; grep -n "CERTIFICATE\|Certificate:\|Gateway" "$d/out" | cut -c1-160
