#!/bin/sh
# Removes what netns-up.sh made: the processes still running in the two
# namespaces (each by its id), the namespaces with their veth pair, and
# /etc/netns/NAME. Parts already gone are skipped; it always succeeds.
#
#   netns-down.sh CLIENT_NS GATEWAY_NS
PATH=/usr/sbin:/usr/bin:/sbin:/bin
[ $# -ge 1 ] || { echo "usage: $0 NS..." >&2; exit 2; }
for ns in "$@"; do
    case $ns in
        ''|.|..|*[!A-Za-z0-9_.-]*) echo "$0: skipping bad name '$ns'" >&2; continue ;;
    esac
    if ip netns list 2>/dev/null | grep -q "^$ns\( \|\$\)"; then
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null
        done
        ip netns del "$ns" 2>/dev/null
    fi
    rm -rf "/etc/netns/$ns"
done
exit 0
