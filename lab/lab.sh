#!/usr/bin/env bash
# Traffic lab: records one labelled capture of benign and malicious traffic between network
# namespaces, without touching the host's own network.
#
#   sudo lab/lab.sh NAME [SEED]      -> lab/out/NAME.pcap and lab/out/NAME.labels
#   sudo lab/lab.sh --install        -> installs the tools with apt-get
#
# Layout (every address lives only inside the namespaces made here, SUBNET from LAB_SUBNET):
#
#   <p>sw   bridge br0, tcpdump on br0 (nanosecond timestamps)
#   <p>srv  10.77.S.10  nginx :80, dnsmasq :53, two iperf3 servers :5201 :5202
#   <p>c1   10.77.S.21  benign client        <p>c2  10.77.S.22  benign client
#   <p>a1   10.77.S.66  attacker             <p>a2  10.77.S.67  attacker
#
# Every flow is labelled by the address of the host that started it: the labels file lists
# each client address with "Benign" or "Malicious". The seed varies counts, rates, ports and
# sizes so that two runs differ. Every traffic job is bounded in count and in time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns.sh source-path=SCRIPTDIR
. "$here/netns.sh"
tools=(nginx curl wrk dnsmasq-base dnsutils iperf3 nmap hping3 slowhttptest tcpdump ethtool
       iproute2 xz-utils)

if [ "${1:-}" = "--install" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${tools[@]}"
  exit 0
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 NAME [SEED]   (or: $0 --install)" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "lab.sh must run as root (network namespaces)" >&2; exit 1; }
for t in ip nginx curl wrk dnsmasq dig iperf3 nmap hping3 slowhttptest tcpdump ethtool; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run $0 --install)" >&2; exit 1; }
done

name=$1
seed=${2:-1}
subnet=${LAB_SUBNET:-0}
prefix=${LAB_PREFIX:-flab${subnet}-}
outdir=${LAB_OUT:-$here/out}
mkdir -p "$outdir"
net=10.77.$subnet
srv=$net.10
declare -A addr=([srv]=$net.10 [c1]=$net.21 [c2]=$net.22 [a1]=$net.66 [a2]=$net.67)
RANDOM=$seed

work=$(mktemp -d /tmp/lab-XXXXXX)
chmod 755 "$work"
pids=()

cleanup() { remove_lab c1 c2 a1 a2 srv sw; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the network ------------------------------------------------------------------------
make_namespaces sw srv c1 c2 a1 a2
make_bridge
for h in srv c1 c2 a1 a2; do attach "$h" "${addr[$h]}"; done

# --- the servers ------------------------------------------------------------------------
mkdir -p "$work/www" "$work/nginx"
for i in $(seq 1 20); do
  text "$(rnd 300 6000)" "page $i of the lab web site, served by the lab's web server" \
    >"$work/www/page$i.html"
done
text 2048 "static file of the lab web site" >"$work/www/index.html"
text "$(rnd 60000 200000)" "a larger static file, fetched whole" >"$work/www/file.bin"
text 1500000 "a big download" >"$work/www/big.bin"
chmod -R a+rX "$work/www"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000;
  keepalive_timeout 30s;
  server {
    listen $srv:80;
    root $work/www;
    location / { }
  }
}
EOF
in_ns srv nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' \
  >"$work/nginx.out" 2>&1 &
pids+=($!)
in_ns srv dnsmasq --keep-in-foreground --no-resolv --no-hosts --conf-file=/dev/null \
  --listen-address="$srv" --bind-interfaces --port=53 --user=root \
  --address=/lab.test/"$srv" --host-record=www.example.lab,"$srv" --log-facility=- \
  --pid-file="$work/dnsmasq.pid" >"$work/dnsmasq.out" 2>&1 &
pids+=($!)
for port in 5201 5202; do
  in_ns srv iperf3 -s -B "$srv" -p "$port" >"$work/iperf3-$port.out" 2>&1 &
  pids+=($!)
done
for _ in $(seq 1 50); do  # wait until nginx answers
  in_ns c1 curl -s -o /dev/null --max-time 1 "http://$srv/index.html" && break
  sleep 0.1
done

# --- the capture ------------------------------------------------------------------------
pcap=$outdir/$name.pcap
ip netns exec "${prefix}sw" tcpdump -i br0 -n -Z root -s 0 -B 32768 --time-stamp-precision=nano -w "$pcap" \
  >"$work/tcpdump.out" 2>&1 &
