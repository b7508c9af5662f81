#!/usr/bin/env bash
# Broad traffic lab: one run records every benign kind and every attack family at once, each
# from a host (a network namespace) of its own, against one server namespace with many
# services, plus web traffic over the loopback of a namespace of its own. Nothing touches the
# host's own network.
#
#   sudo lab/broad.sh NAME [SEED]   -> lab/out/NAME.pcap, NAME.labels (the bridge)
#                                      lab/out/NAME-lo.pcap, NAME-lo.labels (the loopback)
#                                      NAME.check (flows per labels line), NAME.log
#   sudo lab/broad.sh --install     -> the tools, from Debian (apt-get)
#   lab/broad.sh --families         -> the families, one a line: NAME LABEL
#   lab/broad.sh --plan [SEED]      -> the plan of the busy, serial and slow hosts
#
# LAB_SUBNET (0-255) picks 10.77.SUBNET.0/24 and the namespace names, so runs can go on at
# once; LAB_OUT the output directory (default lab/out/, which git ignores). The families and
# what they run: lab/families.sh and lab/README.md. Each host's address is labelled with its
# family's label (Benign or Malicious) and the family's name; a serial attacker's address has a
# line per family with the span in which it ran it.
#
# Besides one host per kind and family: busy benign hosts that mix many kinds at once with
# bursts, serial attackers that run attack families one after another, and a slow password
# guesser, against the server and two more (a second web server, a data server).
#
# The run stops at the first error of its own; a host whose family fails does too, after the
# captures (the labels are then not written). A host that reaches its time limit is expected
# now and then (a rate-limited link) and only reported.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns.sh source-path=SCRIPTDIR disable=SC1091
. "$here/netns.sh"
tools=(nginx lighttpd curl wget wrk apache2-utils siege dnsmasq-base dnsutils iperf3 nmap hping3
       slowhttptest hydra openssh-server openssh-client redis-server memcached swaks
       python3-aiosmtpd mosquitto mosquitto-clients vsftpd medusa bsdutils tcpdump ethtool iproute2
       openssl xz-utils)
benign=(web-short web-session web-keepalive web-transfer mail ssh-shell ssh-copy redis memcached
        dns-udp dns-tcp stream-udp voip bulk chat syslog metrics mqtt kv-pool)
attack=(scan-syn scan-connect scan-flags scan-udp scan-version flood-syn flood-flags flood-udp
        brute-ssh brute-http brute-kv slow-http request-flood connect-flood brute-ftp brute-smtp
        flood-nping slow-tcp)

