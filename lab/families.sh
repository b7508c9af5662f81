#!/usr/bin/env bash
# One host's traffic in the broad lab (lab/broad.sh runs it inside the host's namespace):
#
#   families.sh FAMILY MY_ADDRESS SERVER SEED PYTHON WORKDIR
#
# FAMILY is one benign kind or one attack family (the lists are in lab/README.md). The seed
# draws counts, sizes, rates and pauses, so that two runs of a family differ in rhythm as well
# as in packets. Every job is bounded by a count and by `timeout`; a family ends within about
# 45 seconds.
set -uo pipefail
family=$1 me=$2 srv=$3 seed=$4 py=$5 work=$6
RANDOM=$seed
here=$(cd "$(dirname "$0")" && pwd)
cd "$work/run"  # tools that leave files (hydra's restore file) leave them in the run's scratch
net() { "$py" "$here/tools/labnet.py" seed "$RANDOM" "$@"; }
net_for() { local t=$1; shift; timeout "$t" "$py" "$here/tools/labnet.py" seed "$RANDOM" "$@"; }
rnd() { echo $(($1 + RANDOM % ($2 - $1 + 1))); }  # integer in [lo, hi]
nap() { sleep "$(rnd 0 "$1").$(rnd 0 9)$(rnd 0 9)"; }  # up to $1.99 seconds
web() { local s=("http://$srv:80" "http://$srv:8080" "http://$srv:8000"); echo "${s[$((RANDOM % 3))]}"; }
page() { echo "page$(rnd 1 20).html"; }
sshopts=(-i "$work/client_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
         -o LogLevel=ERROR -o ConnectTimeout=5)
words() {  # a list of n passwords
  for _ in $(seq 1 "$1"); do echo "pw$RANDOM$((RANDOM % 97))"; done
}

case $family in
# --- benign kinds ----------------------------------------------------------------------------
web-short)  # one curl per request against three servers, pages and a larger file
  for i in $(seq 1 "$(rnd 20 45)"); do
    f=$(page); [ $((RANDOM % 4)) -eq 0 ] && f=file.bin
    timeout 10 curl -s -o /dev/null --max-time 8 "$(web)/$f"
    nap "$(rnd 0 1)"
  done ;;
web-session)  # several pages over one kept-alive connection (curl, wget)
  for _ in $(seq 1 "$(rnd 6 14)"); do
    base=$(web); urls=(); outs=()
    for _ in $(seq 1 "$(rnd 3 14)"); do urls+=("$base/$(page)"); outs+=(-o /dev/null); done
    if [ $((RANDOM % 3)) -eq 0 ]; then
      timeout 15 wget -q -O /dev/null --wait="0.$(rnd 0 5)" "${urls[@]}"
    else
      timeout 15 curl -s --max-time 12 "${outs[@]}" "${urls[@]}"
    fi
    nap 2
  done ;;
web-keepalive)  # wrk with one to three persistent connections, paced per request
  printf 'function delay() return %d end\n' "$(rnd 20 250)" >"/tmp/wrk-$me.lua"
  for _ in $(seq 1 "$(rnd 3 6)"); do
    timeout 15 wrk -t1 -c"$(rnd 1 3)" -d"$(rnd 2 5)"s -s "/tmp/wrk-$me.lua" "$(web)/$(page)" \
      >/dev/null 2>&1
    nap 1
  done
  rm -f "/tmp/wrk-$me.lua" ;;
web-transfer)  # rate-limited downloads and uploads of large files over HTTP
  for _ in $(seq 1 "$(rnd 3 6)"); do
    if [ $((RANDOM % 2)) -eq 0 ]; then
      timeout 20 curl -s -o /dev/null --limit-rate "$(rnd 200 2000)k" --max-time 15 \
        "$(web)/big.bin"
    else
      head -c "$(rnd 100000 1500000)" /dev/urandom >"/tmp/up-$me"
      timeout 20 curl -s -o /dev/null --limit-rate "$(rnd 200 2000)k" --max-time 15 \
        --data-binary "@/tmp/up-$me" "http://$srv:8081/upload"
      rm -f "/tmp/up-$me"
    fi
    nap 2
  done ;;
