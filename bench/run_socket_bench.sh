#!/bin/sh
# Runs bench_socket_worker between two network namespaces made here and
# removed on exit: the worker, a plain recv loop and a recvmmsg loop in "a",
# the sender in "b". Needs root; "cpu2" load needs stress-ng.
# Usage: run_socket_bench.sh [path/to/bench_socket_worker] [--sizes 64,1000,8000]
#            [--loads quiet,cpu2] [bench options: --count N --rates 20000,50000,100000,0]
# Each size runs once per load; "cpu2" keeps both cores busy with
# `stress-ng --cpu 2` for that run (the same load for every receiver).
set -eu

bin=${BUILD_DIR:-build}/bench/bench_socket_worker
case ${1:-} in
--*|"") ;;
*) bin=$1; shift ;;
esac
sizes=1000
loads=quiet
while [ $# -gt 0 ]; do
    case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --loads) loads=$2; shift 2 ;;
    *) break ;;
    esac
done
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
stress_pid=
cleanup() {
    [ -n "$stress_pid" ] && kill "$stress_pid" 2>/dev/null && wait "$stress_pid" 2>/dev/null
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
for load in $(echo "$loads" | tr , ' '); do
    for size in $(echo "$sizes" | tr , ' '); do
        case $load in
        quiet) ;;
        cpu2)
            command -v stress-ng > /dev/null || { echo "run_socket_bench.sh: stress-ng is missing" >&2; exit 2; }
            stress-ng --cpu 2 --timeout 900s --quiet &
            stress_pid=$!
            sleep 2 ;;
        *) echo "run_socket_bench.sh: unknown load $load (quiet, cpu2)" >&2; exit 2 ;;
        esac
        echo
        echo "== size $size B, load $load: load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%H:%M:%S UTC')"
        # Every run is bounded by its datagram count; the time limit guards a stuck run.
        timeout 600 ip netns exec "$a" "$bin" --sender-netns "$b" --address 10.77.0.1 --sender-address 10.77.0.2 \
            --size "$size" "$@"
        echo "   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
        if [ -n "$stress_pid" ]; then
            kill "$stress_pid" 2>/dev/null || true
            wait "$stress_pid" 2>/dev/null || true
            stress_pid=
        fi
    done
done
