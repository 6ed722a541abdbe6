# Sourced by the TUN test and benchmark: a private network namespace (this script's own, with a
# private /tmp) wired by a veth pair to a second namespace, "the world", that holds a web server
# (198.51.100.10:80 and [2001:db8:5100::10]:80), UDP echoes (198.51.100.10:7 and
# [2001:db8:5100::10]:7, each answering from :8 too), two counting SOCKS5 nodes (node-a
# 10.200.0.2:1080, node-b :1081) and a DNS server (198.51.100.53:53, web.test -> 198.51.100.10).
# The world is reached through the default routes of both families, as the internet would be.

readonly world_web=198.51.100.10
readonly world_web6=2001:db8:5100::10
readonly world_dns=198.51.100.53
readonly world_gateway=10.200.0.2
world_log=/tmp/world/nodes.log
world_pids=()

# Runs the calling script again inside fresh mount and network namespaces; skips (77) where
# namespaces or the TUN driver are not available.
enter_private_namespaces() {
  if [ "${TUN_NETNS_INSIDE:-}" = 1 ]; then return; fi
  if [ "$(id -u)" != 0 ] || [ ! -c /dev/net/tun ] || ! unshare -m -n true 2>/dev/null; then
    echo "SKIP: needs the superuser, /dev/net/tun and network namespaces"
    exit 77
  fi
  TUN_NETNS_INSIDE=1 exec unshare -m -n --propagation private "$0" "$@"
}

# Last started, first ended: an app before the daemon that ends its core when the app ends.
world_cleanup() {
  for ((i = ${#world_pids[@]} - 1; i >= 0; i--)); do
    kill "${world_pids[i]}" 2>/dev/null && sleep 0.1 || true
  done
  ip netns del "$world_ns" 2>/dev/null || true
}

# $1: the folder of tun_world.py.
world_up() {
  mount -t tmpfs tmpfs /tmp
  mkdir -p /tmp/world /run/netns
  world_ns="tunworld$$"
  trap world_cleanup EXIT
  ip netns add "$world_ns"
  ip link set lo up
  ip link add veth0 type veth peer name veth1 netns "$world_ns"
  ip addr add 10.200.0.1/24 dev veth0
  ip -6 addr add 2001:db8:200::1/64 dev veth0 nodad
  ip link set veth0 up
  ip route add default via "$world_gateway"
  ip -6 route add default via 2001:db8:200::2
  ip -n "$world_ns" link set lo up
  ip -n "$world_ns" addr add "$world_gateway/24" dev veth1
  ip -n "$world_ns" -6 addr add 2001:db8:200::2/64 dev veth1 nodad
  ip -n "$world_ns" addr add "$world_web/32" dev lo
  ip -n "$world_ns" -6 addr add "$world_web6/128" dev lo
  ip -n "$world_ns" addr add "$world_dns/32" dev lo
  ip -n "$world_ns" link set veth1 up
  # The link-local addresses settle first, so that routing snapshots compare what the core did.
  for _ in $(seq 100); do
    [ -z "$(ip -6 addr show tentative)" ] && break
    sleep 0.05
  done
  : >"$world_log"
  ip netns exec "$world_ns" python3 "$1/tun_world.py" serve --log "$world_log" \
    --web "$world_web:80" --web "$world_web6:80" --echo "$world_web:7" --echo "$world_web6:7" --node "node-a=$world_gateway:1080" --node "node-b=$world_gateway:1081" \
    --dns "$world_dns:53" --record "web.test=$world_web" >/tmp/world/out 2>&1 &
  world_pids+=($!)
  for _ in $(seq 100); do grep -q ready /tmp/world/out && return 0; sleep 0.05; done
  echo "the world did not start:" >&2
  cat /tmp/world/out >&2
  return 1
}

# The profile both use: the two nodes in one select group, every connection through it.
world_profile() {
  cat <<EOF
proxies:
  - {name: node-a, type: socks5, server: $world_gateway, port: 1080}
  - {name: node-b, type: socks5, server: $world_gateway, port: 1081}
proxy-groups:
  - {name: NuvrelNetwork, type: select, proxies: [node-a, node-b]}
dns:
  nameserver: ["$world_dns"]
rules:
  - NETWORK,udp,DIRECT
  - MATCH,NuvrelNetwork
EOF
}

# What the app sends to switch TUN on: its template with a device name.
readonly tun_on='{"tun": {"enable": true, "stack": "gvisor", "auto-route": true,
  "auto-detect-interface": true, "endpoint-independent-nat": true,
  "inet4-route-address": ["1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4",
                          "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"],
  "inet6-route-address": ["::/1", "8000::/1"], "dns-hijack": ["any:53"], "device": "utun0"}}'
readonly tun_off='{"tun": {"enable": false}}'

# Every rule and route of the namespace, both families.
routing_snapshot() {
  ip rule
  ip -6 rule
  ip route show table all
  ip -6 route show table all
}

# CONNECTs node $1 has carried so far.
node_count() {
  grep -c "^$1 " "$world_log" || true
}
