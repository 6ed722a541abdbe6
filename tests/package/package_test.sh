#!/usr/bin/env bash
# The Debian package on this machine: built by scripts/package and checked by lintian (no errors),
# then, in a private mount namespace with a /run of its own: installed with dpkg (files, owners,
# modes, the trust list pinning the shipped bytes, nothing started), the service installed and
# removed from the installed tree without systemd and with a stand-in systemctl, the service
# removed with the package by dpkg -r and by dpkg -P, and nothing of ours left outside the user's
# data folder. Every dpkg step is undone.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
skip=77
package=nuvrel-network
lib=/usr/lib/nuvrel-network
service_lib=/usr/local/lib/nuvrel-network
socket=/run/nuvrel-network/NuvrelNetworkService.sock
unit=/etc/systemd/system/com.nuvrelnetwork.daemon.service
control_action=/usr/share/polkit-1/actions/com.nuvrelnetwork.daemon.control.policy

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
check() { # check "what" command...
  local what=$1
  shift
  "$@" || fail "$what"
}

# Paths of ours anywhere a package or the service could leave them.
ours() {
  find /usr /etc /var /opt /srv /run /root -xdev \
    \( -iname '*nuvrel*' -o -name 'varnix*' -o -name 'orvald*' \) -print 2>/dev/null | sort
}

wait_for() { # wait_for "what" command...: up to 10 s
  local what=$1
  shift
  for _ in $(seq 100); do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what"
}

