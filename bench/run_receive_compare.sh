#!/bin/bash
# Receives one multicast stream with four receivers side by side and counts
# what each got: the real window (bench_window_receiver, offscreen), the
# headless gravelin-watch (its JSON lines), a plain blocking recv loop
# (bench_plain_receiver) and iperf 2's UDP server. The
# stream comes from gravelin-send in a second namespace over a veth pair; both
# namespaces are made here and removed on exit.
#
# Needs root, iperf 2 (apt-get install -y iperf) and these targets built:
#   cmake --build <dir> --target bench_window_receiver bench_plain_receiver gravelin-send gravelin-watch
#
# Usage:
#   run_receive_compare.sh [--build DIR] [--count N] [--size BYTES] [--rates 20000,50000,max] [--repeat N]
#   run_receive_compare.sh [--build DIR] --flood [SECONDS]     (default 60 s; the window alone)
#   add --perf FILE to record the window's process with perf while the senders run,
#   --keep-logs DIR to keep every receiver's and sender's output there
set -euo pipefail

build=${BUILD_DIR:-build}
count=200000
size=1000
rates=20000,50000,max
repeat=1
flood=
perf_file=
keep_logs=
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --perf) perf_file=$2; shift 2 ;;
    --keep-logs) keep_logs=$2; shift 2 ;;
    --flood)
        if [ $# -gt 1 ] && [[ $2 =~ ^[0-9]+$ ]]; then flood=$2; shift 2; else flood=60; shift; fi ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "run_receive_compare.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done
if ! [[ $count =~ ^[0-9]+$ ]] || [ "$count" -lt 1 ] || [ "$count" -gt 10000000 ]; then
    echo "run_receive_compare.sh: --count must be 1..10000000" >&2; exit 2
fi
if [ -n "$flood" ] && { [ "$flood" -lt 1 ] || [ "$flood" -gt 600 ]; }; then
    echo "run_receive_compare.sh: --flood takes 1..600 seconds" >&2; exit 2
fi
if [ "$(id -u)" != 0 ]; then
    echo "run_receive_compare.sh: needs root (network namespaces)" >&2; exit 2
fi
window_bin=$build/bench/bench_window_receiver
plain_bin=$build/bench/bench_plain_receiver
send_bin=$build/tools/gravelin-send
watch_bin=$build/watch/gravelin-watch
for bin in "$window_bin" "$plain_bin" "$send_bin" "$watch_bin"; do
    if [ ! -x "$bin" ]; then
        echo "run_receive_compare.sh: $bin is not built (see --help)" >&2; exit 2
    fi
done
if [ -z "$flood" ] && ! command -v iperf > /dev/null; then
    echo "run_receive_compare.sh: iperf (version 2) is missing: apt-get install -y iperf" >&2; exit 2
fi

a=gvrc$$a
b=gvrc$$b
veth_a=rca$$
veth_b=rcb$$
address_a=10.78.0.1
address_b=10.78.0.2
group=239.78.0.1
port=5078
work=$(mktemp -d)
started=()

cleanup() {
    set +e
    exec 3>&- 4>&- 2>/dev/null
    for pid in "${started[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${started[@]}"; do
        wait "$pid" 2>/dev/null
    done
    ip netns del "$a" 2>/dev/null
    ip netns del "$b" 2>/dev/null
    if [ -n "$keep_logs" ]; then
        mkdir -p "$keep_logs" && cp "$work"/*.out "$work"/*.err "$work"/*.log "$keep_logs"/ 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$a"
ip netns add "$b"
ip link add "$veth_a" netns "$a" type veth peer name "$veth_b" netns "$b"
ip -n "$a" link set lo up
ip -n "$b" link set lo up
ip -n "$a" addr add $address_a/24 dev "$veth_a"
ip -n "$b" addr add $address_b/24 dev "$veth_b"
ip -n "$a" link set "$veth_a" up
ip -n "$b" link set "$veth_b" up
ip -n "$a" route add 224.0.0.0/4 dev "$veth_a"
ip -n "$b" route add 224.0.0.0/4 dev "$veth_b"

# The Udp RcvbufErrors counter of namespace a.
rcvbuf_errors() {
    ip netns exec "$a" awk '/^Udp:/ { if (!n) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; n = 1 } else print $c }' /proc/net/snmp
}

# The kernel's drop count summed over the UDP sockets that process $1 holds.
socket_drops() {
    local pid=$1
    [ -d "/proc/$pid" ] || { echo 0; return; }
    local inodes
    inodes=$(ls -l "/proc/$pid/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p' | tr '\n' ' ')
    awk -v inodes=" $inodes" 'NR > 1 && index(inodes, " " $10 " ") { sum += $13 } END { print sum + 0 }' "/proc/$pid/net/udp"
}

# Waits until file $1 has a line starting with $2 (at most $3 seconds); prints it.
wait_for_line() {
    local file=$1 prefix=$2 limit=$3 waited=0
    while ! grep -q "^$prefix" "$file" 2>/dev/null; do
        sleep 0.1
        waited=$((waited + 1))
        if [ $waited -ge $((limit * 10)) ]; then
            echo "run_receive_compare.sh: no \"$prefix\" from $file within $limit s" >&2
            cat "${file%.out}.err" >&2 2>/dev/null || true
            return 1
        fi
    done
    grep "^$prefix" "$file" | tail -1
}

# Value of key=$2 in line $1.
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<< "$1"; }

share() { awk -v n="$1" -v d="$2" 'BEGIN { if (d > 0) printf "%d (%.3f%%)", n, 100 * n / d; else printf "%d", n }'; }

echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), kernel $(uname -r), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)," \
    "net.core.rmem_max $(cat /proc/sys/net/core/rmem_max)"

# CPU time of process $1 (or of its thread $2) in clock ticks, user plus system.
cpu_ticks() {
    local file=/proc/$1/stat
    [ -n "${2:-}" ] && file=/proc/$1/task/$2/stat
    [ -r "$file" ] || { echo 0; return; }
    sed 's/^.*) //' "$file" | awk '{ print $12 + $13 }'
}
clock_ticks=$(getconf CLK_TCK)

# Microseconds of CPU per datagram: ticks $1 over datagrams $2.
per_datagram() { awk -v t="$1" -v n="$2" -v hz="$clock_ticks" 'BEGIN { if (n > 0) printf "%.2f", t * 1e6 / hz / n; else printf "-" }'; }

# iperf's own count: its bytes received / size. iperf prints its total when
# interrupted; before that, one line a second.
iperf_datagrams() {
    awk -v size="$size" '
        /Waiting for server threads/ { done = 1; next }
        / sec +[0-9.]+ Bytes / {
            for (i = 1; i < NF; i++) if ($(i + 1) == "sec") {
                split($i, t, "-")
                if (done) total = $(i + 2); else if (t[2] - t[1] <= 1.0001) sum += $(i + 2)
                break
            }
        }
        END { printf "%d", (total != "" ? total : sum) / size }' "$1"
}

summary_rows=()

# The watch's running count: the datagrams of its latest JSON flow line (one
# flow, the sender's, kept over all runs).
watch_total() {
    { grep '"type":"flow"' "$work/watch.out" 2>/dev/null || true; } | tail -1 | sed -n 's/.*"datagrams":\([0-9]*\).*/\1/p' | grep . || echo 0
}
# Waits until the watch's count has not moved over two of its one-second lines.
watch_settled() {
    local last=-1 now tries=0
    now=$(watch_total)
    while [ "$now" != "$last" ] && [ $tries -lt 15 ]; do
        last=$now
        sleep 2.1
        now=$(watch_total)
        tries=$((tries + 1))
    done
    echo "$now"
}
vmhwm_mib() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo "-"; }

