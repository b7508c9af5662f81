#!/usr/bin/env bash
# One host's traffic in the broad lab (lab/broad.sh runs it inside the host's namespace):
#
#   families.sh FAMILY MY_ADDRESS SERVER SEED PYTHON WORKDIR
#   families.sh --list            the families and activities this script runs, one a line
#
# FAMILY is one benign kind or one attack family (the lists are in lab/README.md), or
#   busy-client:A,B,...   a busy benign host: the kinds and activities A, B, ... at once
#   serial:F,G,...        attack families F, G, ... one after another, each in a time budget;
#                         each family's span goes to WORKDIR/spans/MY_ADDRESS as labels lines
# The seed draws counts, sizes, rates and pauses, so that two runs of a family differ in rhythm
# as well as in packets. Every job is bounded by a count and by a time (run_for); a family ends
# within about 45 seconds. LAB_DEADLINE (seconds since the epoch), when set, ends the family at
# that time. LAB_WEB2 and LAB_DATA are the addresses of the second web server and of the data
# server (busy hosts use them).
#
# The script stops at its first error. A tool's own failure is not one: attack tools end with
# errors and timeouts by design, so run_for keeps a tool's status out of the script's (only a
# tool that cannot be started is an error), pipelines whose ends may close early say `|| true`,
# and background jobs are waited for without their status.
# The families and activities are functions called by their names:
# shellcheck disable=SC2317
set -euo pipefail
family=${1:-} me=${2:-} srv=${3:-} seed=${4:-1} py=${5:-python3} work=${6:-}
RANDOM=$seed
here=$(cd "$(dirname "$0")" && pwd)

# Runs a tool for at most SECONDS, and never past LAB_DEADLINE: run_for SECONDS COMMAND...
# Past the deadline the family (or a busy host's activity, a subshell) ends here.
run_for() {
  local t=$1 rc=0 left
  shift
  if [ -n "${LAB_DEADLINE:-}" ]; then
    left=$((LAB_DEADLINE - $(date +%s)))
    [ "$left" -ge 1 ] || exit 0
    [ "$left" -ge "$t" ] || t=$left
  fi
  timeout "$t" "$@" || rc=$?
  if [ "$rc" -eq 126 ] || [ "$rc" -eq 127 ]; then
    echo "families.sh: $family: cannot run $1" >&2
    exit "$rc"
  fi
  return 0
}
net() { "$py" "$here/tools/labnet.py" seed "$RANDOM" "$@"; }
net_for() { local t=$1; shift; run_for "$t" "$py" "$here/tools/labnet.py" seed "$RANDOM" "$@"; }
# An integer in [lo, hi]: rnd LO HI. RANDOM has 15 bits, so a wider range takes two draws.
rnd() {
  local span=$(($2 - $1 + 1))
  if [ "$span" -le 32768 ]; then echo $(($1 + RANDOM % span)); else echo $(($1 + (RANDOM << 15 | RANDOM) % span)); fi
}
nap() { sleep "$(rnd 0 "$1").$(rnd 0 9)$(rnd 0 9)"; }  # up to $1.99 seconds
web() { local s=("http://$srv:80" "http://$srv:8080" "http://$srv:8000"); echo "${s[$((RANDOM % 3))]}"; }
web_of() { local srv=$1; web; }  # a web server of another host
page() { echo "page$(rnd 1 20).html"; }
sshopts=(-i "$work/client_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
         -o LogLevel=ERROR -o ConnectTimeout=5)
words() {  # a list of n passwords
  for _ in $(seq 1 "$1"); do echo "pw$RANDOM$((RANDOM % 97))"; done
}

