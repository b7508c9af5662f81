#!/usr/bin/env bash
# Builds the benchmark captures in bench/out/ (git-ignored) from real traffic.
#
# The traffic runs on the loopback interface of a network namespace of its own (nothing
# leaves it, nothing of other programs gets in): nginx driven by wrk (keep-alive connections
# that nginx ends after a fixed number of requests, and one request per connection with
# "Connection: close"), dnsmasq answering dnsperf (a few long UDP flows) and single DNS
# queries from new sockets (two-packet flows), and UDP request/response exchanges with a
# small echo server (bench/udptraffic.py). tcpdump records it with nanosecond timestamps.
# Every request count is fixed and every program runs under a time limit.
#
# bench/gencap then replicates each recorded unit, giving every replica its own 10.x.y.z
# addresses and moving it forward in time, up to the packet count of the benchmark:
#
#   A.pcap        5.5 M packets, few long flows (tens of thousands of flows)
#   B.pcap        5.5 M packets, many short flows (about 300,000; about 100,000 of 15+ packets)
#   A-nockpt.pcap, B-nockpt.pcap   the same with an ARP frame in front of each checkpoint
#                 count, so that no checkpoint is taken: the packet path alone, full length
#   C.pcap        1.5 M packets: 100,000 copies of one real 15-packet TCP flow, interleaved,
#                 so that the 1,500,000 checkpoint finds exactly 100,000 qualifying flows
#                 and the earlier ones none
#
# Usage: bench/make-captures.sh [--force]     (root: namespaces, tcpdump, apt-get)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$here/out
work=$out/work
packets=5500000

# Traffic of one unit. A: long keep-alive connections (nginx ends each after 100 requests),
# a few dnsperf clients, long UDP exchanges. B: keep-alive connections of 16 requests (flows
# of 15+ packets), one-request connections, single DNS queries, short and long exchanges.
a_keepalive_requests=150000
a_dnsperf_queries=20000
a_udp_flows=100 a_udp_exchanges=100
b_keepalive_requests=82000
b_close_requests=6500
b_dns_queries=3000
b_udp_short_flows=1000 b_udp_short_exchanges=3
b_udp_long_flows=200 b_udp_long_exchanges=20

if [ "${1:-}" != "--inside" ]; then
  force=${1:-}
  if [ "$(id -u)" -ne 0 ]; then
    echo "make-captures.sh: run as root (network namespace, tcpdump)" >&2
    exit 1
  fi
  need=(nginx-light wrk tcpdump dnsmasq-base dnsperf python3 g++ iproute2)
  missing=()
  for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    # Keep the package scripts from starting the system's own nginx.
    policy=/usr/sbin/policy-rc.d
    made_policy=""
    if [ ! -e $policy ]; then
      printf '#!/bin/sh\nexit 101\n' > $policy && chmod +x $policy && made_policy=1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    [ -n "$made_policy" ] && rm -f $policy
  fi
  mkdir -p "$out"
  g++ -O2 -std=c++20 -Wall -Wextra -Werror "$here/gencap.cpp" -o "$out/gencap"
  if [ "$force" = "--force" ] || [ ! -s "$out/base-A.pcap" ] || [ ! -s "$out/base-B.pcap" ]; then
    rm -rf "$work"
    mkdir -p "$work"
    # A private network namespace: its own loopback interface, its own port range.
    unshare --net "$0" --inside
  fi
  cd "$out"
  ./gencap stats base-A.pcap
  ./gencap stats base-B.pcap
  ./gencap replicate --packets $packets --gap-ms 1000 --out A.pcap base-A.pcap
  ./gencap replicate --packets $packets --gap-ms 1000 --out B.pcap base-B.pcap
  ./gencap replicate --packets $packets --gap-ms 1000 --skip-checkpoints --out A-nockpt.pcap base-A.pcap
  ./gencap replicate --packets $packets --gap-ms 1000 --skip-checkpoints --out B-nockpt.pcap base-B.pcap
  ./gencap replicate --interleave --flow 15 --packets 1500000 --out C.pcap base-B.pcap
  for f in A B A-nockpt B-nockpt C; do
    printf '%s: ' "$f.pcap"
    ./gencap stats "$f.pcap"
  done | tee captures.txt
  exit 0
