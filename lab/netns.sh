# shellcheck shell=bash disable=SC2154  # prefix and work are the caller's
# The lab's network, sourced by broad.sh: network namespaces named $prefix<host>,
# a bridge br0 in namespace "sw", one veth per host on it, and the clean-up of it all. The
# caller sets prefix and work (its temporary directory).

# Runs a command in a host's namespace: in_ns HOST COMMAND...
in_ns() { local h=$1; shift; ip netns exec "$prefix$h" "$@"; }

# Fresh namespaces (one left by an earlier run is removed first): IPv6 off, loopback up.
make_namespaces() {
  local h
  for h in "$@"; do
    ip netns del "$prefix$h" 2>/dev/null || true
    ip netns add "$prefix$h"
    in_ns "$h" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    in_ns "$h" ip link set lo up
  done
}

# The bridge br0 in namespace sw.
make_bridge() {
  in_ns sw ip link add br0 type bridge stp_state 0
  in_ns sw ip link set br0 up
}

# Puts a host on the bridge with an address of the /24: attach HOST ADDRESS. The host's end
# is eth0; the bridge's end has the host's name.
attach() {
  local h=$1 a=$2
  ip -n "${prefix}sw" link add "$h" type veth peer name eth0 netns "$prefix$h"
  ip -n "${prefix}sw" link set "$h" master br0 up
  in_ns "$h" ip addr add "$a/24" dev eth0
  in_ns "$h" ip link set eth0 up
  # Frames as they would be on a wire: no segmentation or receive offloads.
  in_ns "$h" ethtool -K eth0 tx off tso off gso off gro off >/dev/null 2>&1 || true
  in_ns sw ethtool -K "$h" tx off tso off gso off gro off >/dev/null 2>&1 || true
}

# Ends the caller's jobs still running and every process left in the hosts' namespaces, then
# removes the namespaces and the work directory: remove_lab HOST... Only the shell's own job
# table names the jobs: the id of a job that has ended and been waited for may already belong
# to another process (another run's, anyone's), so a list of ids kept from their start is no
# safe list of what to end.
remove_lab() {
  set +e
  local p h
  for p in $(jobs -p); do kill "$p" 2>/dev/null; done
  for h in "$@"; do
    for p in $(ip netns pids "$prefix$h" 2>/dev/null); do kill "$p" 2>/dev/null; done
  done
  sleep 0.5
  for h in "$@"; do
    for p in $(ip netns pids "$prefix$h" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$prefix$h" 2>/dev/null
  done
  rm -rf "$work"
}

# An integer in [lo, hi]: rnd LO HI. RANDOM has 15 bits, so a wider range takes two draws.
rnd() {
  local span=$(($2 - $1 + 1))
  if [ "$span" -le 32768 ]; then echo $(($1 + RANDOM % span)); else echo $(($1 + (RANDOM << 15 | RANDOM) % span)); fi
}
text() { local n=$1; shift; yes "$*" | head -c "$n" || true; }  # n bytes of a repeated line