tcpdump_pid=$!  # tcpdump itself (ip netns exec execs it), so that it can stop cleanly
pids+=($tcpdump_pid)
sleep 1.5

# --- benign traffic ---------------------------------------------------------------------
# A client's work, run inside its namespace. Arguments: its address, the server, the iperf3
# port, then seed-drawn numbers.
benign() {
  local me=$1 srv=$2 iport=$3 rounds=$4 curls=$5 pages=$6 queries=$7 bulk=$8 wdelay=$9
  local jobs=()
  # Keep-alive HTTP: wrk with a few persistent connections, paced by a delay per request.
  (
    printf 'function delay() return %d end\n' "$wdelay" >"/tmp/wrk-$me.lua"
    for _ in $(seq 1 "$rounds"); do
      timeout 20 wrk -t1 -c"$((2 + RANDOM % 3))" -d"$((2 + RANDOM % 3))"s \
        -s "/tmp/wrk-$me.lua" "http://$srv/page$((1 + RANDOM % 20)).html" >/dev/null 2>&1
      sleep "0.$((RANDOM % 9 + 1))"
    done
    rm -f "/tmp/wrk-$me.lua"
  ) &
  jobs+=($!)
  # Short connections: one curl per request, some for a larger file.
  (
    for i in $(seq 1 "$curls"); do
      if [ $((i % 3)) -eq 0 ]; then f=file.bin; else f="page$((1 + RANDOM % 20)).html"; fi
      timeout 10 curl -s -o /dev/null --max-time 8 "http://$srv/$f"
      sleep "0.$((RANDOM % 5))$((RANDOM % 10))"
    done
  ) &
  jobs+=($!)
  # Browsing sessions: several pages over one kept-alive connection.
  (
    for _ in $(seq 1 "$pages"); do
      urls=()
      for _ in $(seq 1 $((4 + RANDOM % 8))); do urls+=("http://$srv/page$((1 + RANDOM % 20)).html"); done
      outs=()
      for _ in "${urls[@]}"; do outs+=(-o /dev/null); done
      timeout 15 curl -s --max-time 12 "${outs[@]}" "${urls[@]}"
      sleep "0.$((RANDOM % 9))"
    done
  ) &
  jobs+=($!)
  # DNS: single lookups from fresh ports, a batch from one fixed port, a batch over TCP.
  (
    for _ in $(seq 1 "$queries"); do
      timeout 5 dig +short +tries=1 +time=2 @"$srv" "host$RANDOM.lab.test" >/dev/null
      sleep "0.0$((RANDOM % 10))"
    done
    names=()
    for _ in $(seq 1 $((12 + RANDOM % 20))); do names+=("h$RANDOM.lab.test"); done
    timeout 20 dig -b "$me#$((20000 + RANDOM % 20000))" +tries=1 +time=2 +short @"$srv" \
      "${names[@]}" >/dev/null
    timeout 20 dig +tcp +keepopen +tries=1 +time=2 +short @"$srv" "${names[@]}" >/dev/null
  ) &
  jobs+=($!)
  # Bulk transfers: a TCP upload, a TCP download and a paced UDP stream through iperf3.
  (
    sleep "$((RANDOM % 5))"
    timeout 30 iperf3 -c "$srv" -p "$iport" -n "${bulk}K" >/dev/null 2>&1
    sleep 1
    timeout 30 iperf3 -c "$srv" -p "$iport" -R -n "$((bulk / 2))K" >/dev/null 2>&1
    sleep 1
    timeout 30 iperf3 -c "$srv" -p "$iport" -u -b "$((1 + RANDOM % 3))M" -t 2 -l 1000 \
      >/dev/null 2>&1
    sleep 1
    timeout 60 curl -s -o /dev/null --limit-rate 400k --max-time 50 "http://$srv/big.bin"
  ) &
  jobs+=($!)
  wait "${jobs[@]}"
}