mail)  # mails of a few lines to a few hundred kilobytes, some with an attachment
  for _ in $(seq 1 "$(rnd 8 18)"); do
    body=$(head -c "$(rnd 100 20000)" /dev/urandom | base64)
    att=()
    if [ $((RANDOM % 3)) -eq 0 ]; then
      head -c "$(rnd 2000 200000)" /dev/urandom >"/tmp/att-$me"; att=(--attach "@/tmp/att-$me")
    fi
    timeout 15 swaks -S -S --server "$srv" --port 25 --from "u$RANDOM@lab.test" \
      --to "v$RANDOM@lab.test" --h-Subject "report $RANDOM" --body "$body" "${att[@]}" \
      >/dev/null 2>&1
    rm -f "/tmp/att-$me"
    nap 2
  done ;;
ssh-shell)  # interactive shells: commands typed a key at a time
  for _ in $(seq 1 "$(rnd 2 3)"); do
    net typing "$(rnd 8 15)" "$(rnd 80 400)" |
      timeout 25 ssh -tt "${sshopts[@]}" "root@$srv" >/dev/null 2>&1
    nap 1
  done ;;
ssh-copy)  # file copies and one-shot commands over ssh
  for _ in $(seq 1 "$(rnd 4 8)"); do
    case $((RANDOM % 3)) in
      0) head -c "$(rnd 20000 2000000)" /dev/urandom >"/tmp/scp-$me"
         timeout 20 scp -q "${sshopts[@]}" -l "$(rnd 2000 40000)" "/tmp/scp-$me" \
           "root@$srv:$work/files/up-$me" ;;
      1) timeout 20 scp -q "${sshopts[@]}" "root@$srv:$work/files/f$(rnd 1 4)" "/tmp/scp-$me" ;;
      2) timeout 10 ssh "${sshopts[@]}" "root@$srv" "ls -l $work/files; uptime" >/dev/null ;;
    esac
    rm -f "/tmp/scp-$me"
    nap 2
  done ;;
redis)  # cache sessions: gets and sets over kept connections
  net_for 45 kv redis "$srv" 6379 "$(rnd 4 8)" "$(rnd 15 60)" "$(rnd 20 400)" labpass ;;
memcached)
  net_for 45 kv memcached "$srv" 11211 "$(rnd 4 8)" "$(rnd 15 60)" "$(rnd 20 400)" ;;
dns-udp)  # single lookups from fresh ports, batches from one fixed port
  for _ in $(seq 1 "$(rnd 20 50)"); do
    timeout 5 dig +short +tries=1 +time=2 @"$srv" "host$RANDOM.lab.test" >/dev/null
    sleep "0.0$(rnd 0 9)"
  done
  for _ in $(seq 1 "$(rnd 2 4)"); do
    names=(); for _ in $(seq 1 "$(rnd 10 40)"); do names+=("h$RANDOM.lab.test"); done
    timeout 20 dig -b "$me#$(rnd 20000 40000)" +tries=1 +time=2 +short @"$srv" "${names[@]}" \
      >/dev/null
    nap 2
  done ;;
dns-tcp)  # lookups over TCP: batches on one kept connection, and single ones
  for _ in $(seq 1 "$(rnd 3 6)"); do
    names=(); for _ in $(seq 1 "$(rnd 8 40)"); do names+=("h$RANDOM.lab.test"); done
    timeout 20 dig +tcp +keepopen +tries=1 +time=2 +short @"$srv" "${names[@]}" >/dev/null
    timeout 5 dig +tcp +short @"$srv" "one$RANDOM.lab.test" >/dev/null
    nap 2
  done ;;