fi

# ---- inside the namespace ----
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

ip link set lo up
# Ethernet-sized packets, as on a real network.
ip link set lo mtu 1500
# Ephemeral ports of this namespace only: room for every connection of a unit.
sysctl -qw net.ipv4.ip_local_port_range="10000 65000"

mkdir -p "$work/www" "$work/tmp"
head -c 100 /dev/zero | tr '\0' s > "$work/www/s"
head -c 700 /dev/zero | tr '\0' m > "$work/www/m"
head -c 2400 /dev/zero | tr '\0' l > "$work/www/l"
cat > "$work/nginx.conf" <<EOF
daemon off;
user root;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  root $work/www;
  server { listen 127.0.0.2:8081; keepalive_requests 100; }
  server { listen 127.0.0.2:8082; keepalive_requests 16; }
  server { listen 127.0.0.2:8083; }
}
EOF
# Requests of varied size; the process ends once it has its count of responses.
cat > "$work/count.lua" <<'EOF'
local limit = tonumber(os.getenv("WRK_REQUESTS") or "1000")
local paths = {"/s", "/s", "/s", "/m", "/l"}
local count = 0
function request()
  return wrk.format(nil, paths[math.random(#paths)])
end
function response(status, headers, body)
  count = count + 1
  if count >= limit then os.exit(0) end
end
EOF
for i in $(seq 1 "$a_dnsperf_queries"); do echo "q$i.bench.test A"; done > "$work/queries.txt"

nginx -c "$work/nginx.conf" & pids+=($!)
dnsmasq --keep-in-foreground --no-resolv --no-hosts --listen-address=127.0.0.3 \
  --bind-interfaces --port=53 --address=/bench.test/127.0.0.9 --user=root \
  --pid-file="$work/dnsmasq.pid" --cache-size=0 & pids+=($!)
timeout 600 python3 "$here/udptraffic.py" echo 127.0.0.4 9000 600 & echo_pid=$!; pids+=("$echo_pid")
sleep 1

# wrk REQUESTS CONNECTIONS URL [header]
run_wrk() {
  local n=$1 c=$2 url=$3
  shift 3
  WRK_REQUESTS=$n timeout 120 wrk -t1 -c"$c" -d100s -s "$work/count.lua" "$@" "$url" >/dev/null
}

record() {
  local name=$1
  shift
  tcpdump -i lo -n -s 0 -B 262144 --time-stamp-precision=nano -w "$out/base-$name.pcap" \
    2> "$work/tcpdump-$name.log" &
  local td=$!
  pids+=("$td")
  sleep 1
  "$@"
  sleep 1
  kill -INT $td
  wait $td || true
  cat "$work/tcpdump-$name.log" >&2
  if ! grep -q "^0 packets dropped by kernel" "$work/tcpdump-$name.log"; then
    echo "make-captures.sh: tcpdump dropped packets of unit $name" >&2
    exit 1
  fi
}

unit_a() {
  run_wrk $a_keepalive_requests 32 http://127.0.0.2:8081/ &
  local w=$!
  timeout 120 dnsperf -s 127.0.0.3 -d "$work/queries.txt" -c 4 -n 1 -l 60 -Q 5000 >/dev/null &
  local d=$!
  timeout 120 python3 "$here/udptraffic.py" exchange 127.0.0.4 9000 $a_udp_flows $a_udp_exchanges
  wait $w $d
}

unit_b() {
  run_wrk $b_keepalive_requests 40 http://127.0.0.2:8082/ &
  local w1=$!
  run_wrk $b_close_requests 10 http://127.0.0.2:8083/ -H "Connection: close" &
  local w2=$!
  timeout 120 python3 "$here/udptraffic.py" dns 127.0.0.3 $b_dns_queries &
  local d=$!
  timeout 120 python3 "$here/udptraffic.py" exchange 127.0.0.4 9000 $b_udp_short_flows $b_udp_short_exchanges &
  local u=$!
  timeout 120 python3 "$here/udptraffic.py" exchange 127.0.0.4 9000 $b_udp_long_flows $b_udp_long_exchanges
  wait $w1 $w2 $d $u
}

record A unit_a
record B unit_b