if [ "${1:-}" = "--install" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${tools[@]}"
  exit 0
fi
# What the busy hosts mix: the benign kinds that need no single-client server (iperf3), and
# the activities of lab/families.sh that only busy hosts run; each busy host has one burst.
busy_kinds=(web-short web-session web-keepalive web-transfer mail ssh-shell ssh-copy redis
            memcached dns-udp dns-tcp voip chat syslog metrics mqtt kv-pool db stream)
bursts=(web-burst backup poller resolver)
# A serial attacker runs one family of three of these groups, in a drawn order.
declare -A attack_group=(
  [guess]="brute-ssh brute-http brute-kv brute-ftp brute-smtp"
  [flood]="flood-syn flood-flags flood-udp flood-nping request-flood connect-flood"
  [scan]="scan-syn scan-connect scan-flags scan-udp scan-version"
  [slow]="slow-http slow-tcp")
draw() { printf -v "$1" %d $(($2 + RANDOM % ($3 - $2 + 1))); }  # VAR LO HI, in this shell
shuffle() {  # ARRAY_NAME: shuffles the array in place
  local -n _a=$1
  local i j t
  for ((i = ${#_a[@]} - 1; i > 0; i--)); do
    j=$((RANDOM % (i + 1))) t=${_a[i]}
    _a[i]=${_a[j]} _a[j]=$t
  done
}
# The plan of the busy, serial and slow hosts: plan SEED NET prints lines
#   NAMESPACE ADDRESS LABEL FAMILY LINK     (LINK: a rate limit such as 20mbit, or -)
# drawn from a stream of its own, the same for a seed on every machine.
plan() {
  local seed=$1 net=$2 i n g link mix picks
  local -a order kinds groups members
  RANDOM=$((seed * 7919 + 17))
  order=("${bursts[@]}")
  shuffle order
  for i in 0 1 2 3; do
    kinds=("${busy_kinds[@]}")
    shuffle kinds
    draw n 4 6
    mix=${order[i]}
    [ $((RANDOM % 3)) -eq 0 ] && mix+=,${order[(i + 1) % 4]}
    mix+=$(printf ',%s' "${kinds[@]:0:n}")
    link=-
    if [ $((RANDOM % 3)) -eq 0 ]; then draw n 5 60; link=${n}mbit; fi
    echo "u$i $net.$((41 + i)) Benign busy-client:$mix $link"
  done
  for i in 0 1 2; do
    groups=(guess flood scan slow)
    shuffle groups
    picks=
    for g in "${groups[@]:0:3}"; do
      read -ra members <<<"${attack_group[$g]}"
      picks+=,${members[RANDOM % ${#members[@]}]}
    done
    echo "s$i $net.$((121 + i)) Malicious serial:${picks#,} -"
  done
  echo "g0 $net.124 Malicious brute-slow -"
}

if [ "${1:-}" = "--families" ]; then  # the families, one a line: NAME LABEL
  for f in "${benign[@]}" lo-web busy-client; do echo "$f Benign"; done
  for f in "${attack[@]}" brute-slow; do echo "$f Malicious"; done
  exit 0
fi
if [ "${1:-}" = "--plan" ]; then
  plan "${2:-1}" "10.77.${LAB_SUBNET:-0}"
  exit 0
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 NAME [SEED]   (or: $0 --install, $0 --families, $0 --plan [SEED])" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "broad.sh must run as root (network namespaces)" >&2; exit 1; }
for t in ip nginx lighttpd curl wget wrk ab siege dnsmasq dig iperf3 nmap hping3 slowhttptest \
         hydra /usr/sbin/sshd ssh scp redis-server memcached swaks tcpdump ethtool openssl \
         mosquitto mosquitto_sub mosquitto_pub vsftpd medusa nping logger; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run $0 --install)" >&2; exit 1; }
done
py=
for cand in /usr/bin/python3 $(type -ap python3); do  # the Python that has Debian's modules
  if "$cand" -c 'import aiosmtpd' 2>/dev/null; then py=$cand; break; fi
done
[ -n "$py" ] || { echo "no python3 with aiosmtpd (run $0 --install)" >&2; exit 1; }

name=$1
seed=${2:-1}
subnet=${LAB_SUBNET:-0}
prefix=fb${subnet}-
outdir=${LAB_OUT:-$here/out}
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
net=10.77.$subnet
srv=$net.10 web2=$net.11 data=$net.12
RANDOM=$seed
hosts=(srv lo)
declare -A addr=([srv]=$srv) fam=() link=()
for i in "${!benign[@]}"; do h=b$i; hosts+=("$h"); addr[$h]=$net.$((21 + i)); fam[$h]=${benign[$i]}; done
for i in "${!attack[@]}"; do h=m$i; hosts+=("$h"); addr[$h]=$net.$((101 + i)); fam[$h]=${attack[$i]}; done
# the second web server, the data server, then the planned hosts (after the others, whose
# links are drawn as before)
hosts+=(w2 data)
addr[w2]=$web2 addr[data]=$data
planned=()
while read -r h a _ f k; do
  planned+=("$h"); addr[$h]=$a fam[$h]=$f link[$h]=$k
done < <(plan "$seed" "$net")
hosts+=("${planned[@]}")

work=$(mktemp -d /tmp/broadlab-XXXXXX)
chmod 755 "$work"
cleanup() { remove_lab sw "${hosts[@]}"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
bg() { "$@" >>"$work/services.out" 2>&1 & }  # a server, ended by remove_lab

# --- the network: a bridge, one veth per host; some links rate-limited ----------------------
make_namespaces sw "${hosts[@]}"
for h in sw "${hosts[@]}"; do
  in_ns "$h" sysctl -qw net.ipv4.icmp_ratelimit=0  # UDP scans get their answers at once
done
make_bridge
limit_link() {  # HOST RATE: a token bucket both ways
  in_ns "$1" tc qdisc add dev eth0 root tbf rate "$2" burst 32kbit latency 200ms
  in_ns sw tc qdisc add dev "$1" root tbf rate "$2" burst 32kbit latency 200ms
}
for h in "${hosts[@]}"; do
  [ "$h" = lo ] && continue
  attach "$h" "${addr[$h]}"
  case $h in
    srv|w2|data) ;;
    b*|m*) [ $((RANDOM % 3)) -eq 0 ] && limit_link "$h" "$(rnd 2 60)mbit" ;;  # about a third
    *) [ "${link[$h]}" = - ] || limit_link "$h" "${link[$h]}" ;;
  esac
done

# --- the servers --------------------------------------------------------------------------
mkdir -p "$work/www/admin" "$work/files" "$work/run"
for i in $(seq 1 20); do
  text "$(rnd 200 30000)" "page $i of the lab web site" >"$work/www/page$i.html"
done
text 2048 "static file of the lab web site" >"$work/www/index.html"
cp "$work/www/index.html" "$work/www/admin/index.html"
text "$(rnd 40000 300000)" "a larger static file" >"$work/www/file.bin"
text "$(rnd 1000000 4000000)" "a big download" >"$work/www/big.bin"
for i in 1 2 3 4; do head -c "$(rnd 10000 1500000)" /dev/urandom >"$work/files/f$i"; done
echo "admin:$(openssl passwd -apr1 "s3cret$RANDOM")" >"$work/htpasswd"
chmod -R a+rX "$work/www"

nginx_conf() {  # listen address, directory
  cat <<EOF
worker_processes 1;
pid $2/nginx.pid;
error_log $2/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $2/body;
  proxy_temp_path $2/proxy;
  fastcgi_temp_path $2/fastcgi;
  uwsgi_temp_path $2/uwsgi;
  scgi_temp_path $2/scgi;
  keepalive_requests 100000;
  keepalive_timeout $(rnd 10 60)s;
  server {
    listen $1:80;
    root $work/www;
    location / { }
    location /admin/ { auth_basic "lab"; auth_basic_user_file $work/htpasswd; }
  }
}
EOF
}
mkdir -p "$work/nginx" "$work/nginx-lo" "$work/nginx-w2"
nginx_conf "$srv" "$work/nginx" >"$work/nginx/nginx.conf"
nginx_conf 127.0.0.1 "$work/nginx-lo" >"$work/nginx-lo/nginx.conf"
nginx_conf "$web2" "$work/nginx-w2" >"$work/nginx-w2/nginx.conf"
lighttpd_conf() {  # listen address, pid file
  cat <<EOF
server.document-root = "$work/www"
server.bind = "$1"
server.port = 8080
server.pid-file = "$2"
server.max-keep-alive-requests = $(rnd 20 1000)
server.max-connections = 2048
EOF
}
lighttpd_conf "$srv" "$work/lighttpd.pid" >"$work/lighttpd.conf"
lighttpd_conf "$web2" "$work/lighttpd-w2.pid" >"$work/lighttpd-w2.conf"
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
chmod 600 "$work/client_key" "$work/host_key"
cat >"$work/sshd_config" <<EOF
ListenAddress $srv
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
PermitRootLogin yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
MaxStartups 200:30:400
MaxAuthTries 6
LoginGraceTime 15
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
sed -e "s/^ListenAddress .*/ListenAddress $web2/" -e "s|^PidFile .*|PidFile $work/sshd-w2.pid|" \
  "$work/sshd_config" >"$work/sshd_config-w2"
mkdir -p /run/sshd "$work/run-data"
cat >"$work/mosquitto.conf" <<EOF
listener 1883 $srv
allow_anonymous true
persistence false
log_dest none
EOF
cat >"$work/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=$srv
background=NO
anonymous_enable=NO
local_enable=YES
pam_service_name=vsftpd
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
max_clients=400
max_per_ip=200
max_login_fails=$(rnd 2 4)
delay_failed_login=$(rnd 0 1)
secure_chroot_dir=/var/run/vsftpd/empty
xferlog_enable=NO
EOF
mkdir -p /var/run/vsftpd/empty

bg in_ns srv nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;'
bg in_ns srv lighttpd -D -f "$work/lighttpd.conf"
bg in_ns srv "$py" -m http.server 8000 --bind "$srv" --directory "$work/www"
bg in_ns srv "$py" "$here/tools/labnet.py" form "$srv" 8081
bg in_ns srv dnsmasq --keep-in-foreground --no-resolv --no-hosts --conf-file=/dev/null \
  --listen-address="$srv" --bind-interfaces --port=53 --user=root \
  --address=/lab.test/"$srv" --log-facility=- --pid-file="$work/dnsmasq.pid"
for port in 5201 5202; do bg in_ns srv iperf3 -s -B "$srv" -p "$port"; done
bg in_ns srv /usr/sbin/sshd -D -e -f "$work/sshd_config"
bg in_ns srv redis-server --bind "$srv" --port 6379 --requirepass labpass --save '' \
  --appendonly no --protected-mode no --daemonize no --dir "$work/run"
bg in_ns srv memcached -l "$srv" -p 11211 -U 0 -u root
bg in_ns srv "$py" -m aiosmtpd -n -l "$srv:25"
bg in_ns srv "$py" "$here/tools/labnet.py" udp-sink "$srv" 5004
bg in_ns srv "$py" "$here/tools/labnet.py" udp-echo "$srv" 5005
bg in_ns srv "$py" "$here/tools/labnet.py" chat "$srv" 7000
bg in_ns srv "$py" "$here/tools/labnet.py" udp-sink "$srv" 514    # syslog
bg in_ns srv "$py" "$here/tools/labnet.py" tcp-sink "$srv" 601    # syslog over TCP
bg in_ns srv "$py" "$here/tools/labnet.py" udp-sink "$srv" 8125   # metrics
bg in_ns srv "$py" "$here/tools/labnet.py" smtp-auth "$srv" 587   # submission, refuses AUTH
bg in_ns srv mosquitto -c "$work/mosquitto.conf"
bg in_ns srv vsftpd "$work/vsftpd.conf"
# the second web server (web and ssh) and the data server (caches and a database)
bg in_ns w2 nginx -c "$work/nginx-w2/nginx.conf" -p "$work/nginx-w2" -g 'daemon off;'
bg in_ns w2 lighttpd -D -f "$work/lighttpd-w2.conf"
bg in_ns w2 "$py" -m http.server 8000 --bind "$web2" --directory "$work/www"
bg in_ns w2 /usr/sbin/sshd -D -e -f "$work/sshd_config-w2"
bg in_ns data redis-server --bind "$data" --port 6379 --requirepass labpass --save '' \
  --appendonly no --protected-mode no --daemonize no --dir "$work/run-data"
bg in_ns data memcached -l "$data" -p 11211 -U 0 -u root
bg in_ns data "$py" "$here/tools/labnet.py" db-server "$data" 5432
bg in_ns lo nginx -c "$work/nginx-lo/nginx.conf" -p "$work/nginx-lo" -g 'daemon off;'
bg in_ns lo "$py" -m http.server 8000 --bind 127.0.0.1 --directory "$work/www"
for _ in $(seq 1 100); do  # until the slowest servers answer
  in_ns b0 curl -s -o /dev/null --max-time 1 "http://$srv:8081/" &&
    in_ns b0 curl -s -o /dev/null --max-time 1 "http://$srv:8000/index.html" &&
    in_ns lo curl -s -o /dev/null --max-time 1 "http://127.0.0.1:8000/index.html" &&
    in_ns b0 curl -s -o /dev/null --max-time 1 "http://$web2:8000/index.html" &&
    in_ns b0 bash -c "exec 3<>/dev/tcp/$data/5432" 2>/dev/null && break
  sleep 0.2
done

# --- the captures: the bridge with nanosecond stamps, the loopback with microsecond ones -----
pcap=$outdir/$name.pcap lopcap=$outdir/$name-lo.pcap
# a run's labels appear only when it succeeds: none are left from an earlier one
rm -f "$outdir/$name.labels" "$outdir/$name-lo.labels" "$outdir/$name.labels.failed" \
  "$outdir/$name-lo.labels.failed"
ip netns exec "${prefix}sw" tcpdump -i br0 -n -Z root -s 0 -B 65536 --time-stamp-precision=nano -w "$pcap" \
  >"$work/tcpdump.out" 2>&1 &
tcpdump_pid=$!
ip netns exec "${prefix}lo" tcpdump -i lo -n -Z root -s 0 -B 32768 -w "$lopcap" >"$work/tcpdump-lo.out" 2>&1 &
tcpdump_lo_pid=$!
sleep 1.5

# --- the traffic: every family at once, each from its own host ------------------------------
# Time limits: a family ends within about 45 s, a busy host at 60 s, a serial attacker's three
# families within 3 x 21 s and its pauses.
export LAB_WEB2=$web2 LAB_DATA=$data
unset LAB_DEADLINE
jobs=()
declare -A job_host=()
for h in "${hosts[@]}"; do
  case $h in srv|w2|data) continue ;; u*|g*) limit=75 ;; s*) limit=80 ;; *) limit=70 ;; esac
  f=${fam[$h]:-lo-web}
  a=${addr[$h]:-127.0.0.1}
  in_ns "$h" timeout "$limit" bash "$here/families.sh" "$f" "$a" "$srv" "$(rnd 1 30000)" "$py" \
    "$work" >>"$work/families.out" 2>&1 &
  jobs+=($!)
  job_host[$!]=$h