# --- benign kinds ----------------------------------------------------------------------------
family_web_short() {  # one curl per request against three servers, pages and a larger file
  for i in $(seq 1 "$(rnd 20 45)"); do
    f=$(page); [ $((RANDOM % 4)) -eq 0 ] && f=file.bin
    run_for 10 curl -s -o /dev/null --max-time 8 "$(web)/$f"
    nap "$(rnd 0 1)"
  done
}
family_web_session() {  # several pages over one kept-alive connection (curl, wget)
  for _ in $(seq 1 "$(rnd 6 14)"); do
    base=$(web); urls=(); outs=()
    for _ in $(seq 1 "$(rnd 3 14)"); do urls+=("$base/$(page)"); outs+=(-o /dev/null); done
    if [ $((RANDOM % 3)) -eq 0 ]; then
      run_for 15 wget -q -O /dev/null --wait="0.$(rnd 0 5)" "${urls[@]}"
    else
      run_for 15 curl -s --max-time 12 "${outs[@]}" "${urls[@]}"
    fi
    nap 2
  done
}
family_web_keepalive() {  # wrk with one to three persistent connections, paced per request
  printf 'function delay() return %d end\n' "$(rnd 20 250)" >"/tmp/wrk-$me.lua"
  for _ in $(seq 1 "$(rnd 3 6)"); do
    run_for 15 wrk -t1 -c"$(rnd 1 3)" -d"$(rnd 2 5)"s -s "/tmp/wrk-$me.lua" "$(web)/$(page)" \
      >/dev/null 2>&1
    nap 1
  done
  rm -f "/tmp/wrk-$me.lua"
}
family_web_transfer() {  # rate-limited downloads and uploads of large files over HTTP
  for _ in $(seq 1 "$(rnd 3 6)"); do
    if [ $((RANDOM % 2)) -eq 0 ]; then
      run_for 20 curl -s -o /dev/null --limit-rate "$(rnd 200 2000)k" --max-time 15 \
        "$(web)/big.bin"
    else
      head -c "$(rnd 100000 1500000)" /dev/urandom >"/tmp/up-$me"
      run_for 20 curl -s -o /dev/null --limit-rate "$(rnd 200 2000)k" --max-time 15 \
        --data-binary "@/tmp/up-$me" "http://$srv:8081/upload"
      rm -f "/tmp/up-$me"
    fi
    nap 2
  done
}
family_mail() {  # mails of a few lines to a few hundred kilobytes, some with an attachment
  for _ in $(seq 1 "$(rnd 8 18)"); do
    body=$(head -c "$(rnd 100 20000)" /dev/urandom | base64)
    att=()
    if [ $((RANDOM % 3)) -eq 0 ]; then
      head -c "$(rnd 2000 200000)" /dev/urandom >"/tmp/att-$me"; att=(--attach "@/tmp/att-$me")
    fi
    run_for 15 swaks -S -S --server "$srv" --port 25 --from "u$RANDOM@lab.test" \
      --to "v$RANDOM@lab.test" --h-Subject "report $RANDOM" --body "$body" "${att[@]}" \
      >/dev/null 2>&1
    rm -f "/tmp/att-$me"
    nap 2
  done
}
family_ssh_shell() {  # interactive shells: commands typed a key at a time
  for _ in $(seq 1 "$(rnd 2 3)"); do
    net typing "$(rnd 8 15)" "$(rnd 80 400)" |
      run_for 25 ssh -tt "${sshopts[@]}" "root@$srv" >/dev/null 2>&1 || true  # typing ends by SIGPIPE
    nap 1
  done
}
family_ssh_copy() {  # file copies and one-shot commands over ssh
  for _ in $(seq 1 "$(rnd 4 8)"); do
    case $((RANDOM % 3)) in
      0) head -c "$(rnd 20000 2000000)" /dev/urandom >"/tmp/scp-$me"
         run_for 20 scp -q "${sshopts[@]}" -l "$(rnd 2000 40000)" "/tmp/scp-$me" \
           "root@$srv:$work/files/up-$me" ;;
      1) run_for 20 scp -q "${sshopts[@]}" "root@$srv:$work/files/f$(rnd 1 4)" "/tmp/scp-$me" ;;
      2) run_for 10 ssh "${sshopts[@]}" "root@$srv" "ls -l $work/files; uptime" >/dev/null ;;
    esac
    rm -f "/tmp/scp-$me"
    nap 2
  done
}
family_redis() {  # cache sessions: gets and sets over kept connections
  net_for 45 kv redis "$srv" 6379 "$(rnd 4 8)" "$(rnd 15 60)" "$(rnd 20 400)" labpass
}
family_memcached() {
  net_for 45 kv memcached "$srv" 11211 "$(rnd 4 8)" "$(rnd 15 60)" "$(rnd 20 400)"
}
family_dns_udp() {  # single lookups from fresh ports, batches from one fixed port
  for _ in $(seq 1 "$(rnd 20 50)"); do
    run_for 5 dig +short +tries=1 +time=2 @"$srv" "host$RANDOM.lab.test" >/dev/null
    sleep "0.0$(rnd 0 9)"
  done
  for _ in $(seq 1 "$(rnd 2 4)"); do
    names=(); for _ in $(seq 1 "$(rnd 10 40)"); do names+=("h$RANDOM.lab.test"); done
    run_for 20 dig -b "$me#$(rnd 20000 40000)" +tries=1 +time=2 +short @"$srv" "${names[@]}" \
      >/dev/null
    nap 2
  done
}
family_dns_tcp() {  # lookups over TCP: batches on one kept connection, and single ones
  for _ in $(seq 1 "$(rnd 3 6)"); do
    names=(); for _ in $(seq 1 "$(rnd 8 40)"); do names+=("h$RANDOM.lab.test"); done
    run_for 20 dig +tcp +keepopen +tries=1 +time=2 +short @"$srv" "${names[@]}" >/dev/null
    run_for 5 dig +tcp +short @"$srv" "one$RANDOM.lab.test" >/dev/null
    nap 2
  done
}
family_stream_udp() {  # one-way paced UDP: iperf3 streams and a constant-rate sender
  run_for 15 iperf3 -c "$srv" -p 5201 -u -b "$(rnd 1 8)M" -t "$(rnd 2 6)" -l "$(rnd 200 1400)" \
    >/dev/null 2>&1
  nap 1
  net_for 30 udp-stream "$srv" 5004 "$(rnd 100 600)" "$(rnd 100 1300)" "$(rnd 5 60)"
  nap 1
  run_for 15 iperf3 -c "$srv" -p 5201 -u -b "$(rnd 200 900)K" -t "$(rnd 2 5)" -l "$(rnd 100 600)" \
    >/dev/null 2>&1
}
family_voip() {  # two-way paced UDP, small datagrams
  for _ in $(seq 1 "$(rnd 2 3)"); do
    net_for 20 voip "$srv" 5005 "$(rnd 4 12)" "$(rnd 80 300)" "$(rnd 10 40)"
    nap 1
  done
}
family_bulk() {  # TCP bulk transfers both ways
  for _ in $(seq 1 "$(rnd 2 4)"); do
    r=(); [ $((RANDOM % 2)) -eq 0 ] && r=(-R)
    run_for 20 iperf3 -c "$srv" -p 5202 "${r[@]}" -n "$(rnd 500 6000)K" -P "$(rnd 1 2)" \
      >/dev/null 2>&1
    nap 2
  done
}
family_chat() {  # long idle connections with a message now and then
  net_for 45 chat-client "$srv" 7000 "$(rnd 2 4)" "$(rnd 25 38)" "$(rnd 2 6)"
}
family_syslog() {  # one-way log shipping: an application's lines over UDP, and over one TCP connection
  for _ in $(seq 1 "$(rnd 2 3)"); do
    net lines "$(rnd 8 20)" "$(rnd 80 400)" "$(rnd 100 1500)" |
      run_for 25 logger -d -n "$srv" -P 514 -t "app$RANDOM" 2>/dev/null || true  # as ssh-shell
    net lines "$(rnd 8 20)" "$(rnd 80 400)" "$(rnd 100 1500)" |
      run_for 25 logger -T -n "$srv" -P 601 --octet-count -t "svc$RANDOM" 2>/dev/null || true
  done
}
family_metrics() {  # statsd-like pushes: a few small datagrams every interval, one socket per agent
  for _ in $(seq 1 "$(rnd 2 3)"); do
    net_for 40 metrics "$srv" 8125 "$(rnd 10 35)" "$(rnd 200 3000)" &
    sleep "$(rnd 0 3)"
  done
  wait
}
family_mqtt() {  # a broker's subscribers and publishers: keep-alive pings, a message now and then
  for _ in $(seq 1 "$(rnd 1 3)"); do
    run_for 45 mosquitto_sub -h "$srv" -k "$(rnd 5 15)" -W "$(rnd 20 40)" -t "lab/#"       >/dev/null 2>&1 &
  done
  sleep 1
  for _ in $(seq 1 "$(rnd 1 2)"); do
    net lines "$(rnd 20 35)" "$(rnd 20 200)" "$(rnd 1000 5000)" |
      run_for 40 mosquitto_pub -h "$srv" -k "$(rnd 5 20)" -q "$(rnd 0 1)" -t "lab/t$RANDOM" -l       >/dev/null 2>&1 &
  done
  wait
}
family_kv_pool() {  # a redis client's connection pool: idle connections, a PING or a GET now and then
  net_for 45 pool "$srv" 6379 "$(rnd 3 8)" "$(rnd 25 40)" "$(rnd 2 8)" labpass
}
family_lo_web() {  # web over the namespace's loopback (captured apart, loopback-sized frames)
  for _ in $(seq 1 "$(rnd 15 30)"); do
    f=$(page); [ $((RANDOM % 3)) -eq 0 ] && f=file.bin; [ $((RANDOM % 6)) -eq 0 ] && f=big.bin
    run_for 10 curl -s -o /dev/null --max-time 8 "http://127.0.0.1:$((RANDOM % 2 ? 80 : 8000))/$f"
    nap 0
  done
  printf 'function delay() return %d end\n' "$(rnd 5 100)" >"/tmp/wrk-lo.lua"
  run_for 10 wrk -t1 -c"$(rnd 1 3)" -d"$(rnd 2 4)"s -s /tmp/wrk-lo.lua "http://127.0.0.1/$(page)" \
    >/dev/null 2>&1
  rm -f /tmp/wrk-lo.lua

}
# --- attack families -------------------------------------------------------------------------
family_scan_syn() {  # SYN scans; repeated from one fixed source port, which makes long flows per port
  run_for 30 nmap -n -Pn -sS -T"$(rnd 3 5)" --max-retries 1 -p "1-$(rnd 300 1500)" "$srv" >/dev/null 2>&1
  sport=$(rnd 30000 60000)
  for _ in $(seq 1 "$(rnd 15 30)"); do
    run_for 10 nmap -n -Pn -sS -T"$(rnd 3 5)" --max-retries 0 -g "$sport" -p "1-$(rnd 40 150)" \
      "$srv" >/dev/null 2>&1
    sleep "0.$(rnd 0 9)"
  done
}
family_scan_connect() {  # full connect scans (the system picks every source port: short flows)
  for _ in $(seq 1 "$(rnd 2 5)"); do
    run_for 20 nmap -n -Pn -sT -T"$(rnd 3 5)" --max-retries 1 -p "1-$(rnd 200 2000)" "$srv" \
      >/dev/null 2>&1
    nap 2
  done
}
family_scan_flags() {  # FIN, Xmas, null, ACK, window and Maimon scans from a fixed source port
  sport=$(rnd 30000 60000)
  kinds=(-sF -sX -sN -sA -sW -sM)
  for _ in $(seq 1 "$(rnd 15 30)"); do
    run_for 10 nmap -n -Pn "${kinds[$((RANDOM % 6))]}" -T"$(rnd 3 5)" --max-retries 0 -g "$sport" \
      -p "1-$(rnd 40 150)" "$srv" >/dev/null 2>&1
    sleep "0.$(rnd 0 9)"
  done
}
family_scan_udp() {  # UDP scans of the low ports from a fixed source port
  sport=$(rnd 30000 60000)
  for _ in $(seq 1 "$(rnd 16 30)"); do
    run_for 8 nmap -n -Pn -sU -T"$(rnd 4 5)" --max-retries 0 -g "$sport" -p "1-$(rnd 20 60)" \
      "$srv" >/dev/null 2>&1
    sleep "0.$(rnd 0 9)"
  done
}
family_scan_version() {  # service and version probes of the open ports
  for _ in $(seq 1 "$(rnd 2 3)"); do
    run_for 40 nmap -n -Pn -sV --version-intensity "$(rnd 2 7)" -T4 \
      -p 22,25,53,80,6379,7000,8000,8080,8081,11211 "$srv" >/dev/null 2>&1
    nap 1
  done
}
family_flood_syn() {  # SYN floods at the web port and, with payloads, at a closed port
  run_for 15 hping3 -q -S -p 80 -s "$(rnd 30000 60000)" -k -c "$(rnd 300 1500)" -i "u$(rnd 200 3000)" \
    "$srv" >/dev/null 2>&1
  run_for 15 hping3 -q -S -p 80 -c "$(rnd 300 1500)" -i "u$(rnd 200 2000)" "$srv" >/dev/null 2>&1
  run_for 15 hping3 -q -S -p "$(rnd 9000 9999)" -d "$(rnd 20 1000)" -s "$(rnd 30000 60000)" -k \
    -c "$(rnd 300 1500)" -i "u$(rnd 200 3000)" "$srv" >/dev/null 2>&1
}
family_flood_flags() {  # ACK, FIN, RST, Xmas and PSH floods from fixed source ports
  for _ in $(seq 1 "$(rnd 3 5)"); do
    flags=(-A -F -R "-F -P -U" "-P -A")
    # shellcheck disable=SC2086  # a flag set is one word or several
    run_for 10 hping3 -q ${flags[$((RANDOM % 5))]} -p "$((RANDOM % 2 ? 80 : $(rnd 1 1024)))" \
      -s "$(rnd 30000 60000)" -k -d "$((RANDOM % 2 ? 0 : $(rnd 10 600)))" -c "$(rnd 200 1000)" \
      -i "u$(rnd 200 5000)" "$srv" >/dev/null 2>&1
  done
}
family_flood_udp() {  # UDP floods with payloads, from fixed and from changing source ports
  run_for 15 hping3 -q --udp -p 53 -s "$(rnd 30000 60000)" -k -d "$(rnd 20 1200)" -c "$(rnd 300 1500)" \
    -i "u$(rnd 200 3000)" "$srv" >/dev/null 2>&1
  run_for 15 hping3 -q --udp -p "$(rnd 1 65000)" -d "$(rnd 20 1200)" -c "$(rnd 300 1000)" \
    -i "u$(rnd 200 2000)" "$srv" >/dev/null 2>&1
  run_for 15 hping3 -q --udp -p 5004 -s "$(rnd 30000 60000)" -k -d "$(rnd 20 1400)" \
    -c "$(rnd 300 1500)" -i "u$(rnd 100 2000)" "$srv" >/dev/null 2>&1
}
family_brute_ssh() {
  words "$(rnd 40 150)" >"/tmp/pw-$me"
  run_for 40 hydra -q -I -l root -P "/tmp/pw-$me" -t "$(rnd 2 6)" -W 0 "ssh://$srv" >/dev/null 2>&1
  rm -f "/tmp/pw-$me"
}
family_brute_http() {  # guessing against a login form and against basic authentication
  words "$(rnd 80 300)" >"/tmp/pw-$me"
  if [ $((RANDOM % 2)) -eq 0 ]; then
    run_for 40 hydra -q -I -l admin -P "/tmp/pw-$me" -t "$(rnd 1 8)" -s 8081 "$srv" \
      http-post-form "/login:user=^USER^&pass=^PASS^:Login failed" >/dev/null 2>&1
  else
    run_for 40 hydra -q -I -l admin -P "/tmp/pw-$me" -t "$(rnd 1 8)" -s 80 "$srv" \
      http-get /admin/ >/dev/null 2>&1
  fi
  rm -f "/tmp/pw-$me"
}
family_brute_kv() {  # password guessing against the cache
  words "$(rnd 100 400)" >"/tmp/pw-$me"
  run_for 40 hydra -q -I -P "/tmp/pw-$me" -t "$(rnd 1 6)" "redis://$srv" >/dev/null 2>&1
  rm -f "/tmp/pw-$me"
}
family_slow_http() {  # connections held open by dribbling headers, a body, reading slowly, or ranges
  modes=("-H -i $(rnd 2 5)" "-B -i $(rnd 2 5) -s 8192" "-X -w 16 -y 256 -n $(rnd 1 3) -z 64 -k 4")
  m=${modes[$((RANDOM % 3))]}
  url=$(web)/page1.html; case $m in -X*) url=$(web)/file.bin ;; esac
  # shellcheck disable=SC2086
  run_for 50 slowhttptest $m -c "$(rnd 15 50)" -r "$(rnd 3 15)" -l "$(rnd 25 38)" -x 24 -p 3 \
    -u "$url" >/dev/null 2>&1
}
family_request_flood() {  # keep-alive request floods from three load tools
  for _ in $(seq 1 "$(rnd 2 4)"); do
    case $((RANDOM % 3)) in
      0) run_for 10 wrk -t"$(rnd 1 2)" -c"$(rnd 2 30)" -d"$(rnd 1 4)"s "$(web)/$(page)" >/dev/null 2>&1 ;;
      1) run_for 10 ab -k -q -n "$(rnd 500 5000)" -c "$(rnd 2 30)" "$(web)/$(page)" >/dev/null 2>&1 ;;
      2) run_for 10 siege -q -b -c "$(rnd 2 20)" -r "$(rnd 20 200)" "$(web)/$(page)" >/dev/null 2>&1 ;;
    esac
    nap 2
  done
}
family_connect_flood() {  # many short connections, each one request
  for _ in $(seq 1 "$(rnd 2 4)"); do
    if [ $((RANDOM % 2)) -eq 0 ]; then
      run_for 10 ab -q -n "$(rnd 200 1500)" -c "$(rnd 5 60)" "$(web)/$(page)" >/dev/null 2>&1
    else
      net_for 15 connect-flood "$srv" "$((RANDOM % 2 ? 80 : 8080))" "$(rnd 200 1500)" \
        "$(rnd 5 60)" "/$(page)"
    fi
    nap 2
  done
}
family_brute_ftp() {  # password guessing against the FTP server (hydra or medusa)
  words "$(rnd 60 250)" >"/tmp/pw-$me"
  if [ $((RANDOM % 2)) -eq 0 ]; then
    run_for 40 hydra -q -I -l "ftp$RANDOM" -P "/tmp/pw-$me" -t "$(rnd 1 8)" "ftp://$srv" \
      >/dev/null 2>&1
  else
    run_for 40 medusa -h "$srv" -u "ftp$RANDOM" -P "/tmp/pw-$me" -M ftp -t "$(rnd 1 8)" \
      >/dev/null 2>&1
  fi
  rm -f "/tmp/pw-$me"
}
family_brute_smtp() {  # password guessing against SMTP AUTH on the submission port (hydra or medusa)
  words "$(rnd 80 300)" >"/tmp/pw-$me"
  if [ $((RANDOM % 2)) -eq 0 ]; then
    run_for 40 hydra -q -I -l "user$RANDOM@lab.test" -P "/tmp/pw-$me" -t "$(rnd 1 8)" \
      -s 587 "$srv" smtp >/dev/null 2>&1
  else
    run_for 40 medusa -h "$srv" -n 587 -u "user$RANDOM@lab.test" -P "/tmp/pw-$me" -M smtp \
      -m AUTH:LOGIN -t "$(rnd 1 8)" >/dev/null 2>&1
  fi
  rm -f "/tmp/pw-$me"
}
family_flood_nping() {  # another packet tool's floods: TCP flag sets and UDP, fixed source ports
  for _ in $(seq 1 "$(rnd 3 5)"); do
    flags=(syn "syn,ece,cwr" ack "ack,psh" "fin,urg" rst syn)
    d=(); [ $((RANDOM % 2)) -eq 0 ] && d=(--data-length "$(rnd 10 800)")
    if [ $((RANDOM % 4)) -eq 0 ]; then
      run_for 12 nping -q -H --udp -p "$((RANDOM % 2 ? 53 : $(rnd 1 9999)))" -g "$(rnd 30000 60000)" \
        "${d[@]}" -c "$(rnd 200 1500)" --rate "$(rnd 100 3000)" "$srv" >/dev/null 2>&1
    else
      run_for 12 nping -q -H --tcp --flags "${flags[$((RANDOM % 7))]}" \
        -p "$((RANDOM % 2 ? 80 : $(rnd 1 9999)))" -g "$(rnd 30000 60000)" "${d[@]}" \
        -c "$(rnd 200 1500)" --rate "$(rnd 100 3000)" "$srv" >/dev/null 2>&1
    fi
  done
}
family_slow_tcp() {  # slow attacks on other services: connections tied up by a byte now and then
  ports=(25 21 22 6379 587 7000 11211)
  net_for 50 slow-drip "$srv" "$(IFS=,; echo "${ports[*]:$((RANDOM % 4)):$(rnd 2 4)}")" \
    "$(rnd 20 60)" "$(rnd 25 40)" "$(rnd 2 8)"
}
family_brute_slow() {  # password guessing at a low rate: one try every few seconds
  words "$(rnd 10 25)" >"/tmp/pw-$me"
  local gap pw end
  gap=$(rnd 3 8)
  case $((RANDOM % 4)) in
    0) run_for 65 hydra -q -I -l root -P "/tmp/pw-$me" -c "$gap" "ssh://$srv" ;;
    1) run_for 65 hydra -q -I -l "ftp$RANDOM" -P "/tmp/pw-$me" -c "$gap" "ftp://$srv" ;;
    2) # the login form, one POST a try (hydra's form module would wait on the kept connection)
       end=$(($(date +%s) + 65))
       while read -r pw && [ "$(date +%s)" -lt "$end" ]; do
         run_for 10 curl -s -o /dev/null --max-time 8 --data "user=admin&pass=$pw" \
           "http://$srv:8081/login"
         sleep "$gap"
       done <"/tmp/pw-$me" ;;
    3) run_for 65 hydra -q -I -l "user$RANDOM@lab.test" -P "/tmp/pw-$me" -c "$gap" -s 587 \
         "$srv" smtp ;;
  esac >/dev/null 2>&1
  rm -f "/tmp/pw-$me"
}

