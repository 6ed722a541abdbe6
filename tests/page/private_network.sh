#!/bin/sh
# Runs a command in network and mount namespaces of its own, where the superuser may create them:
# the connections the page's tests make turn the core's TUN device and the daemon's DNS switch on,
# and these then change this namespace's routes and resolver file instead of the machine's (no
# systemd-resolved is in sight either). Besides loopback the namespace has one link that leads
# nowhere, with a default route over it, so that programs (Chromium) see a network and count
# themselves online. Elsewhere (no TUN can be turned on there either) the command runs as it is.
if [ "$(id -u)" = 0 ] &&
  unshare -m -n /bin/sh -c 'ip link add probe type veth peer name probe-peer' 2>/dev/null; then
  exec unshare -m -n --propagation private /bin/sh -c '
    set -e
    ip link set lo up
    ip link add outside type veth peer name nowhere
    ip addr add 192.0.2.2/24 dev outside
    ip link set nowhere up
    ip link set outside up
    ip route add default via 192.0.2.1 dev outside
    resolv=$(readlink -f /etc/resolv.conf)
    [ ! -d /run/systemd ] || mount -t tmpfs tmpfs /run/systemd
    # A copy of the resolver file, bound over it; it lives on a tmpfs mounted until then.
    scratch=$(mktemp -d)
    mount -t tmpfs tmpfs "$scratch"
    echo "nameserver 127.0.0.1" >"$scratch/resolv.conf"
    mkdir -p "$(dirname "$resolv")"
    [ -e "$resolv" ] || : >"$resolv"
    mount --bind "$scratch/resolv.conf" "$resolv"
    umount "$scratch"
    rmdir "$scratch"
    exec "$@"' sh "$@"
fi
exec "$@"