run_rate() {
    local rate=$1 label=$2 seconds
    if [ "$rate" = max ]; then seconds=60; else seconds=$(( (count + rate - 1) / rate * 2 + 10 )); fi
    # iperf's UDP server follows one sender (one source port) per run, so each run has its own.
    ip netns exec "$a" iperf -s -u -B "$group%$veth_a" -p $port -i 1 -w 4M -f B > "$work/iperf-$label.out" 2>&1 &
    local iperf_pid=$!
    started+=("$iperf_pid")
    sleep 1.5
    local errors_before drops_window_before drops_plain_before cpu_window_before cpu_gui_before cpu_plain_before
    errors_before=$(rcvbuf_errors)
    drops_window_before=$(socket_drops "$window_pid")
    drops_plain_before=$(socket_drops "$plain_pid")
    cpu_window_before=$(cpu_ticks "$window_pid")
    cpu_gui_before=$(cpu_ticks "$window_pid" "$window_pid")
    cpu_plain_before=$(cpu_ticks "$plain_pid")
    local watch_before cpu_watch_before drops_watch_before
    watch_before=$(watch_settled)
    cpu_watch_before=$(cpu_ticks "$watch_pid")
    drops_watch_before=$(socket_drops "$watch_pid")

    local summary sent achieved
    summary=$(send "$rate" "$count" "$seconds")
    sent=$(sed -n 's/^sent \([0-9]*\) datagram.*/\1/p' <<< "$summary")
    achieved=$(sed -n 's/.*: \([0-9.]*\) datagrams\/s.*/\1/p' <<< "$summary")
    [ -n "$sent" ] || { echo "gravelin-send: $summary $(cat "$work/send.err")" >&2; sent=0; }

    echo "report $label" >&3
    echo "report $label" >&4
    local window_line plain_line
    window_line=$(wait_for_line "$work/window.out" "report $label " 90)
    plain_line=$(wait_for_line "$work/plain.out" "report $label " 90)
    local watch_count cpu_watch drops_watch
    watch_count=$(( $(watch_settled) - watch_before ))
    cpu_watch=$(( $(cpu_ticks "$watch_pid") - cpu_watch_before ))
    drops_watch=$(( $(socket_drops "$watch_pid") - drops_watch_before ))
    local cpu_window cpu_gui cpu_plain cpu_iperf drops_iperf
    cpu_window=$(( $(cpu_ticks "$window_pid") - cpu_window_before ))
    cpu_gui=$(( $(cpu_ticks "$window_pid" "$window_pid") - cpu_gui_before ))
    cpu_plain=$(( $(cpu_ticks "$plain_pid") - cpu_plain_before ))
    cpu_iperf=$(cpu_ticks "$iperf_pid")
    drops_iperf=$(socket_drops "$iperf_pid")
    # iperf may die on this stream: before the end (its count is then short)
    # or while it stops (its per-second lines still hold the count).
    local iperf_state=ran
    if kill -0 "$iperf_pid" 2>/dev/null; then
        kill -INT "$iperf_pid" 2>/dev/null || true
        sleep 0.5
        kill -INT "$iperf_pid" 2>/dev/null || true  # iperf waits for its threads after the first one
    else
        iperf_state=crashed
    fi
    local iperf_status=0
    wait "$iperf_pid" 2>/dev/null || iperf_status=$?
    if [ "$iperf_state" = ran ] && [ $iperf_status -ge 129 ] && [ $iperf_status -ne 130 ]; then
        iperf_state=crashed-on-stop
    fi
    local iperf_count
    iperf_count=$(iperf_datagrams "$work/iperf-$label.out")

    local errors drops_window drops_plain window_count plain_count
    errors=$(( $(rcvbuf_errors) - errors_before ))
    drops_window=$(( $(socket_drops "$window_pid") - drops_window_before ))
    drops_plain=$(( $(socket_drops "$plain_pid") - drops_plain_before ))
    window_count=$(field "$window_line" datagrams)
    plain_count=$(field "$plain_line" datagrams)

    echo "rate $rate, pass ${label##*-}: gravelin-send sent $sent at ${achieved:-?}/s; RcvbufErrors +$errors"
    printf '  %-11s %-20s %12s %16s\n' receiver counted "socket drops" "CPU us/datagram"
    printf '  %-11s %-20s %12s %16s  (GUI thread %s)\n' window "$(share "$window_count" "$sent")" "$drops_window" \
        "$(per_datagram "$cpu_window" "$window_count")" "$(per_datagram "$cpu_gui" "$window_count")"
    printf '  %-11s %-20s %12s %16s  (peak memory %s MiB)\n' watch "$(share "$watch_count" "$sent")" "$drops_watch" \
        "$(per_datagram "$cpu_watch" "$watch_count")" "$(vmhwm_mib "$watch_pid")"
    printf '  %-11s %-20s %12s %16s\n' "plain loop" "$(share "$plain_count" "$sent")" "$drops_plain" \
        "$(per_datagram "$cpu_plain" "$plain_count")"
    local iperf_note=""
    [ "$iperf_state" = crashed ] && iperf_note="  iperf died (exit $iperf_status) during the stream"
    [ "$iperf_state" = crashed-on-stop ] && iperf_note="  iperf died (exit $iperf_status) while stopping"
    printf '  %-11s %-20s %12s %16s%s\n' iperf "$(share "$iperf_count" "$sent")" "$drops_iperf" \
        "$(per_datagram "$cpu_iperf" "$iperf_count")" "$iperf_note"
    echo "  window: table shows $(field "$window_line" table_total) for the sender, longest event-loop stall" \
        "$(field "$window_line" longest_stall_ms) ms, peak memory" \
        "$(awk -v k="$(field "$window_line" vmhwm_kib)" 'BEGIN { printf "%.1f", k / 1024 }') MiB"
    local verdict=ok
    awk -v w="$window_count" -v s="$sent" 'BEGIN { exit !(w >= 0.999 * s) }' || verdict="MISSED: window below 0.999 of sent"
    if [ "$window_count" -lt "$plain_count" ] || { [ "$iperf_state" != crashed ] && [ "$window_count" -lt "$iperf_count" ]; }; then
        verdict="$verdict; window counted fewer than another receiver"
    fi
    echo "  goal (>= 0.999 of sent, never fewer than the others): $verdict"
    local iperf_cell
    iperf_cell=$(share "$iperf_count" "$sent")
    [ "$iperf_state" = crashed ] && iperf_cell="crashed"
    summary_rows+=("$(printf '%-12s %7s %9.0f  %-19s %-19s %-19s %-19s %6s  %s' "$label" "$sent" "${achieved:-0}" \
        "$(share "$window_count" "$sent")" "$(share "$watch_count" "$sent")" "$(share "$plain_count" "$sent")" \
        "$iperf_cell" "$errors" "$verdict")")
}