stream-udp)  # one-way paced UDP: iperf3 streams and a constant-rate sender
  timeout 15 iperf3 -c "$srv" -p 5201 -u -b "$(rnd 1 8)M" -t "$(rnd 2 6)" -l "$(rnd 200 1400)" \
    >/dev/null 2>&1
  nap 1
  net_for 30 udp-stream "$srv" 5004 "$(rnd 100 600)" "$(rnd 100 1300)" "$(rnd 5 60)"
  nap 1
  timeout 15 iperf3 -c "$srv" -p 5201 -u -b "$(rnd 200 900)K" -t "$(rnd 2 5)" -l "$(rnd 100 600)" \
    >/dev/null 2>&1 ;;
voip)  # two-way paced UDP, small datagrams
  for _ in $(seq 1 "$(rnd 2 3)"); do
    net_for 20 voip "$srv" 5005 "$(rnd 4 12)" "$(rnd 80 300)" "$(rnd 10 40)"
    nap 1
  done ;;
bulk)  # TCP bulk transfers both ways
  for _ in $(seq 1 "$(rnd 2 4)"); do
    r=(); [ $((RANDOM % 2)) -eq 0 ] && r=(-R)
    timeout 20 iperf3 -c "$srv" -p 5202 "${r[@]}" -n "$(rnd 500 6000)K" -P "$(rnd 1 2)" \
      >/dev/null 2>&1
    nap 2
  done ;;
chat)  # long idle connections with a message now and then
  net_for 45 chat-client "$srv" 7000 "$(rnd 2 4)" "$(rnd 25 38)" "$(rnd 2 6)" ;;
syslog)  # one-way log shipping: an application's lines over UDP, and over one TCP connection
  for _ in $(seq 1 "$(rnd 2 3)"); do
    net lines "$(rnd 8 20)" "$(rnd 80 400)" "$(rnd 100 1500)" |
      timeout 25 logger -d -n "$srv" -P 514 -t "app$RANDOM" 2>/dev/null
    net lines "$(rnd 8 20)" "$(rnd 80 400)" "$(rnd 100 1500)" |
      timeout 25 logger -T -n "$srv" -P 601 --octet-count -t "svc$RANDOM" 2>/dev/null
  done ;;
metrics)  # statsd-like pushes: a few small datagrams every interval, one socket per agent
  for _ in $(seq 1 "$(rnd 2 3)"); do
    net_for 40 metrics "$srv" 8125 "$(rnd 10 35)" "$(rnd 200 3000)" &
    sleep "$(rnd 0 3)"
  done
  wait ;;
mqtt)  # a broker's subscribers and publishers: keep-alive pings, a message now and then
  for _ in $(seq 1 "$(rnd 1 3)"); do
    timeout 45 mosquitto_sub -h "$srv" -k "$(rnd 5 15)" -W "$(rnd 20 40)" -t "lab/#"       >/dev/null 2>&1 &
  done
  sleep 1
  for _ in $(seq 1 "$(rnd 1 2)"); do
    net lines "$(rnd 20 35)" "$(rnd 20 200)" "$(rnd 1000 5000)" |
      timeout 40 mosquitto_pub -h "$srv" -k "$(rnd 5 20)" -q "$(rnd 0 1)" -t "lab/t$RANDOM" -l       >/dev/null 2>&1 &
  done
  wait ;;
kv-pool)  # a redis client's connection pool: idle connections, a PING or a GET now and then
  net_for 45 pool "$srv" 6379 "$(rnd 3 8)" "$(rnd 25 40)" "$(rnd 2 8)" labpass ;;
