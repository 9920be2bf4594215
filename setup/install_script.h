// The install script that setup runs with /bin/sh: $0 is setup's own path,
// $1 the stage. setup hands the install log over as descriptor 3, opened
// without following links, and the very file it was started from as
// descriptor 4: as root the script starts setup again only through that
// descriptor, since the name may meanwhile lead to a user's program. Paths travel as arguments only, never inside a
// command text, and every file of the package directory that the root run
// reads or changes is handled by setup itself (its --license, --decline
// and --install runs), through descriptors.
#pragma once

inline constexpr char install_script[] = R"SH(
PATH="$PATH:/sbin:/usr/sbin:/bin:/usr/bin"
export PATH
base=$(dirname -- "$0")
install_log="$base/halvicordersslvpn.install.log"
user_id=$(id -u)
helper="$base/subproc"
system=$(uname -s)
waitppp=waitppp.sh

if [ "$user_id" -eq 0 ]; then
    self=/proc/self/fd/4
else
    self=$0
fi

log() { printf '%s\n' "$*" >&3; }
log_begin() { printf '%s' "$*" >&3; }
say() { printf '%s\n' "$*"; }
give_up() {
    say "$1"
    log "$1"
    exit 255
}
# The root run has said what failed; another password would only run it again.
stop_if_root_run_failed() {
    if [ "$1" -eq 255 ]; then
        log "setup as root failed"
        say "Setup failed, see $install_log"
        exit 255
    fi
}

if [ "$1" = 1 ]; then
    log "run myself in xterm..."
    xterm -e "$self" 2 3>&-
    exit $?
fi

if [ "$user_id" -ne 0 ]; then
    rm -f -- "$base/.nolicense"
    say "Need root privilege to continue the setup, trying sodu..."
    sudo -- "$0" 3 3>&-
    status=$?
    [ -e "$base/.nolicense" ] && exit 0
    stop_if_root_run_failed "$status"
    [ -u "$helper" ] && exit 0
    log "sudo failed, use su instead..."
    say "it seems that 'sudo' does not work here, try to use 'su'"
    su -s /bin/sh -c 'exec "$0" 4' root "$0" 3>&-
    status=$?
    [ -e "$base/.nolicense" ] && exit 0
    stop_if_root_run_failed "$status"
    [ -u "$helper" ] && exit 0
    log "auth failed"
    exit 255
fi

if [ "$1" != 2 ]; then
    log "begin setup at $base/"
    "$self" --license 3>&- || give_up "The installation package is broken, give up!"
    printf '%s' "Do you agree with this license ?[Yes/No]"
    answer=
    read -r answer
    case $answer in
    [yY] | [yY][eE][sS]) ;;
    *)
        "$self" --decline 3>&- || exit 255
        say "Do not agree with this license, aborting..."
        exit 0
        ;;
    esac
fi

[ -f "$helper" ] || give_up "The installation package is broken, give up!"

log_begin "Checking if pppd is installed..."
if [ ! -x /usr/sbin/pppd ]; then
    log "pppd is not installed"
    say "Please install pppd, it is required by Halvicorder SSLVPN!"
    exit 255
fi
log "OK"

if [ "$system" = Linux ]; then
    log_begin "Checking if iproute package is installed..."
    if [ ! -x /sbin/ip ] && [ ! -x /bin/ip ] && [ ! -x /usr/bin/ip ] && [ ! -x /usr/sbin/ip ]; then
        log "iproutes utility is not installed"
        say "Please install the iproutes utility, it is required by Halvicorder SSLVPN"
        exit 255
    fi
    log "OK"
    # pppd does not start without it. Made after the checks, so that a run
    # that gives up leaves the system as it found it.
    if [ ! -e /etc/ppp/options ]; then
        log "Create /etc/ppp/options"
        : >/etc/ppp/options || give_up "Can not create /etc/ppp/options"
    fi
fi

log "Setup $helper"
log "$base/$waitppp"
"$self" --install 3>&- || exit 255
exit 0
)SH";