done
failed=()
for j in "${jobs[@]}"; do
  rc=0
  wait "$j" || rc=$?
  h=${job_host[$j]}
  case $rc in
    0) ;;
    124) echo "broad.sh: $name: ${addr[$h]:-127.0.0.1} (${fam[$h]:-lo-web}) reached its time limit" >&2 ;;
    *) failed+=("${addr[$h]:-127.0.0.1} (${fam[$h]:-lo-web}, status $rc)") ;;
  esac
done

sleep 2
kill -TERM "$tcpdump_pid" "$tcpdump_lo_pid"
wait "$tcpdump_pid" "$tcpdump_lo_pid" || true
cat "$work/tcpdump.out" "$work/tcpdump-lo.out" >&2
cp "$work/families.out" "$outdir/$name.log"  # what the tools said, for a family that made nothing
grep -q '^0 packets dropped by kernel' "$work/tcpdump.out" ||
  echo "warning: tcpdump reports dropped packets; the capture misses some traffic" >&2
if [ ${#failed[@]} -gt 0 ]; then
  printf "broad.sh: $name: a host failed: %s\n" "${failed[@]}" >&2
  echo "broad.sh: $name: no labels written; what the tools said: $outdir/$name.log" >&2
  exit 1
fi

{
  echo "# LAB_SUBNET=$subnet lab/broad.sh $name $seed"
  echo "# address label family [start_ns end_ns]"
  for h in "${hosts[@]}"; do
    case $h in
      srv|w2|data|lo) ;;
      b*) echo "${addr[$h]} Benign ${fam[$h]}" ;;
      m*) echo "${addr[$h]} Malicious ${fam[$h]}" ;;
      u*) echo "${addr[$h]} Benign busy-client  # ${fam[$h]#*:}" ;;
      s*) cat "$work/spans/${addr[$h]}" ;;  # a line per family, with its span
      g*) echo "${addr[$h]} Malicious ${fam[$h]}" ;;
    esac
  done
} >"$outdir/$name.labels"
{
  echo "# LAB_SUBNET=$subnet lab/broad.sh $name $seed (its loopback capture)"
  echo "# address label family"
  echo "127.0.0.1 Benign lo-web"
} >"$outdir/$name-lo.labels"
# every labels line must have flows in the capture
for c in "$name" "$name-lo"; do
  if ! "$py" "$here/tools/lablabels.py" check "$outdir/$c.pcap" >"$outdir/$c.check"; then
    mv "$outdir/$c.labels" "$outdir/$c.labels.failed"
    echo "broad.sh: $c: the check failed ($outdir/$c.check); labels moved to $c.labels.failed" >&2
    exit 1
  fi
done
echo "wrote $pcap, $lopcap and their labels" >&2
