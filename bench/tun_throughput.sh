#!/usr/bin/env bash
# Throughput of the reference core's TUN mode: a 100 MB download from the web server behind a
# SOCKS5 node, captured through the TUN device (curl with no proxy settings), next to the same
# download through the mixed port, measured in the same run. Prints both in MB/s and their ratio.
# Runs as root in network namespaces of its own (tests/refcore/tun_netns.sh).
#
#   bench/tun_throughput.sh build/bundle/lib/nuvrel-network/clash [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/../tests/refcore" && pwd)"
. "$here/tun_netns.sh"
enter_private_namespaces "$@"
core="$1"
runs="${2:-3}"
size=$((100 * 1024 * 1024))
url="http://$world_web/bytes/$size"

world_up "$here"
mkdir -p /tmp/core
world_profile >/tmp/core/config.yaml
"$core" -d /tmp/core -f /tmp/core/config.yaml -ext-ctl 127.0.0.1:9090 -secret bench \
  >/tmp/core/core.log 2>&1 &
world_pids+=($!)
api() {
  curl -s -H "Authorization: Bearer bench" -X "$1" ${3:+-d "$3"} "http://127.0.0.1:9090$2"
}
for _ in $(seq 100); do api GET /version >/dev/null && break; sleep 0.05; done
api PATCH /configs '{"mixed-port": 7890}'

# The best of `runs` downloads, in MB/s; every download must be complete.
best_speed() {
  local best=0
  for _ in $(seq "$runs"); do
    read -r bytes speed < <(curl -s -o /dev/null -w '%{size_download} %{speed_download}\n' "$@" "$url")
    if [ "$bytes" != "$size" ]; then
      echo "incomplete download: $bytes of $size bytes" >&2
      exit 1
    fi
    best=$(python3 -c "print(max($best, $speed / 1e6))")
  done
  echo "$best"
}

mixed=$(best_speed --socks5-hostname 127.0.0.1:7890)
api PATCH /configs "$tun_on"
tun=$(best_speed)
api PATCH /configs "$tun_off"
python3 - "$mixed" "$tun" "$runs" <<'EOF'
import sys
mixed, tun, runs = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
print(f"100 MB through a SOCKS5 node, best of {runs}:")
print(f"  mixed port (baseline): {mixed:8.1f} MB/s")
print(f"  TUN device (lwIP):     {tun:8.1f} MB/s")
print(f"  TUN / mixed port:      {tun / mixed:8.2f}")
EOF