# Pids whose program is under one of the folders given.
running_from() {
  local pid exe folder
  for pid in /proc/[0-9]*; do
    exe=$(readlink "$pid/exe" 2>/dev/null) || continue
    for folder in "$@"; do
      [[ $exe == "$folder"/* ]] && echo "${pid#/proc/} $exe"
    done
  done
  return 0
}

version_answer() {
  curl -sf --max-time 5 --unix-socket "$socket" http://localhost/version >/dev/null
}

check_installed_files() {
  local expected=(
    /usr/bin/varnix "$lib/orvald" "$lib/clash" "$lib/varnix-monitor" "$lib/trusted-executables"
    /usr/share/applications/com.nuvrelnetwork.client.desktop
    /usr/share/metainfo/com.nuvrelnetwork.client.metainfo.xml
    /usr/share/polkit-1/actions/com.nuvrelnetwork.daemon.install.policy
    /usr/share/doc/$package/copyright /usr/share/doc/$package/changelog.gz
    /usr/share/man/man1/varnix.1.gz)
  for size in 32 48 64 128 256; do
    expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/com.nuvrelnetwork.client.png")
  done
  local listed
  listed=$(dpkg -L $package)
  for path in "${expected[@]}"; do
    grep -qx "$path" <<<"$listed" || fail "the package lacks $path"
  done
  ! grep -q devhost <<<"$listed" || fail "a development tool is in the package"

  # Everything the superuser's; programs 0755, other files 0644, folders 0755.
  local path mode
  while read -r path; do
    [ -e "$path" ] || continue
    mode=$(stat -c '%a %U:%G' "$path")
    case "$path" in
      /usr/bin/varnix | "$lib/orvald" | "$lib/clash" | "$lib/varnix-monitor") [ "$mode" = "755 root:root" ] ;;
      *) [ -d "$path" ] && [ "$mode" = "755 root:root" ] || [ "$mode" = "644 root:root" ] ;;
    esac || fail "$path is $mode"
  done <<<"$listed"

  # The trust list pins exactly the shipped programs' bytes.
  local pinned
  pinned=$(printf '%s  clash\n%s  varnix\n' "$(sha256sum <"$lib/clash" | cut -d' ' -f1)" \
    "$(sha256sum </usr/bin/varnix | cut -d' ' -f1)")
  [ "$(sort -k2 "$lib/trusted-executables")" = "$pinned" ] ||
    fail "trust list does not match the shipped programs: $(cat "$lib/trusted-executables")"
  # The page is embedded in the application.
  grep -qa 'dist/index.html' /usr/bin/varnix || fail "the page is not embedded"
}

check_nothing_started() {
  [ -z "$(running_from $lib $service_lib)" ] || fail "running: $(running_from $lib $service_lib)"
  [ ! -e $unit ] && [ ! -e $socket ] && [ ! -e $service_lib ] || fail "a service is installed"
}

# The service installed by `orvald install` from the installed tree: the daemon's copies with
# fixed owners and modes, polkit's action, a daemon answering on the socket.
check_service_installed() {
  local path
  for path in "$service_lib/com.nuvrelnetwork.daemon:755" "$service_lib/clash:755" \
    "$service_lib/trusted-executables:644" "$control_action:644"; do
    [ "$(stat -c '%a %U:%G' "${path%:*}")" = "${path##*:} root:root" ] ||
      fail "${path%:*}: $(stat -c '%a %U:%G' "${path%:*}" 2>&1)"
  done
  cmp -s "$lib/trusted-executables" "$service_lib/trusted-executables" ||
    fail "the service's trust list differs from the package's"
  wait_for "the daemon answers on its socket" version_answer
}

check_service_removed() {
  [ -z "$(running_from $service_lib)" ] || fail "still running: $(running_from $service_lib)"
  local path
  for path in $service_lib $unit $control_action $socket /run/nuvrel-network; do
    [ ! -e $path ] || fail "$path is left"
  done
}

inside() {
  local deb=$1 work=$2
  # A /run of our own: the service's socket and pid file, and "systemd runs" only where we say so.
  mount -t tmpfs -o mode=0755 tmpfs /run
  export HOME=$work/home XDG_DATA_HOME=
  mkdir -p "$HOME"
  local before
  before=$(ours)
  trap 'dpkg -P '$package' >/dev/null 2>&1 || true' EXIT

  echo "== dpkg -i"
  dpkg -i "$deb"
  check_installed_files
  check_nothing_started

  echo "== orvald install / remove without systemd"
  $lib/orvald install || fail "orvald install exited with $?"
  check_service_installed
  [ -n "$(running_from $service_lib)" ] || fail "the daemon was not started"
  $lib/orvald remove || fail "orvald remove exited with $?"
  check_service_removed

  echo "== orvald install with systemd (stand-in systemctl), then dpkg -r"
  mkdir -p /run/systemd/system
  export SYSTEMCTL_CALLS=$work/systemctl.calls PATH=$repo/tests/package/standins:$PATH
  $lib/orvald install || fail "orvald install exited with $?"
  check_service_installed
  grep -qx "ExecStart=$service_lib/com.nuvrelnetwork.daemon" $unit || fail "unit: $(cat $unit)"
  grep -qx "systemctl enable --now com.nuvrelnetwork.daemon.service" "$SYSTEMCTL_CALLS" ||
    fail "the unit was not started: $(cat "$SYSTEMCTL_CALLS")"
  : >"$SYSTEMCTL_CALLS"
  # Removing the package stops and removes the service.
  dpkg -r $package
  check_service_removed
  grep -qx "systemctl disable --now com.nuvrelnetwork.daemon.service" "$SYSTEMCTL_CALLS" ||
    fail "removing the package did not stop the unit: $(cat "$SYSTEMCTL_CALLS")"
  [ ! -e /usr/bin/varnix ] && [ ! -e $lib ] || fail "dpkg -r left the programs"
  rm -rf /run/systemd

  echo "== dpkg -i again, orvald install, then dpkg -P"
  dpkg -i "$deb"
  $lib/orvald install || fail "orvald install exited with $?"
  check_service_installed
  dpkg -P $package
  check_service_removed
  trap - EXIT
  local after
  after=$(ours)
  [ "$before" = "$after" ] || fail "left behind: $(comm -13 <(echo "$before") <(echo "$after"))"
  # The user's data folder is left alone.
  [ -f "$HOME/.local/share/Nuvrel Network/service.log" ] || fail "the user's data folder is gone"
  echo "PASS"
}

if [ "${1:-}" = --inside ]; then
  inside "$2" "$3"
  exit
fi

[ "$(id -u)" -eq 0 ] || {
  echo "needs root (dpkg)"
  exit $skip
}
if dpkg-query -W -f='${Status}' $package 2>/dev/null | grep -q "ok installed"; then
  echo "$package is installed on this machine: left alone"
  exit $skip
fi
unshare -m true 2>/dev/null || {
  echo "no private mount namespaces here"
  exit $skip
}

deb=$("$repo/scripts/package" | tail -1)
echo "== lintian $deb"
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian found errors"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare -m --propagation private "$0" --inside "$deb" "$work"