lo-web)  # web over the namespace's loopback (captured apart, loopback-sized frames)
  for _ in $(seq 1 "$(rnd 15 30)"); do
    f=$(page); [ $((RANDOM % 3)) -eq 0 ] && f=file.bin; [ $((RANDOM % 6)) -eq 0 ] && f=big.bin
    timeout 10 curl -s -o /dev/null --max-time 8 "http://127.0.0.1:$((RANDOM % 2 ? 80 : 8000))/$f"
    nap 0
  done
  printf 'function delay() return %d end\n' "$(rnd 5 100)" >"/tmp/wrk-lo.lua"
  timeout 10 wrk -t1 -c"$(rnd 1 3)" -d"$(rnd 2 4)"s -s /tmp/wrk-lo.lua "http://127.0.0.1/$(page)" \
    >/dev/null 2>&1
  rm -f /tmp/wrk-lo.lua ;;

# --- attack families -------------------------------------------------------------------------
scan-syn)  # SYN scans; repeated from one fixed source port, which makes long flows per port
  timeout 30 nmap -n -Pn -sS -T"$(rnd 3 5)" --max-retries 1 -p "1-$(rnd 300 1500)" "$srv" >/dev/null 2>&1
  sport=$(rnd 30000 60000)
  for _ in $(seq 1 "$(rnd 15 30)"); do
    timeout 10 nmap -n -Pn -sS -T"$(rnd 3 5)" --max-retries 0 -g "$sport" -p "1-$(rnd 40 150)" \
      "$srv" >/dev/null 2>&1
    sleep "0.$(rnd 0 9)"
  done ;;
scan-connect)  # full connect scans (the system picks every source port: short flows)
  for _ in $(seq 1 "$(rnd 2 5)"); do
    timeout 20 nmap -n -Pn -sT -T"$(rnd 3 5)" --max-retries 1 -p "1-$(rnd 200 2000)" "$srv" \
      >/dev/null 2>&1
    nap 2
  done ;;
scan-flags)  # FIN, Xmas, null, ACK, window and Maimon scans from a fixed source port
  sport=$(rnd 30000 60000)
  kinds=(-sF -sX -sN -sA -sW -sM)
  for _ in $(seq 1 "$(rnd 15 30)"); do
    timeout 10 nmap -n -Pn "${kinds[$((RANDOM % 6))]}" -T"$(rnd 3 5)" --max-retries 0 -g "$sport" \
      -p "1-$(rnd 40 150)" "$srv" >/dev/null 2>&1
    sleep "0.$(rnd 0 9)"
  done ;;
scan-udp)  # UDP scans of the low ports from a fixed source port
  sport=$(rnd 30000 60000)
  for _ in $(seq 1 "$(rnd 16 30)"); do
    timeout 8 nmap -n -Pn -sU -T"$(rnd 4 5)" --max-retries 0 -g "$sport" -p "1-$(rnd 20 60)" \
      "$srv" >/dev/null 2>&1
    sleep "0.$(rnd 0 9)"
  done ;;
scan-version)  # service and version probes of the open ports
  for _ in $(seq 1 "$(rnd 2 3)"); do
    timeout 40 nmap -n -Pn -sV --version-intensity "$(rnd 2 7)" -T4 \
      -p 22,25,53,80,6379,7000,8000,8080,8081,11211 "$srv" >/dev/null 2>&1
    nap 1
  done ;;
flood-syn)  # SYN floods at the web port and, with payloads, at a closed port
  timeout 15 hping3 -q -S -p 80 -s "$(rnd 30000 60000)" -k -c "$(rnd 300 1500)" -i "u$(rnd 200 3000)" \
    "$srv" >/dev/null 2>&1
  timeout 15 hping3 -q -S -p 80 -c "$(rnd 300 1500)" -i "u$(rnd 200 2000)" "$srv" >/dev/null 2>&1
  timeout 15 hping3 -q -S -p "$(rnd 9000 9999)" -d "$(rnd 20 1000)" -s "$(rnd 30000 60000)" -k \
    -c "$(rnd 300 1500)" -i "u$(rnd 200 3000)" "$srv" >/dev/null 2>&1 ;;