# Sends with gravelin-send from namespace b; prints its summary line.
send() {
    local rate=$1 how_many=$2 seconds=$3
    timeout $((seconds + 30)) ip netns exec "$b" "$send_bin" -i $address_b -p $port -s "$size" -r "$rate" \
        -n "$how_many" -t "$seconds" -q $group 2> "$work/send.err" | tail -1 || true
}

# The window, started once and kept open over all runs, as a user would.
start_window() {
    mkfifo "$work/window.in"
    ip netns exec "$a" env QT_QPA_PLATFORM=offscreen "$window_bin" --address $address_a --group $group --port $port \
        --size "$size" < "$work/window.in" > "$work/window.out" 2> "$work/window.err" &
    window_pid=$!
    started+=("$window_pid")
    exec 3> "$work/window.in"
    wait_for_line "$work/window.out" ready 60 > /dev/null
}

# The headless watch on the same adapter, port and group, JSON lines to a file.
watch_pid=
start_watch() {
    ip netns exec "$a" "$watch_bin" -i "$veth_a" -p $port --json $group > "$work/watch.out" 2> "$work/watch.err" &
    watch_pid=$!
    started+=("$watch_pid")
    sleep 1
}

plain_pid=
start_plain() {
    rm -f "$work/plain.in"
    mkfifo "$work/plain.in"
    ip netns exec "$a" "$plain_bin" --address $address_a --group $group --port $port \
        < "$work/plain.in" >> "$work/plain.out" 2>> "$work/plain.err" &
    plain_pid=$!
    started+=("$plain_pid")
    exec 4> "$work/plain.in"
    wait_for_line "$work/plain.out" ready 30 > /dev/null
}

