#!/usr/bin/env bash
# TUN mode end to end: orvald starts the reference core, the core captures the namespace's traffic
# through its TUN device, and a curl with no proxy settings, run as nobody, reaches the web server
# through the node the group selects. DNS to any address is answered through the hijack (by the
# core's resolver too); while TUN is on, nothing leaves by the namespace's outside link but to the
# nodes, what the rules send DIRECT and the core's own DNS queries (a packet socket watches it);
# TUN off and a SIGKILLed core both leave the routing exactly as it was.
#
#   tun_test.sh ORVALD
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/tun_netns.sh"
enter_private_namespaces "$@"
orvald="$1"

failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}

world_up "$here"
mkdir -p /run/nuvrel-network
mount -t tmpfs tmpfs /run/nuvrel-network
sock=/run/nuvrel-network/NuvrelNetworkService.sock
"$orvald" run >/tmp/world/orvald.log 2>&1 &
daemon=$!
world_pids+=("$daemon")
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done

# The "app": the core lives as long as this process.
sleep 600 &
app=$!
world_pids+=("$app")
secret=tun-test-secret
controller=http://127.0.0.1:9090
mkdir -p /tmp/core
start_request="$(PROFILE="$(world_profile)" APP="$app" CORE="$(dirname "$orvald")/clash" python3 -c '
import json, os
print(json.dumps({"bin_path": os.environ["CORE"], "config_dir": "/tmp/core",
                  "config_file": "/tmp/core/config.yaml", "log_file": "/tmp/core/core.log",
                  "pid": int(os.environ["APP"]), "profile": os.environ["PROFILE"],
                  "management_port": 9090, "management_password": "tun-test-secret"}))')"
curl -s --unix-socket "$sock" -H 'Content-Type: application/json' -d "$start_request" \
  http://varnix_service/clash/ >/dev/null