# --- the activities of busy hosts, beside the benign kinds above ------------------------------
activity_web_burst() {  # a browser opening a page: 20 to 40 connections at once, then reading
  local base urls outs i
  for _ in $(seq 1 "$(rnd 2 4)"); do
    if [ $((RANDOM % 2)) -eq 0 ]; then base=$(web); else base=$(web_of "$LAB_WEB2"); fi
    urls=() outs=()
    for i in $(seq 1 "$(rnd 20 40)"); do
      urls+=("$base/$(page)?r=$i"); outs+=(-o /dev/null)
    done
    run_for 20 curl -s --max-time 15 --parallel --parallel-immediate --parallel-max 40 \
      "${outs[@]}" "${urls[@]}" >/dev/null 2>&1
    for _ in $(seq 1 "$(rnd 1 4)"); do
      run_for 10 curl -s -o /dev/null --max-time 8 "$base/$(page)"
      nap 2
    done
    nap 5
  done
}
activity_backup() {  # large copies over ssh to a file server: files, then one tar stream
  local dst i f files=()
  dst=$srv; [ $((RANDOM % 2)) -eq 0 ] && dst=$LAB_WEB2
  for i in $(seq 1 "$(rnd 2 4)"); do
    head -c "$(rnd 1000000 6000000)" /dev/urandom >"/tmp/bk-$me-$i"
    files+=("/tmp/bk-$me-$i")
  done
  for f in "${files[@]}"; do
    run_for 25 scp -q "${sshopts[@]}" "$f" "root@$dst:$work/files/bk-$me-${f##*-}"
    nap 1
  done
  tar cf - "${files[@]}" 2>/dev/null |
    run_for 25 ssh "${sshopts[@]}" "root@$dst" "cat >/dev/null" || true  # tar ends by SIGPIPE
  rm -f "${files[@]}"
}
activity_poller() {  # a monitoring poller: many ports of every server, round after round
  local targets=() p
  for p in 21 22 25 80 587 601 1883 6379 7000 8000 8080 8081 11211; do targets+=("$srv:$p"); done
  targets+=("$srv:53/dns")
  for p in 22 80 8000 8080; do targets+=("$LAB_WEB2:$p"); done
  for p in 5432 6379 11211; do targets+=("$LAB_DATA:$p"); done
  # a service that is down: connections refused, as a poller sees them
  [ $((RANDOM % 2)) -eq 0 ] && targets+=("$LAB_WEB2:443" "$LAB_DATA:3306")
  net_for 60 poller "$(rnd 5 10)" "$(rnd 4 9)" "${targets[@]}"
}
activity_resolver() {  # a resolver's bursts: many lookups from fresh ports, some over TCP
  local names=()
  for _ in $(seq 1 "$(rnd 3 6)"); do
    names=(); for _ in $(seq 1 "$(rnd 50 150)"); do names+=("n$RANDOM.lab.test"); done
    run_for 20 dig +tries=1 +time=1 +short @"$srv" "${names[@]}" >/dev/null
    [ $((RANDOM % 2)) -eq 0 ] && run_for 10 dig +tcp +keepopen +tries=1 +time=1 +short \
      @"$srv" "${names[@]:0:20}" >/dev/null
    nap 5
  done
}
activity_db() {  # database sessions: queries and result sets over kept connections
  net_for 50 db "$LAB_DATA" 5432 "$(rnd 3 8)" "$(rnd 10 40)" "$(rnd 50 800)"
}
activity_stream() {  # one-way paced UDP to the sink
  net_for 40 udp-stream "$srv" 5004 "$(rnd 200 1500)" "$(rnd 100 1300)" "$(rnd 5 40)"
}

