#!/bin/sh
# Runs bench_socket_worker between two network namespaces made here and
# removed on exit: the worker and a plain recv loop in "a", the sender in "b".
# Needs root. Usage: run_socket_bench.sh [path/to/bench_socket_worker] [bench options...]
set -eu

bin=${1:-${BUILD_DIR:-build}/bench/bench_socket_worker}
[ $# -gt 0 ] && shift
if [ "$(id -u)" != 0 ]; then
    echo "run_socket_bench.sh: needs root (network namespaces)" >&2
    exit 2
fi
if [ ! -x "$bin" ]; then
    echo "run_socket_bench.sh: $bin is not built (cmake --build <dir> --target bench_socket_worker)" >&2
    exit 2
fi

a=gvbench$$a
b=gvbench$$b
cleanup() {
    ip netns del "$a" 2>/dev/null || true
    ip netns del "$b" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

ip netns add "$a"
ip netns add "$b"
ip link add gva0 netns "$a" type veth peer name gvb0 netns "$b"
ip -n "$a" link set lo up
ip -n "$b" link set lo up
ip -n "$a" addr add 10.77.0.1/24 dev gva0
ip -n "$b" addr add 10.77.0.2/24 dev gvb0
ip -n "$a" link set gva0 up
ip -n "$b" link set gvb0 up
ip -n "$a" route add 224.0.0.0/4 dev gva0
ip -n "$b" route add 224.0.0.0/4 dev gvb0

echo "kernel $(uname -r), $(nproc) CPUs, net.core.rmem_max $(cat /proc/sys/net/core/rmem_max)"
# Every run is bounded by its datagram count; the time limit guards a stuck run.
timeout 600 ip netns exec "$a" "$bin" --sender-netns "$b" --address 10.77.0.1 --sender-address 10.77.0.2 "$@"