flood-flags)  # ACK, FIN, RST, Xmas and PSH floods from fixed source ports
  for _ in $(seq 1 "$(rnd 3 5)"); do
    flags=(-A -F -R "-F -P -U" "-P -A")
    timeout 10 hping3 -q ${flags[$((RANDOM % 5))]} -p "$((RANDOM % 2 ? 80 : $(rnd 1 1024)))" \
      -s "$(rnd 30000 60000)" -k -d "$((RANDOM % 2 ? 0 : $(rnd 10 600)))" -c "$(rnd 200 1000)" \
      -i "u$(rnd 200 5000)" "$srv" >/dev/null 2>&1
  done ;;
flood-udp)  # UDP floods with payloads, from fixed and from changing source ports
  timeout 15 hping3 -q --udp -p 53 -s "$(rnd 30000 60000)" -k -d "$(rnd 20 1200)" -c "$(rnd 300 1500)" \
    -i "u$(rnd 200 3000)" "$srv" >/dev/null 2>&1
  timeout 15 hping3 -q --udp -p "$(rnd 1 65000)" -d "$(rnd 20 1200)" -c "$(rnd 300 1000)" \
    -i "u$(rnd 200 2000)" "$srv" >/dev/null 2>&1
  timeout 15 hping3 -q --udp -p 5004 -s "$(rnd 30000 60000)" -k -d "$(rnd 20 1400)" \
    -c "$(rnd 300 1500)" -i "u$(rnd 100 2000)" "$srv" >/dev/null 2>&1 ;;
brute-ssh)
  words "$(rnd 40 150)" >"/tmp/pw-$me"
  timeout 40 hydra -q -I -l root -P "/tmp/pw-$me" -t "$(rnd 2 6)" -W 0 "ssh://$srv" >/dev/null 2>&1
  rm -f "/tmp/pw-$me" ;;
brute-http)  # guessing against a login form and against basic authentication
  words "$(rnd 80 300)" >"/tmp/pw-$me"
  if [ $((RANDOM % 2)) -eq 0 ]; then
    timeout 40 hydra -q -I -l admin -P "/tmp/pw-$me" -t "$(rnd 1 8)" -s 8081 "$srv" \
      http-post-form "/login:user=^USER^&pass=^PASS^:Login failed" >/dev/null 2>&1
  else
    timeout 40 hydra -q -I -l admin -P "/tmp/pw-$me" -t "$(rnd 1 8)" -s 80 "$srv" \
      http-get /admin/ >/dev/null 2>&1
  fi
  rm -f "/tmp/pw-$me" ;;
brute-kv)  # password guessing against the cache
  words "$(rnd 100 400)" >"/tmp/pw-$me"
  timeout 40 hydra -q -I -P "/tmp/pw-$me" -t "$(rnd 1 6)" "redis://$srv" >/dev/null 2>&1
  rm -f "/tmp/pw-$me" ;;
slow-http)  # connections held open by dribbling headers, a body, reading slowly, or ranges
  modes=("-H -i $(rnd 2 5)" "-B -i $(rnd 2 5) -s 8192" "-X -w 16 -y 256 -n $(rnd 1 3) -z 64 -k 4")
  m=${modes[$((RANDOM % 3))]}
  url=$(web)/page1.html; case $m in -X*) url=$(web)/file.bin ;; esac
  # shellcheck disable=SC2086
  timeout 50 slowhttptest $m -c "$(rnd 15 50)" -r "$(rnd 3 15)" -l "$(rnd 25 38)" -x 24 -p 3 \
    -u "$url" >/dev/null 2>&1 ;;
request-flood)  # keep-alive request floods from three load tools
  for _ in $(seq 1 "$(rnd 2 4)"); do
    case $((RANDOM % 3)) in
      0) timeout 10 wrk -t"$(rnd 1 2)" -c"$(rnd 2 30)" -d"$(rnd 1 4)"s "$(web)/$(page)" >/dev/null 2>&1 ;;
      1) timeout 10 ab -k -q -n "$(rnd 500 5000)" -c "$(rnd 2 30)" "$(web)/$(page)" >/dev/null 2>&1 ;;
      2) timeout 10 siege -q -b -c "$(rnd 2 20)" -r "$(rnd 20 200)" "$(web)/$(page)" >/dev/null 2>&1 ;;
    esac
    nap 2
  done ;;