# --- malicious traffic ------------------------------------------------------------------
attack() {
  local me=$1 srv=$2 flavour=$3 scanports=$4 repeats=$5 floodcount=$6 slowconns=$7 sport=$8
  local jobs=()
  # Port scans: a SYN scan and a connect scan over many ports (short flows), then the same
  # few ports probed again and again from one fixed source port (long flows).
  (
    timeout 60 nmap -n -Pn -sS -T4 --max-retries 1 -p "1-$scanports" "$srv" >/dev/null 2>&1
    timeout 60 nmap -n -Pn -sT -T4 --max-retries 1 -p "1-$((scanports / 2))" "$srv" >/dev/null 2>&1
    for _ in $(seq 1 "$repeats"); do
      timeout 20 nmap -n -Pn -sS -T4 --max-retries 0 -g "$sport" -p 1-120 "$srv" >/dev/null 2>&1
      sleep "0.$((RANDOM % 10))"
    done
  ) &
  jobs+=($!)
  # Floods: a SYN flood and a UDP flood, each from one fixed source port and from changing
  # source ports; counts and intervals bounded.
  (
    sleep "$((RANDOM % 4))"
    timeout 30 hping3 -q -S -p 80 -s "$((sport + 1))" -k -c "$floodcount" -i u400 "$srv" >/dev/null 2>&1
    timeout 30 hping3 -q -S -p 80 -c "$((floodcount / 2))" -i u300 "$srv" >/dev/null 2>&1
    timeout 30 hping3 -q --udp -p 53 -s "$((sport + 2))" -k -d "$((40 + RANDOM % 200))" \
      -c "$floodcount" -i u400 "$srv" >/dev/null 2>&1
    timeout 30 hping3 -q --udp -p "$((9000 + RANDOM % 1000))" -d 512 -c "$((floodcount / 2))" \
      -i u500 "$srv" >/dev/null 2>&1
  ) &
  jobs+=($!)
  # Slow HTTP: connections held open by dribbling headers, a body, or reading slowly.
  (
    case $flavour in
      headers) mode=(-H -i "$((2 + RANDOM % 3))") ;;
      body) mode=(-B -i "$((2 + RANDOM % 3))" -s 8192) ;;
      read) mode=(-X -w 16 -y 256 -n "$((1 + RANDOM % 2))" -z 64 -k 4) ;;
    esac
    url=http://$srv/page1.html
    [ "$flavour" = read ] && url=http://$srv/file.bin
    timeout 70 slowhttptest "${mode[@]}" -c "$slowconns" -r "$((5 + RANDOM % 15))" \
      -l "$((35 + RANDOM % 15))" -x 24 -p 3 -u "$url" >/dev/null 2>&1
  ) &
  jobs+=($!)
  wait "${jobs[@]}"
}

flavours=(headers body read)
f1=${flavours[$((RANDOM % 3))]}
f2=${flavours[$((RANDOM % 3))]}
jobs=()
in_ns c1 bash -c "RANDOM=$(rnd 1 30000); $(declare -f benign); benign ${addr[c1]} $srv 5201 $(rnd 3 6) $(rnd 40 80) \
  $(rnd 8 16) $(rnd 20 60) $(rnd 1500 4000) $(rnd 15 60)" &
jobs+=($!)
in_ns c2 bash -c "RANDOM=$(rnd 1 30000); $(declare -f benign); benign ${addr[c2]} $srv 5202 $(rnd 3 6) $(rnd 40 80) \
  $(rnd 8 16) $(rnd 20 60) $(rnd 1500 4000) $(rnd 15 60)" &
jobs+=($!)
in_ns a1 bash -c "RANDOM=$(rnd 1 30000); $(declare -f attack); attack ${addr[a1]} $srv $f1 $(rnd 400 1000) $(rnd 16 30) \
  $(rnd 800 2000) $(rnd 20 50) $(rnd 30000 40000)" &
jobs+=($!)
in_ns a2 bash -c "RANDOM=$(rnd 1 30000); $(declare -f attack); attack ${addr[a2]} $srv $f2 $(rnd 400 1000) $(rnd 16 30) \
  $(rnd 800 2000) $(rnd 20 50) $(rnd 40001 50000)" &
jobs+=($!)
pids+=("${jobs[@]}")
wait "${jobs[@]}" || true

sleep 2
kill -TERM "$tcpdump_pid"  # background jobs of a script ignore SIGINT
wait "$tcpdump_pid" || true
cat "$work/tcpdump.out" >&2
grep -q '^0 packets dropped by kernel' "$work/tcpdump.out" ||
  echo "warning: tcpdump reports dropped packets; the capture misses some traffic" >&2

{
  echo "# LAB_SUBNET=$subnet lab/lab.sh $name $seed"
  echo "# address label role"
  echo "${addr[c1]} Benign client"
  echo "${addr[c2]} Benign client"
  echo "${addr[a1]} Malicious attacker (scans, floods, slow HTTP $f1)"
  echo "${addr[a2]} Malicious attacker (scans, floods, slow HTTP $f2)"
} >"$outdir/$name.labels"
echo "wrote $pcap and $outdir/$name.labels" >&2
