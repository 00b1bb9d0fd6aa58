#!/usr/bin/env bash
# Two private "hosts on a LAN" for mDNS tests: network namespaces A and B joined
# by a veth pair, each with its own dbus-daemon (socket under WORKDIR) and its
# own avahi-daemon (private /run, no chroot, only the veth interface). Nothing
# runs in the machine's own network namespace.
#
#   avahi_netns.sh up WORKDIR            prints BUS_A=... and BUS_B=... lines
#   avahi_netns.sh browse WORKDIR TYPE   prints avahi-browse's parsable lines for
#                                        TYPE as seen from B (resolved, with TXT)
#   avahi_netns.sh publish WORKDIR NAME TYPE PORT
#                                        publishes a service from B (until down)
#   avahi_netns.sh down WORKDIR          stops everything by PID, deletes the namespaces
#
# Needs root. Every wait is bounded.
set -euo pipefail

cmd=${1:?usage: avahi_netns.sh up|browse|down WORKDIR [TYPE]}
work=${2:?usage: avahi_netns.sh up|browse|down WORKDIR [TYPE]}
state="$work/state"

log() { echo "avahi_netns: $*" >&2; }

# Waits until "$@" succeeds, at most $limit tenths of a second.
wait_for() {
  local limit=$1; shift
  local i
  for ((i = 0; i < limit; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Alive and not a zombie (an exited daemon whose new parent has not reaped it yet).
# Read from /proc: ps is not on every machine.
running() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != Z ]]
}

stop_pid() {
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local i
  for ((i = 0; i < 30; i++)); do
    running "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

down() {
  [[ -f "$state" ]] || return 0
  # shellcheck disable=SC1090
  source "$state"
  for pid in ${PUBLISH_PIDS:-} ${AVAHI_PIDS:-} ${DBUS_PIDS:-}; do stop_pid "$pid"; done
  for ns in ${NAMESPACES:-}; do ip netns del "$ns" 2>/dev/null || true; done
  rm -f "$state"
}

avahi_state_is_running() { # bus
  DBUS_SYSTEM_BUS_ADDRESS=$1 timeout 2 dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
    org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'
}

up() {
  mkdir -p "$work"
  chmod 755 "$work"  # the avahi user must reach the bus sockets
  local id
  id=$(printf '%06x' $(( (RANDOM << 8 ^ RANDOM ^ $$) & 0xffffff )))
  local nsA="tavelo-mdns-a-$id" nsB="tavelo-mdns-b-$id"
  local ifA="tva$id" ifB="tvb$id"
  : >"$state"
  echo "NAMESPACES=\"$nsA $nsB\"" >>"$state"
  trap 'log "setup failed; cleaning up"; down; exit 1' ERR

  ip netns add "$nsA"
  ip netns add "$nsB"
  ip link add name "$ifA" netns "$nsA" type veth peer name "$ifB" netns "$nsB"
  ip -n "$nsA" addr add 10.231.77.1/24 dev "$ifA"
  ip -n "$nsB" addr add 10.231.77.2/24 dev "$ifB"
  for pair in "$nsA:$ifA" "$nsB:$ifB"; do
    # IPv4 only: no link-local IPv6 address for the daemons to announce instead.
    ip netns exec "${pair%%:*}" sh -c "echo 1 >/proc/sys/net/ipv6/conf/${pair#*:}/disable_ipv6" 2>/dev/null || true
    ip -n "${pair%%:*}" link set lo up
    ip -n "${pair%%:*}" link set "${pair#*:}" up multicast on
  done

  local dbus_pids="" avahi_pids=""
  for side in a b; do
    local ns iface dir bus
    if [[ $side == a ]]; then ns=$nsA iface=$ifA; else ns=$nsB iface=$ifB; fi
    dir="$work/$side"
    mkdir -p "$dir"
    chmod 755 "$dir"
    bus="unix:path=$dir/bus"
    cat >"$dir/dbus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>$bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
    cat >"$dir/avahi.conf" <<CONF
[server]
host-name=tavelo-test-$side-$id
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=$iface
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no
[reflector]
enable-reflector=no
CONF
    ip netns exec "$ns" dbus-daemon --config-file="$dir/dbus.conf" --nofork --nopidfile \
      >"$dir/dbus.log" 2>&1 &
    dbus_pids+=" $!"
    echo "DBUS_PIDS=\"$dbus_pids\"" >>"$state"
    wait_for 100 test -S "$dir/bus" || { log "dbus-daemon in $ns did not come up"; false; }

    # A private /run for this daemon only: its pid file and socket stay out of the machine's.
    DBUS_SYSTEM_BUS_ADDRESS=$bus ip netns exec "$ns" unshare -m sh -c \
      'mount -t tmpfs -o mode=755 tavelo-mdns-run /run && exec avahi-daemon -f "$1" --no-chroot --no-rlimits --no-proc-title' \
      avahi-daemon "$dir/avahi.conf" >"$dir/avahi.log" 2>&1 &
    avahi_pids+=" $!"
    echo "AVAHI_PIDS=\"$avahi_pids\"" >>"$state"
    echo "BUS_$(echo "$side" | tr a-z A-Z)=$bus" >>"$work/buses"
  done

  for side in a b; do
    wait_for 150 avahi_state_is_running "unix:path=$work/$side/bus" || {
      log "avahi-daemon $side did not reach the running state"
      cat "$work/$side/avahi.log" >&2 || true
      false
    }
  done
  trap - ERR
  cat "$work/buses"
}

browse() {
  local type=${3:?browse needs a service type}
  local bus="unix:path=$work/b/bus"
  local i out nsB
  # shellcheck disable=SC1090
  source "$state"
  nsB=${NAMESPACES#* }
  for ((i = 0; i < 15; i++)); do
    out=$(DBUS_SYSTEM_BUS_ADDRESS=$bus timeout 5 ip netns exec "$nsB" avahi-browse -r -p -t "$type" 2>/dev/null || true)
    if grep -q "^=;" <<<"$out"; then
      grep "^=;" <<<"$out"
      return 0
    fi
    sleep 0.5
  done
  log "nothing of type $type found from B"
  return 1
}

publish() {
  local name=${3:?publish needs a name} type=${4:?publish needs a type} port=${5:?publish needs a port}
  local bus="unix:path=$work/b/bus" nsB out="$work/publish.$RANDOM.log"
  # shellcheck disable=SC1090
  source "$state"
  nsB=${NAMESPACES#* }
  DBUS_SYSTEM_BUS_ADDRESS=$bus ip netns exec "$nsB" avahi-publish-service "$name" "$type" "$port" >"$out" 2>&1 &
  echo "PUBLISH_PIDS=\"${PUBLISH_PIDS:-} $!\"" >>"$state"
  wait_for 100 grep -q "Established" "$out" || { log "publishing from B failed: $(cat "$out")"; return 1; }
}

case "$cmd" in
  up) up ;;
  browse) browse "$@" ;;
  publish) publish "$@" ;;
  down) down ;;
  *) echo "usage: avahi_netns.sh up|browse|down WORKDIR [TYPE]" >&2; exit 2 ;;
esac
