#!/bin/sh
# Runs a command in a network namespace of its own, where the superuser may create one: the
# connections the page's tests make turn the core's TUN device on, and its routes and DNS then
# capture this namespace's traffic instead of the machine's. Besides loopback the namespace has
# one link that leads nowhere, with a default route over it, so that programs (Chromium) see a
# network and count themselves online. Elsewhere (no TUN can be turned on there either) the
# command runs as it is.
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n /bin/sh -c '
    set -e
    ip link set lo up
    ip link add outside type veth peer name nowhere
    ip addr add 192.0.2.2/24 dev outside
    ip link set nowhere up
    ip link set outside up
    ip route add default via 192.0.2.1 dev outside
    exec "$@"' sh "$@"
fi
exec "$@"