api() {  # api METHOD PATH [BODY]
  curl -s -H "Authorization: Bearer $secret" -X "$1" ${3:+-d "$3"} "$controller$2"
}
for _ in $(seq 100); do api GET /version >/dev/null && break; sleep 0.05; done
tun_state() {
  api GET /configs | python3 -c 'import json, sys; t = json.load(sys.stdin)["tun"]; print(t["enable"], t.get("device", ""))'
}
# As an ordinary process with a clean environment: no proxy settings of any kind.
fetch() {  # fetch [HOST]: the world's web server by its IPv4 address unless given
  env -i PATH=/usr/bin:/bin setpriv --reuid=65534 --regid=65534 --clear-groups \
    curl -s --max-time 5 "http://${1:-$world_web}/hello" || true
}
core_pid() { cat /proc/"$daemon"/task/*/children | tr -s ' ' '\n' | grep -m 1 .; }

before="$(routing_snapshot)"
check "TUN starts off" "False " "$(tun_state)"
check "the web server is reached directly before" "hello from the web server" "$(fetch)"
check "over IPv6 too" "hello from the web server" "$(fetch "[$world_web6]")"
check "no node carried it" "0 0" "$(node_count node-a) $(node_count node-b)"

api PATCH /configs "$tun_on"
check "TUN is on, under the device name asked for" "True utun0" "$(tun_state)"
# Every peer of the outside link while TUN is on, both families, every protocol.
python3 "$here/tun_world.py" capture veth0 >/tmp/world/peers 2>/tmp/world/capture.err &
capture=$!
world_pids+=("$capture")
for _ in $(seq 100); do grep -q capturing /tmp/world/capture.err && break; sleep 0.05; done
check "the routes go through the device" "128.0.0.0/1 dev utun0 scope link" \
  "$(ip route show 128.0.0.0/1 | sed 's/ *$//')"
check "curl reaches the web server through TUN" "hello from the web server" "$(fetch)"
check "through node-a, the group's first member" "1 0" "$(node_count node-a) $(node_count node-b)"
check "the core says where it went" "1" \
  "$(grep -c "\[TCP\] $world_web:80 match MATCH() using node-a" /tmp/core/core.log)"
check "IPv6 is routed through the device too" "utun0 utun0" \
  "$(ip -6 route show ::/1 | grep -o utun0) $(ip -6 route show 8000::/1 | grep -o utun0)"
check "curl reaches the web server over IPv6 through TUN" "hello from the web server" \
  "$(fetch "[$world_web6]")"
check "through node-a as well: nothing left outside the tunnel" "2 0" \
  "$(node_count node-a) $(node_count node-b)"
check "the node was asked for the IPv6 destination" "node-a $world_web6:80" \
  "$(grep -m 1 "$world_web6" "$world_log")"
check "UDP goes through TUN, and an answer from a second remote port gets back too" "7 8" \
  "$(python3 "$here/tun_world.py" udp "$world_web" 7 2>&1)"
check "the rules chose its path" "1" \
  "$(grep -c "\[UDP\] $world_web:7 match NETWORK(udp) using DIRECT" /tmp/core/core.log)"
check "UDP to an IPv6 destination goes DIRECT through TUN as well" "7 8" \
  "$(python3 "$here/tun_world.py" udp "$world_web6" 7 2>&1)"

api PUT /proxies/NuvrelNetwork '{"name": "node-b"}'
check "after switching, the next connection uses node-b" "hello from the web server" "$(fetch)"
check "node-b carried it" "2 1" "$(node_count node-a) $(node_count node-b)"
check "a DNS query to any address is answered through the hijack" "$world_web" \
  "$(python3 "$here/tun_world.py" query 192.0.2.1 web.test 2>&1)"
check "the query went to the nameserver through the selected node" "node-b $world_dns:53" \
  "$(tail -n 1 "$world_log")"
check "a DNS query to an IPv6 address is answered through the hijack" "$world_web" \
  "$(python3 "$here/tun_world.py" query 2001:db8::53 web.test 2>&1)"

# Fake-IP DNS: a name gets a stand-in address, and the connection to it is routed by the name.
with_tun() {  # the profile $1 with the TUN section the app asks for, as PUT /configs takes it
  PROFILE="$1" TUN="$tun_on" python3 -c '
import json, os
profile = os.environ["PROFILE"] + "\ntun: " + json.dumps(json.loads(os.environ["TUN"])["tun"]) + "\n"
print(json.dumps({"payload": profile}))'
}
fake_ip_profile="$(world_profile | sed 's/^dns:$/dns:\n  enhanced-mode: fake-ip/' |
  sed 's/^  - NETWORK,udp,DIRECT$/  - DOMAIN-SUFFIX,web.test,node-b\n&/')"
api PUT /configs "$(with_tun "$fake_ip_profile")"
check "TUN stays on under the new profile" "True utun0" "$(tun_state)"
stand_in="$(python3 "$here/tun_world.py" query 192.0.2.1 web.test 2>&1)"
check "a name gets a stand-in address of the fake-IP range" "198.18." "${stand_in:0:7}"
check "the connection to it reaches the web server" "hello from the web server" \
  "$(env -i PATH=/usr/bin:/bin curl -s --max-time 5 --resolve "web.test:80:$stand_in" \
    http://web.test/hello || true)"
check "through the node its name's rule chose, asked for the name" "node-b web.test:80" \
  "$(tail -n 1 "$world_log")"

# Sniffing: reached by its IP address, an HTTP or TLS connection is routed by the name it asks for.
domain_profile="$(world_profile | sed 's/^  - NETWORK,udp,DIRECT$/  - DOMAIN-SUFFIX,web.test,node-b\n&/')"
api PUT /configs "$(with_tun "$domain_profile")"
check "an HTTP request to the address, for the name, reaches the web server" \
  "hello from the web server" \
  "$(env -i PATH=/usr/bin:/bin curl -s --max-time 5 -H 'Host: web.test' "http://$world_web/hello" ||
    true)"
check "through the node the name's rule chose, asked for the name" "node-b web.test:80" \
  "$(tail -n 1 "$world_log")"
python3 -c '
import socket, ssl, sys
context = ssl.create_default_context()
try:
    with socket.create_connection((sys.argv[1], 443), timeout=5) as raw:
        context.wrap_socket(raw, server_hostname="web.test")
except OSError:
    pass  # nothing serves TLS there: the route is what counts
' "$world_web"
check "a TLS connection to the address is routed by its server name" "1" \
  "$(grep -c '\[TCP\] web.test:443 match DOMAIN-SUFFIX(web.test) using node-b' /tmp/core/core.log)"

# The core's own resolver: a hijacked query goes to the nameserver straight from the core, its
# socket bound off the device, through no node.
api PUT /configs "$(with_tun "$(world_profile | sed 's/^dns:$/dns:\n  enable: true/')")"
carried="$(node_count node-a) $(node_count node-b)"
check "with dns.enable a hijacked query is answered by the core's resolver" "$world_web" \
  "$(python3 "$here/tun_world.py" query 192.0.2.1 web.test 2>&1)"
check "which asked the nameserver directly, through no node" "$carried" \
  "$(node_count node-a) $(node_count node-b)"
api PUT /configs "$(with_tun "$(world_profile)")"

kill -TERM "$capture"
wait "$capture" || true
# The nodes, the UDP echo the rules send DIRECT (it answers from a second port too), the
# nameserver the core's resolver asks itself, and the link's own neighbour discovery.
allowed="tcp $world_gateway:1080
tcp $world_gateway:1081
udp $world_web:7
udp $world_web:8
udp [$world_web6]:7
udp [$world_web6]:8
udp $world_dns:53"
check "the capture saw the nodes carry the traffic" "tcp $world_gateway:1080" \
  "$(grep -m 1 -x -F "tcp $world_gateway:1080" /tmp/world/peers)"
check "nothing left the machine but to the nodes, what the rules send DIRECT and the core's DNS" "" \
  "$(grep -v -x -F "$allowed" /tmp/world/peers | grep -v '^icmp6 ' || true)"

api PATCH /configs "$tun_off"
check "TUN is off; the device asked for stays in the section" "False utun0" "$(tun_state)"
check "TUN off restores the routing byte for byte" "$before" "$(routing_snapshot)"
check "curl reaches the web server directly again" "hello from the web server" "$(fetch)"
check "without a node" "2 5" "$(node_count node-a) $(node_count node-b)"

api PATCH /configs "$tun_on"
check "TUN is on again" "True utun0" "$(tun_state)"
pid="$(core_pid)"
kill -KILL "$pid"
restored=no
for i in $(seq 20); do
  if [ "$(routing_snapshot)" = "$before" ]; then
    restored="within $((i * 50)) ms"
    break
  fi
  sleep 0.05
done
echo "routing after SIGKILL: restored $restored"
check "SIGKILL of the core restores the routing within a second" "$before" "$(routing_snapshot)"
check "curl reaches the web server directly after the kill" "hello from the web server" "$(fetch)"

if [ "$failures" != 0 ]; then
  echo "--- core log"
  cat /tmp/core/core.log || true
  echo "--- orvald log"
  cat /tmp/world/orvald.log || true
  exit 1
fi