if [ -n "$flood" ]; then
    # What this machine lets the plainest receiver take from the same flood,
    # alone, before the window starts: the ceiling the window is measured against.
    echo "flood: gravelin-send as fast as it goes for $flood s, $size B datagrams to $group:$port"
    start_plain
    errors_before=$(rcvbuf_errors)
    cpu_before=$(sed 's/^.*) //' "/proc/$plain_pid/stat" | awk '{ print $12 + $13 }')
    summary=$(send max 1000000000 "$flood")
    sent=$(sed -n 's/^sent \([0-9]*\) datagram.*/\1/p' <<< "$summary")
    echo "report reference" >&4
    plain_line=$(wait_for_line "$work/plain.out" "report reference " 120)
    cpu=$(( $(sed 's/^.*) //' "/proc/$plain_pid/stat" | awk '{ print $12 + $13 }') - cpu_before ))
    counted=$(field "$plain_line" datagrams)
    echo "reference, the plain recv loop alone: $summary"
    echo "  counted $(share "$counted" "$sent") of $sent sent; RcvbufErrors +$(( $(rcvbuf_errors) - errors_before ));" \
        "CPU $(awk -v t="$cpu" -v n="$counted" -v hz="$(getconf CLK_TCK)" 'BEGIN { if (n > 0) printf "%.2f", t * 1e6 / hz / n }') us/datagram"
    echo quit >&4
    exec 4>&-
    wait "$plain_pid" 2>/dev/null || true
    plain_pid=
    echo "the window alone:"