start_activity() { RANDOM=$2; srv=$3; "$1"; }  # FUNCTION SEED SERVER, in a subshell
family_busy_client() {  # several kinds and activities at once; web, ssh and caches also
                        # against the second web server and the data server
  local a fn s server p pids=()
  if [ -z "${LAB_WEB2:-}" ] || [ -z "${LAB_DATA:-}" ]; then
    echo "families.sh: busy-client needs LAB_WEB2 and LAB_DATA" >&2
    exit 2
  fi
  export LAB_DEADLINE=${LAB_DEADLINE:-$(($(date +%s) + 60))}
  for a in ${1//,/ }; do
    fn=family_${a//-/_}
    declare -F "$fn" >/dev/null || fn=activity_${a//-/_}
    declare -F "$fn" >/dev/null || { echo "families.sh: unknown activity $a" >&2; exit 2; }
    s=$RANDOM server=$srv
    case $a in
      web-*|ssh-*) [ $((RANDOM % 2)) -eq 0 ] && server=$LAB_WEB2 ;;
      redis|memcached|kv-pool) [ $((RANDOM % 2)) -eq 0 ] && server=$LAB_DATA ;;
    esac
    # each activity a subshell of its own seed (and server), started a moment apart
    start_activity "$fn" "$s" "$server" &
    pids+=($!)
    sleep "0.$((RANDOM % 10))"
  done
  for p in "${pids[@]}"; do wait "$p"; done  # an activity that failed fails the host
}

family_serial() {  # attack families one after another; each family's span is written
  local f start end
  mkdir -p "$work/spans"
  for f in ${1//,/ }; do
    start=$(date +%s%N)
    LAB_DEADLINE=$(($(date +%s) + 17 + RANDOM % 5)) \
      bash "$here/families.sh" "$f" "$me" "$srv" "$RANDOM" "$py" "$work"
    end=$(date +%s%N)
    echo "$me Malicious $f $start $end" >>"$work/spans/$me"
    sleep "$((RANDOM % 3)).$((RANDOM % 10))"
  done
}

if [ "$family" = --list ]; then
  declare -F | sed -n 's/^declare -f \(family\|activity\)_//p' | tr _ -
  exit 0
fi
if [ $# -ne 6 ]; then
  echo "usage: $0 FAMILY MY_ADDRESS SERVER SEED PYTHON WORKDIR   (or: $0 --list)" >&2
  exit 2
fi
# tools that leave files (hydra's restore file) leave them in the run's scratch
cd "$work/run" || { echo "families.sh: no directory $work/run" >&2; exit 1; }
name=${family%%:*} args=
[ "$name" = "$family" ] || args=${family#*:}
fn=family_${name//-/_}
declare -F "$fn" >/dev/null || { echo "families.sh: unknown family $name" >&2; exit 2; }
"$fn" "$args"
exit 0