connect-flood)  # many short connections, each one request
  for _ in $(seq 1 "$(rnd 2 4)"); do
    if [ $((RANDOM % 2)) -eq 0 ]; then
      timeout 10 ab -q -n "$(rnd 200 1500)" -c "$(rnd 5 60)" "$(web)/$(page)" >/dev/null 2>&1
    else
      net_for 15 connect-flood "$srv" "$((RANDOM % 2 ? 80 : 8080))" "$(rnd 200 1500)" \
        "$(rnd 5 60)" "/$(page)"
    fi
    nap 2
  done ;;
brute-ftp)  # password guessing against the FTP server (hydra or medusa)
  words "$(rnd 60 250)" >"/tmp/pw-$me"
  if [ $((RANDOM % 2)) -eq 0 ]; then
    timeout 40 hydra -q -I -l "ftp$RANDOM" -P "/tmp/pw-$me" -t "$(rnd 1 8)" "ftp://$srv" \
      >/dev/null 2>&1
  else
    timeout 40 medusa -h "$srv" -u "ftp$RANDOM" -P "/tmp/pw-$me" -M ftp -t "$(rnd 1 8)" \
      >/dev/null 2>&1
  fi
  rm -f "/tmp/pw-$me" ;;
brute-smtp)  # password guessing against SMTP AUTH on the submission port (hydra or medusa)
  words "$(rnd 80 300)" >"/tmp/pw-$me"
  if [ $((RANDOM % 2)) -eq 0 ]; then
    timeout 40 hydra -q -I -l "user$RANDOM@lab.test" -P "/tmp/pw-$me" -t "$(rnd 1 8)" \
      -s 587 "$srv" smtp >/dev/null 2>&1
  else
    timeout 40 medusa -h "$srv" -n 587 -u "user$RANDOM@lab.test" -P "/tmp/pw-$me" -M smtp \
      -m AUTH:LOGIN -t "$(rnd 1 8)" >/dev/null 2>&1
  fi
  rm -f "/tmp/pw-$me" ;;
flood-nping)  # another packet tool's floods: TCP flag sets and UDP, fixed source ports
  for _ in $(seq 1 "$(rnd 3 5)"); do
    flags=(syn "syn,ece,cwr" ack "ack,psh" "fin,urg" rst syn)
    d=(); [ $((RANDOM % 2)) -eq 0 ] && d=(--data-length "$(rnd 10 800)")
    if [ $((RANDOM % 4)) -eq 0 ]; then
      timeout 12 nping -q -H --udp -p "$((RANDOM % 2 ? 53 : $(rnd 1 9999)))" -g "$(rnd 30000 60000)" \
        "${d[@]}" -c "$(rnd 200 1500)" --rate "$(rnd 100 3000)" "$srv" >/dev/null 2>&1
    else
      timeout 12 nping -q -H --tcp --flags "${flags[$((RANDOM % 7))]}" \
        -p "$((RANDOM % 2 ? 80 : $(rnd 1 9999)))" -g "$(rnd 30000 60000)" "${d[@]}" \
        -c "$(rnd 200 1500)" --rate "$(rnd 100 3000)" "$srv" >/dev/null 2>&1
    fi
  done ;;
slow-tcp)  # slow attacks on other services: connections tied up by a byte now and then
  ports=(25 21 22 6379 587 7000 11211)
  net_for 50 slow-drip "$srv" "$(IFS=,; echo "${ports[*]:$((RANDOM % 4)):$(rnd 2 4)}")" \
    "$(rnd 20 60)" "$(rnd 25 40)" "$(rnd 2 8)" ;;
*) echo "families.sh: unknown family $family" >&2; exit 2 ;;
esac
exit 0