fi

start_window
[ -z "$flood" ] && start_watch && start_plain

# What the machine alone does to the window's event loop: 5 s with no traffic.
sleep 5
echo "report idle" >&3
idle_line=$(wait_for_line "$work/window.out" "report idle " 30)
echo "window with no traffic for 5 s: longest event-loop stall $(field "$idle_line" longest_stall_ms) ms," \
    "peak memory $(awk -v k="$(field "$idle_line" vmhwm_kib)" 'BEGIN { printf "%.1f", k / 1024 }') MiB"

perf_pid=
if [ -n "$perf_file" ]; then
    # PERF_OPTS replaces the sampling options, e.g. "-F 200 --call-graph dwarf,16384".
    perf record ${PERF_OPTS:--F 499 -g} -p "$window_pid" -o "$perf_file" > "$work/perf.log" 2>&1 &
    perf_pid=$!
    started+=("$perf_pid")
    sleep 1
fi


if [ -z "$flood" ]; then
    echo "$count datagrams of $size B to $group:$port per rate; receivers in namespace a side by side:"
    echo "the window (Start on $veth_a, Join $group), gravelin-watch on the same, a plain blocking recv loop,"
    echo "iperf 2 -s -u -w 4M. The watch's peak memory is its VmHWM after the run."
    echo "Counted: datagrams received / sent. RcvbufErrors: namespace a's Udp counter, all sockets;"
    echo "socket drops: the kernel's drop count of that receiver's sockets. iperf's count is its bytes"
    echo "received / $size: its Lost/Total does not apply, since gravelin-send's datagrams do not carry"
    echo "iperf's header (iperf reads flags from them, and sometimes crashes on them)."
    for ((pass = 1; pass <= repeat; pass++)); do
        echo "-- pass $pass, load $(cut -d' ' -f1-3 /proc/loadavg)"
        IFS=, read -ra rate_list <<< "$rates"
        for rate in "${rate_list[@]}"; do
            run_rate "$rate" "$rate-$pass"
        done
    done
    echo
    echo "summary (load now $(cut -d' ' -f1-3 /proc/loadavg))"
    printf '%-12s %7s %9s  %-19s %-19s %-19s %-19s %6s  %s\n' "rate-pass" sent "sent/s" window watch "plain loop" iperf Rcvbuf goal
    printf '%s\n' "${summary_rows[@]}"
