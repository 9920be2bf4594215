#!/bin/sh
# Makes a client and a gateway network namespace joined by a veth pair.
#
#   netns-up.sh CLIENT_NS GATEWAY_NS [CLIENT_ADDR GATEWAY_ADDR PREFIX]
#
# Defaults: client 10.77.0.2/24, gateway 10.77.0.1/24. In each namespace the
# link is called veth0. The client gets a default route via the gateway and
# its own /etc/netns/CLIENT_NS/resolv.conf (naming the gateway), and an empty
# /etc/netns/CLIENT_NS/ppp/, so that what pppd (or its stand-in) leaves in
# /etc/ppp stays inside the namespace. On any failure everything made so
# far is removed again (netns-down.sh).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
PATH=/usr/sbin:/usr/bin:/sbin:/bin

usage() { echo "usage: $0 CLIENT_NS GATEWAY_NS [CLIENT_ADDR GATEWAY_ADDR PREFIX]" >&2; exit 2; }
[ $# -eq 2 ] || [ $# -eq 5 ] || usage
client=$1 gateway=$2
caddr=${3:-10.77.0.2} gaddr=${4:-10.77.0.1} prefix=${5:-24}

valid_name() {
    case $1 in
        ''|.|..|*[!A-Za-z0-9_.-]*) return 1 ;;
    esac
    [ ${#1} -le 64 ]
}
valid_addr() {
    echo "$1" | grep -Eq '^([0-9]{1,3}\.){3}[0-9]{1,3}$'
}
valid_name "$client" && valid_name "$gateway" || { echo "$0: bad namespace name" >&2; exit 2; }
[ "$client" != "$gateway" ] || { echo "$0: the two namespaces need different names" >&2; exit 2; }
valid_addr "$caddr" && valid_addr "$gaddr" || { echo "$0: bad address" >&2; exit 2; }
case $prefix in ''|*[!0-9]*) echo "$0: bad prefix" >&2; exit 2 ;; esac
[ "$(id -u)" = 0 ] || { echo "$0: needs root" >&2; exit 1; }
for ns in "$client" "$gateway"; do
    if ip netns list | grep -q "^$ns\( \|\$\)"; then
        echo "$0: namespace $ns exists already" >&2
        exit 1
    fi
done

trap '"$here/netns-down.sh" "$client" "$gateway"' EXIT
ip netns add "$client"
ip netns add "$gateway"
ip -n "$client" link set lo up
ip -n "$gateway" link set lo up
ip -n "$client" link add veth0 type veth peer name veth0 netns "$gateway"
ip -n "$client" addr add "$caddr/$prefix" dev veth0
ip -n "$gateway" addr add "$gaddr/$prefix" dev veth0
ip -n "$client" link set veth0 up
ip -n "$gateway" link set veth0 up
ip -n "$client" route add default via "$gaddr" dev veth0

mkdir -p "/etc/netns/$client/ppp" "/etc/netns/$gateway"
printf 'nameserver %s\n' "$gaddr" >"/etc/netns/$client/resolv.conf"
printf 'nameserver 127.0.0.1\n' >"/etc/netns/$gateway/resolv.conf"
chmod 0644 "/etc/netns/$client/resolv.conf" "/etc/netns/$gateway/resolv.conf"
trap - EXIT