else
    errors_before=$(rcvbuf_errors)
    drops_before=$(socket_drops "$window_pid")
    cpu_window_before=$(cpu_ticks "$window_pid")
    cpu_gui_before=$(cpu_ticks "$window_pid" "$window_pid")
    # The window's memory, once a second while the sender runs.
    ( while kill -0 "$window_pid" 2>/dev/null; do
          awk '/^VmRSS:/ { print $2 }' "/proc/$window_pid/status" 2>/dev/null || true
          sleep 1
      done ) > "$work/rss.log" &
    sampler=$!
    started+=("$sampler")
    summary=$(send max 1000000000 "$flood")
    echo "  gravelin-send: $summary"
    sent=$(sed -n 's/^sent \([0-9]*\) datagram.*/\1/p' <<< "$summary")
    echo "report flood" >&3
    window_line=$(wait_for_line "$work/window.out" "report flood " 120)
    kill "$sampler" 2>/dev/null || true
    cpu_window=$(( $(cpu_ticks "$window_pid") - cpu_window_before ))
    cpu_gui=$(( $(cpu_ticks "$window_pid" "$window_pid") - cpu_gui_before ))
    errors=$(( $(rcvbuf_errors) - errors_before ))
    drops=$(( $(socket_drops "$window_pid") - drops_before ))
    counted=$(field "$window_line" datagrams)
    echo "window counted: $(share "$counted" "$sent") of $sent sent"
    echo "kernel: RcvbufErrors +$errors, the window's socket drops +$drops"
    echo "window CPU: $(per_datagram "$cpu_window" "$counted") us/datagram counted" \
        "(GUI thread $(per_datagram "$cpu_gui" "$counted")), $(awk -v t="$cpu_window" -v hz="$clock_ticks" -v s="$flood" \
        'BEGIN { printf "%.2f", t / hz / s }') cores over the flood"
    echo "window peak memory (VmHWM): $(awk -v k="$(field "$window_line" vmhwm_kib)" 'BEGIN { printf "%.1f", k / 1024 }') MiB;" \
        "RSS once a second (MiB): $(awk '{ printf "%s%.0f", (NR > 1 ? " " : ""), $1 / 1024 }' "$work/rss.log")"
    echo "window longest event-loop stall: $(field "$window_line" longest_stall_ms) ms," \
        "stalls over 100 ms: $(field "$window_line" stalls_over_100ms)"
    verdict=ok
    awk -v w="$counted" -v s="$sent" 'BEGIN { exit !(w >= 0.999 * s) }' || verdict="MISSED counted/sent"
    [ "$(field "$window_line" vmhwm_kib)" -le $((200 * 1024)) ] || verdict="$verdict; MISSED memory"
    awk -v m="$(field "$window_line" longest_stall_ms)" 'BEGIN { exit !(m <= 100) }' || verdict="$verdict; MISSED stall"
    echo "goals (counted/sent >= 0.999, peak <= 200 MB, no stall over 100 ms): $verdict"
fi

if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    echo "perf data of the window's process: $perf_file"
fi
echo quit >&3
[ -n "$plain_pid" ] && echo quit >&4
wait "$window_pid" 2>/dev/null || true
