#!/bin/bash
# Receives one multicast stream with five receivers side by side and counts
# what each got: the real window (bench_window_receiver, offscreen), the
# headless gravelin-watch (its JSON lines), a plain blocking recv loop and a
# recvmmsg loop (bench_plain_receiver, --batch 64), and iperf 2's UDP server.
# The stream comes from gravelin-send in a second namespace over a veth pair
# (rate "loop": from bench_plain_sender, a bare sendmmsg loop, the yardstick
# for gravelin-send as fast as it goes; a size written 1400rtp: gravelin-send
# --rtp, RTP as a video sender sends it, 50 frames/s at 90 kHz);
# both namespaces are made here and removed on exit. One invocation runs the
# whole matrix: every size, every load, every rate; a cell that looks off (the
# window or the watch below 0.999 of the best other receiver, or a receiver
# below 0.999 of sent at 50k/s or less on a quiet machine) is run once more and
# both rows are kept. The load is stress-ng --cpu 2, started here and stopped
# by its pid, the same for every receiver.
#
# Needs root, iperf 2 and stress-ng (apt-get install -y iperf stress-ng) and:
#   cmake --build <dir> --target bench_window_receiver bench_plain_receiver bench_plain_sender \
#       gravelin-send gravelin-watch
#
# Usage:
#   run_receive_compare.sh [--build DIR] [--count N] [--sizes 64,1000,1400rtp,8000:30000]
#       [--loads quiet,cpu2] [--rates 20000,50000,100000,200000,300000,max,loop] [--repeat N] [--no-rerun]
#     (a size may carry its own count after a colon and "rtp" before it; --size B is --sizes B;
#     a paced run of 2 s or more also shows gravelin-send's own count of each second)
#   run_receive_compare.sh [--build DIR] [--size B] --flood [SECONDS]   (60 s and 1000 B unless given; the window alone)
#   add --perf FILE to record the window's process with perf while the senders run,
#   --keep-logs DIR to keep every receiver's and sender's output there
set -euo pipefail

build=${BUILD_DIR:-build}
count=100000
sizes=64,1000,1400rtp,8000:30000
sizes_given=
loads=quiet,cpu2
rates=20000,50000,100000,200000,300000,max,loop
repeat=1
rerun=1
flood=
perf_file=
keep_logs=
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --size|--sizes) sizes=$2; sizes_given=1; shift 2 ;;
    --loads) loads=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --no-rerun) rerun=; shift ;;
    --perf) perf_file=$2; shift 2 ;;
    --keep-logs) keep_logs=$2; shift 2 ;;
    --flood)
        if [ $# -gt 1 ] && [[ $2 =~ ^[0-9]+$ ]]; then flood=$2; shift 2; else flood=60; shift; fi ;;
    -h|--help) sed -n '2,28p' "$0"; exit 0 ;;
    *) echo "run_receive_compare.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done
if ! [[ $count =~ ^[0-9]+$ ]] || [ "$count" -lt 1 ] || [ "$count" -gt 10000000 ]; then
    echo "run_receive_compare.sh: --count must be 1..10000000" >&2; exit 2
fi
if ! [[ $sizes =~ ^[0-9]+(rtp)?(:[0-9]+)?(,[0-9]+(rtp)?(:[0-9]+)?)*$ ]]; then
    echo "run_receive_compare.sh: --sizes takes BYTES[rtp][:COUNT],..." >&2; exit 2
fi
if ! [[ $loads =~ ^(quiet|cpu2)(,(quiet|cpu2))*$ ]]; then
    echo "run_receive_compare.sh: --loads takes quiet and/or cpu2" >&2; exit 2
fi
if ! [[ $rates =~ ^([0-9]+|max|loop)(,([0-9]+|max|loop))*$ ]] || ! [[ $repeat =~ ^[1-9][0-9]?$ ]]; then
    echo "run_receive_compare.sh: --rates takes N,...,max,loop; --repeat 1..99" >&2; exit 2
fi
if [ -n "$flood" ] && { [ "$flood" -lt 1 ] || [ "$flood" -gt 600 ]; }; then
    echo "run_receive_compare.sh: --flood takes 1..600 seconds" >&2; exit 2
fi
if [ "$(id -u)" != 0 ]; then
    echo "run_receive_compare.sh: needs root (network namespaces)" >&2; exit 2
fi
window_bin=$build/bench/bench_window_receiver
plain_bin=$build/bench/bench_plain_receiver
loop_bin=$build/bench/bench_plain_sender
send_bin=$build/tools/gravelin-send
watch_bin=$build/watch/gravelin-watch
for bin in "$window_bin" "$plain_bin" "$loop_bin" "$send_bin" "$watch_bin"; do
    if [ ! -x "$bin" ]; then
        echo "run_receive_compare.sh: $bin is not built (see --help)" >&2; exit 2
    fi
done
if [ -z "$flood" ]; then
    for tool in iperf stress-ng; do
        if [[ $tool == iperf || $loads == *cpu2* ]] && ! command -v $tool > /dev/null; then
            echo "run_receive_compare.sh: $tool is missing: apt-get install -y $tool" >&2; exit 2
        fi
    done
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

# Drops pid $1 from the processes the clean-up ends, once it has been waited
# for: its number may belong to someone else's process by then.
forget() {
    local keep=() pid
    for pid in "${started[@]}"; do
        [ "$pid" = "$1" ] || keep+=("$pid")
    done
    started=("${keep[@]}")
}

cleanup() {
    set +e
    exec 3>&- 4>&- 5>&- 2>/dev/null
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
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), kernel $(uname -r), $(nproc) CPUs, load $(loadavg)," \
    "net.core.rmem_max $(cat /proc/sys/net/core/rmem_max)"

clock_ticks=$(getconf CLK_TCK)
# CPU time of process $1 (or of its thread $2) in clock ticks, user plus system;
# this counts the threads that have ended too.
cpu_ticks() {
    local file=/proc/$1/stat
    [ -n "${2:-}" ] && file=/proc/$1/task/$2/stat
    [ -r "$file" ] || { echo 0; return; }
    sed 's/^.*) //' "$file" | awk '{ print $12 + $13 }'
}
# CPU time in nanoseconds of the living threads of process $1 (or of its thread
# $2), from the scheduler's own clock: a clock tick (10 ms) is too coarse for
# 100,000 datagrams at a microsecond each.
cpu_ns() {
    local files
    if [ -n "${2:-}" ]; then files=/proc/$1/task/$2/schedstat; else files=$(echo /proc/$1/task/*/schedstat); fi
    awk '{ sum += $1 } END { printf "%.0f", sum }' $files 2>/dev/null || echo 0
}
now_ns() { date +%s%N; }

# Microseconds of CPU per datagram: nanoseconds $1 over datagrams $2.
per_datagram() { awk -v t="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.2f", t / 1e3 / n; else printf "-" }'; }
ticks_ns() { awk -v t="$1" -v hz="$clock_ticks" 'BEGIN { printf "%.0f", t * 1e9 / hz }'; }

# iperf's own count: its bytes received / size. iperf's UDP server reads into a
# 1470-byte buffer (its default -l), so a longer datagram adds 1470 bytes. iperf
# prints its total when interrupted; before that, one line a second.
iperf_datagrams() {
    awk -v size="$(( size < 1470 ? size : 1470 ))" '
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

# The watch's running count: each sender's socket is a flow of its own (every
# run a new source port), so the latest count of every flow it has written,
# summed; a flow the watch no longer lists keeps its last count.
watch_total() {
    { grep '"type":"flow"' "$work/watch-$size.out" 2>/dev/null || true; } |
        sed -n 's/.*"sender_port":\([0-9null]*\).*/\1 &/p' |
        sed -n 's/^\([0-9null]*\) .*"datagrams":\([0-9]*\).*/\1 \2/p' |
        awk '{ last[$1] = $2 } END { for (p in last) sum += last[p]; print sum + 0 }'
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
kib_mib() { awk -v k="$1" 'BEGIN { if (k != "") printf "%.1f", k / 1024; else printf "-" }'; }

# Sends with gravelin-send (--rtp for an RTP size) from namespace b, or with
# the bare sendmmsg loop for rate "loop"; prints the summary line. gravelin-send's
# progress lines (its own count of each second) go to send.err.
rtp=
send() {
    local rate=$1 how_many=$2 seconds=$3
    if [ "$rate" = loop ]; then
        timeout $((seconds + 30)) ip netns exec "$b" "$loop_bin" --address $address_b --group $group --port $port \
            --size "$size" --count "$how_many" --duration "$seconds" 2> "$work/send.err" | tail -1 || true
        return
    fi
    timeout $((seconds + 30)) ip netns exec "$b" "$send_bin" -i $address_b -p $port -s "$size" -r "$rate" \
        -n "$how_many" -t "$seconds" ${rtp:+--rtp} $group 2> "$work/send.err" | tail -1 || true
}

# gravelin-send's rate in each whole second of the last run (from its progress
# lines), and the worst of them against the rate asked for: "199990 200010 (0.01 %)".
per_second() {
    local rate=$1
    awk -v r="$rate" '/^[0-9.]+ s: sent / {
            for (i = 1; i < NF; i++) if ($(i + 1) == "datagrams/s,") { v = $i; break }
            printf "%s%.0f", (n++ ? " " : ""), v
            d = (v > r ? v - r : r - v) / r; if (d > w) w = d
        }
        END { if (n) printf " (worst %.2f %%)", 100 * w; else printf "-" }' "$work/send.err"
}
sender_rates=()

# The window, started once per size and kept open over its runs, as a user would.
window_pid=
start_window() {
    rm -f "$work/window.in"
    mkfifo "$work/window.in"
    ip netns exec "$a" env QT_QPA_PLATFORM=offscreen "$window_bin" --address $address_a --group $group --port $port \
        --size "$size" < "$work/window.in" > "$work/window-$size.out" 2> "$work/window-$size.err" &
    window_pid=$!
    started+=("$window_pid")
    exec 3> "$work/window.in"
    wait_for_line "$work/window-$size.out" ready 60 > /dev/null
}

# The headless watch on the same adapter, port and group, JSON lines to a file.
watch_pid=
start_watch() {
    ip netns exec "$a" "$watch_bin" -i "$veth_a" -p $port --json $group > "$work/watch-$size.out" 2> "$work/watch-$size.err" &
    watch_pid=$!
    started+=("$watch_pid")
    sleep 1
}

# A plain receiver: $1 its name (plain, mmsg), $2 the file descriptor its
# commands go to, then its extra options.
plain_pid=
mmsg_pid=
start_plain() {
    local name=$1 fd=$2
    shift 2
    rm -f "$work/$name.in"
    mkfifo "$work/$name.in"
    ip netns exec "$a" "$plain_bin" --address $address_a --group $group --port $port "$@" \
        < "$work/$name.in" >> "$work/$name.out" 2>> "$work/$name.err" &
    printf -v "${name}_pid" %s $!
    started+=("$!")
    eval "exec $fd> \"\$work/\$name.in\""
    wait_for_line "$work/$name.out" ready 30 > /dev/null
}

# Ends every receiver of a size: quit to those that read commands, SIGINT to the watch.
stop_receivers() {
    echo quit >&3
    echo quit >&4
    echo quit >&5
    exec 3>&- 4>&- 5>&-
    kill -INT "$watch_pid" 2>/dev/null || true
    local pid
    for pid in "$window_pid" "$plain_pid" "$mmsg_pid" "$watch_pid"; do
        wait "$pid" 2>/dev/null || true
        forget "$pid"
    done
}

# stress-ng --cpu 2 for the loaded runs, bounded in time, ended by its pid.
load_pid=
start_load() {
    stress-ng --cpu 2 --timeout 1800 --quiet > "$work/stress.log" 2>&1 &
    load_pid=$!
    started+=("$load_pid")
    sleep 3
}
stop_load() {
    [ -n "$load_pid" ] || return 0
    kill -TERM "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
    forget "$load_pid"
    load_pid=
    sleep 3
}

summary_rows=()
cell_off=

# The largest of the counts given, skipping "-".
best_of() { printf '%s\n' "$@" | awk '$1 != "-" && $1 > m { m = $1 } END { print m + 0 }'; }
# Count $1 against sent $2 and against the best other receiver $3: "99.950 % (0.9998)".
count_cell() {
    [ "$1" = "-" ] && { echo "-"; return; }
    awk -v n="$1" -v s="$2" -v b="$3" 'BEGIN {
        printf "%s %%", (s > 0 ? sprintf("%.3f", 100 * n / s) : "-")
        printf " (%s)", (b > 0 ? sprintf("%.4f", n / b) : "-") }'
}

# One cell: the stream at rate $1 (datagrams/s or max) of $cell_count datagrams
# of $size B, under load $load_name; $2 names the run.
run_rate() {
    local rate=$1 label=$2 seconds
    if [ "$rate" = max ] || [ "$rate" = loop ]; then seconds=60; else seconds=$(( (cell_count + rate - 1) / rate * 2 + 10 )); fi
    local load_start
    load_start=$(cut -d' ' -f1 /proc/loadavg)
    # iperf's UDP server follows one sender (one source port) per run, so each run has its own.
    ip netns exec "$a" iperf -s -u -B "$group%$veth_a" -p $port -i 1 -w 4M -f B > "$work/iperf-$label.out" 2>&1 &
    local iperf_pid=$!
    started+=("$iperf_pid")
    sleep 1.5
    # The watch first, so its one-second lines are still before anything is measured.
    local watch_before
    watch_before=$(watch_settled)
    local errors_before drops_before=() cpu_before=() gui_before wall_before pid
    local pids=("$window_pid" "$watch_pid" "$plain_pid" "$mmsg_pid")
    errors_before=$(rcvbuf_errors)
    for pid in "${pids[@]}"; do
        drops_before+=("$(socket_drops "$pid")")
        cpu_before+=("$(cpu_ns "$pid")")
    done
    local window_ticks_before
    window_ticks_before=$(cpu_ticks "$window_pid")
    gui_before=$(cpu_ns "$window_pid" "$window_pid")
    wall_before=$(now_ns)

    local summary sent achieved
    summary=$(send "$rate" "$cell_count" "$seconds")
    sent=$(sed -n 's/^sent \([0-9]*\) datagram.*/\1/p' <<< "$summary")
    achieved=$(sed -n 's/.*: \([0-9.]*\) datagrams\/s.*/\1/p' <<< "$summary")
    [ -n "$sent" ] || { echo "sender: $summary $(cat "$work/send.err")" >&2; sent=0; }
    local seconds_line=-
    [[ $rate =~ ^[0-9]+$ ]] && seconds_line=$(per_second "$rate")
    sender_rates+=("$load_name $rate ${achieved:-0}")

    # Each receiver answers once its count has been still for 500 ms; the CPU
    # is read when all three have answered, before the watch's slower settling.
    echo "report $label" >&3
    echo "report $label" >&4
    echo "report $label" >&5
    local window_line plain_line mmsg_line
    window_line=$(wait_for_line "$work/window-$size.out" "report $label " 90)
    plain_line=$(wait_for_line "$work/plain.out" "report $label " 90)
    mmsg_line=$(wait_for_line "$work/mmsg.out" "report $label " 90)
    local cpu=() gui wall i
    for i in 0 1 2 3; do
        cpu+=("$(( $(cpu_ns "${pids[$i]}") - cpu_before[i] ))")
    done
    gui=$(( $(cpu_ns "$window_pid" "$window_pid") - gui_before ))
    wall=$(( $(now_ns) - wall_before ))
    local window_ticks=$(( $(cpu_ticks "$window_pid") - window_ticks_before ))
    local watch_count
    watch_count=$(( $(watch_settled) - watch_before ))
    local drops=()
    for i in 0 1 2 3; do
        drops+=("$(( $(socket_drops "${pids[$i]}") - drops_before[i] ))")
    done
    local cpu_iperf drops_iperf
    cpu_iperf=$(ticks_ns "$(cpu_ticks "$iperf_pid")")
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
    forget "$iperf_pid"
    if [ "$iperf_state" = ran ] && [ $iperf_status -ge 129 ] && [ $iperf_status -ne 130 ]; then
        iperf_state=crashed-on-stop
    fi
    local iperf_count
    iperf_count=$(iperf_datagrams "$work/iperf-$label.out")
    # Some of gravelin-send's headers read as iperf's "isochronous" flag; iperf
    # then prints no byte counts at all for the run.
    if [ "$iperf_count" = 0 ] && grep -q '(isoch)' "$work/iperf-$label.out"; then
        iperf_state=isoch
        iperf_count=-
    fi
    # A count cut short by iperf's death is no count to measure the others against.
    local iperf_best=$iperf_count
    [ "$iperf_state" = crashed ] && iperf_best=-

    local errors window_count plain_count mmsg_count
    errors=$(( $(rcvbuf_errors) - errors_before ))
    window_count=$(field "$window_line" datagrams)
    plain_count=$(field "$plain_line" datagrams)
    mmsg_count=$(field "$mmsg_line" datagrams)
    local best_window best_watch best_plain best_mmsg best_iperf
    best_window=$(best_of "$watch_count" "$plain_count" "$mmsg_count" "$iperf_best")
    best_watch=$(best_of "$window_count" "$plain_count" "$mmsg_count" "$iperf_best")
    best_plain=$(best_of "$window_count" "$watch_count" "$mmsg_count" "$iperf_best")
    best_mmsg=$(best_of "$window_count" "$watch_count" "$plain_count" "$iperf_best")
    best_iperf=$(best_of "$window_count" "$watch_count" "$plain_count" "$mmsg_count")

    local gui_share
    gui_share=$(awk -v g="$gui" -v w="$wall" 'BEGIN { printf "%.1f", 100 * g / w }')
    local sender_name=gravelin-send
    [ "$rate" = loop ] && sender_name="the sendmmsg loop"
    echo "$label: $size B${rtp:+ RTP}, $load_name, rate $rate: $sender_name sent $sent at ${achieved:-?}/s; load $load_start;" \
        "RcvbufErrors +$errors"
    [ "$seconds_line" = - ] || echo "  gravelin-send's own count, datagrams/s in each whole second: $seconds_line"
    printf '  %-11s %-30s %12s %16s\n' receiver "counted (of the best other)" "socket drops" "CPU us/datagram"
    printf '  %-11s %-30s %12s %16s  (GUI thread %s us, %s %% of a core over %.1f s; all threads by clock ticks %s us)\n' \
        window "$(count_cell "$window_count" "$sent" "$best_window")" "${drops[0]}" \
        "$(per_datagram "${cpu[0]}" "$window_count")" "$(per_datagram "$gui" "$window_count")" "$gui_share" \
        "$(awk -v w="$wall" 'BEGIN { print w / 1e9 }')" "$(per_datagram "$(ticks_ns "$window_ticks")" "$window_count")"
    printf '  %-11s %-30s %12s %16s  (peak memory %s MiB since the size began)\n' watch \
        "$(count_cell "$watch_count" "$sent" "$best_watch")" "${drops[1]}" "$(per_datagram "${cpu[1]}" "$watch_count")" \
        "$(vmhwm_mib "$watch_pid")"
    printf '  %-11s %-30s %12s %16s\n' "plain loop" "$(count_cell "$plain_count" "$sent" "$best_plain")" "${drops[2]}" \
        "$(per_datagram "${cpu[2]}" "$plain_count")"
    printf '  %-11s %-30s %12s %16s\n' "recvmmsg" "$(count_cell "$mmsg_count" "$sent" "$best_mmsg")" "${drops[3]}" \
        "$(per_datagram "${cpu[3]}" "$mmsg_count")"
    local iperf_note=""
    [ "$iperf_state" = crashed ] && iperf_note="  iperf died (exit $iperf_status) during the stream"
    [ "$iperf_state" = crashed-on-stop ] && iperf_note="  iperf died (exit $iperf_status) while stopping"
    [ "$iperf_state" = isoch ] && iperf_note="  iperf took the stream for isochronous and printed no count"
    printf '  %-11s %-30s %12s %16s%s\n' iperf "$(count_cell "$iperf_count" "$sent" "$best_iperf")" "$drops_iperf" \
        "$(per_datagram "$cpu_iperf" "$iperf_count") (ticks)" "$iperf_note"
    echo "  window: table shows $(field "$window_line" table_total) for the sender, longest event-loop stall" \
        "$(field "$window_line" longest_stall_ms) ms, peak memory $(kib_mib "$(field "$window_line" vmhwm_kib)") MiB"

    # Off: the window or the watch below 0.999 of the best other receiver, or,
    # quiet at 50k/s or less, anything below 0.999 of sent.
    cell_off=
    awk -v w="$window_count" -v b="$best_window" 'BEGIN { exit !(w < 0.999 * b) }' && cell_off="window < 0.999 of best other"
    awk -v w="$watch_count" -v b="$best_watch" 'BEGIN { exit !(w < 0.999 * b) }' && cell_off="${cell_off:+$cell_off; }watch < 0.999 of best other"
    if [ "$load_name" = quiet ] && [[ $rate =~ ^[0-9]+$ ]] && [ "$rate" -le 50000 ]; then
        local lowest
        lowest=$(printf '%s\n' "$window_count" "$watch_count" "$plain_count" "$mmsg_count" | sort -n | head -1)
        awk -v n="$lowest" -v s="$sent" 'BEGIN { exit !(n < 0.999 * s) }' && cell_off="${cell_off:+$cell_off; }a receiver < 0.999 of sent"
    fi
    echo "  ${cell_off:-as expected}"

    local iperf_cell
    iperf_cell=$(count_cell "$iperf_count" "$sent" "$best_iperf")
    [ "$iperf_state" = crashed ] && iperf_cell="died, $iperf_cell"
    [ "$iperf_state" = isoch ] && iperf_cell="no count"
    local rate_cell=$rate
    [ "$rate" = loop ] && rate_cell="sendmmsg loop"
    summary_rows+=("$(printf '| %s B%s | %s | %s%s | %s | %s | %.0f | %s | %s | %s | %s | %s | %s (%s) / %s / %s / %s / %s | %s | %s / %s | %s |' \
        "$size" "${rtp:+ RTP}" "$load_name" "$rate_cell" "${3:+ (re-run)}" "$load_start" "$sent" "${achieved:-0}" \
        "$(count_cell "$window_count" "$sent" "$best_window")" "$(count_cell "$watch_count" "$sent" "$best_watch")" \
        "$(count_cell "$plain_count" "$sent" "$best_plain")" "$(count_cell "$mmsg_count" "$sent" "$best_mmsg")" \
        "$iperf_cell" \
        "$(per_datagram "${cpu[0]}" "$window_count")" "$(per_datagram "$gui" "$window_count")" \
        "$(per_datagram "${cpu[1]}" "$watch_count")" "$(per_datagram "${cpu[2]}" "$plain_count")" \
        "$(per_datagram "${cpu[3]}" "$mmsg_count")" "$(per_datagram "$cpu_iperf" "$iperf_count")" \
        "$gui_share" "$(kib_mib "$(field "$window_line" vmhwm_kib)")" "$(vmhwm_mib "$watch_pid")" "$errors")")
}

perf_pid=
start_perf() {
    [ -n "$perf_file" ] || return 0
    # PERF_OPTS replaces the sampling options, e.g. "-F 200 --call-graph dwarf,16384".
    perf record ${PERF_OPTS:--F 499 -g} -p "$window_pid" -o "$perf_file" > "$work/perf.log" 2>&1 &
    perf_pid=$!
    started+=("$perf_pid")
    sleep 1
}
stop_perf() {
    [ -n "$perf_pid" ] || return 0
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    forget "$perf_pid"
    perf_pid=
    echo "perf data of the window's process: $perf_file"
}

# What the machine alone does to the window's event loop: 5 s with no traffic.
report_idle() {
    local gui_before wall_before
    gui_before=$(cpu_ns "$window_pid" "$window_pid")
    wall_before=$(now_ns)
    sleep 5
    echo "report idle-$size" >&3
    local idle_line
    idle_line=$(wait_for_line "$work/window-$size.out" "report idle-$size " 30)
    echo "window with no traffic for 5 s: longest event-loop stall $(field "$idle_line" longest_stall_ms) ms," \
        "peak memory $(kib_mib "$(field "$idle_line" vmhwm_kib)") MiB, GUI thread" \
        "$(awk -v g="$(( $(cpu_ns "$window_pid" "$window_pid") - gui_before ))" -v w="$(( $(now_ns) - wall_before ))" \
            'BEGIN { printf "%.1f", 100 * g / w }') % of a core"
}

if [ -n "$flood" ]; then
    # 1000 B unless a size is given, as in the earlier flood figures.
    size=1000
    [ -n "$sizes_given" ] && size=${sizes%%[:,]*}
    # What this machine lets the plainest receiver take from the same flood,
    # alone, before the window starts: the ceiling the window is measured against.
    echo "flood: gravelin-send as fast as it goes for $flood s, $size B datagrams to $group:$port"
    start_plain plain 4
    errors_before=$(rcvbuf_errors)
    cpu_before=$(cpu_ns "$plain_pid")
    summary=$(send max 1000000000 "$flood")
    sent=$(sed -n 's/^sent \([0-9]*\) datagram.*/\1/p' <<< "$summary")
    echo "report reference" >&4
    plain_line=$(wait_for_line "$work/plain.out" "report reference " 120)
    cpu=$(( $(cpu_ns "$plain_pid") - cpu_before ))
    counted=$(field "$plain_line" datagrams)
    echo "reference, the plain recv loop alone (load before $(loadavg)): $summary"
    echo "  counted $(share "$counted" "$sent") of $sent sent; RcvbufErrors +$(( $(rcvbuf_errors) - errors_before ));" \
        "CPU $(per_datagram "$cpu" "$counted") us/datagram"
    echo quit >&4
    exec 4>&-
    wait "$plain_pid" 2>/dev/null || true
    forget "$plain_pid"
    plain_pid=
    echo "the window alone (load now $(loadavg)):"
    start_window
    report_idle
    start_perf
    errors_before=$(rcvbuf_errors)
    drops_before=$(socket_drops "$window_pid")
    cpu_window_before=$(cpu_ns "$window_pid")
    cpu_gui_before=$(cpu_ns "$window_pid" "$window_pid")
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
    window_line=$(wait_for_line "$work/window-$size.out" "report flood " 120)
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    forget "$sampler"
    cpu_window=$(( $(cpu_ns "$window_pid") - cpu_window_before ))
    cpu_gui=$(( $(cpu_ns "$window_pid" "$window_pid") - cpu_gui_before ))
    errors=$(( $(rcvbuf_errors) - errors_before ))
    drops=$(( $(socket_drops "$window_pid") - drops_before ))
    counted=$(field "$window_line" datagrams)
    echo "window counted: $(share "$counted" "$sent") of $sent sent"
    echo "kernel: RcvbufErrors +$errors, the window's socket drops +$drops"
    echo "window CPU: $(per_datagram "$cpu_window" "$counted") us/datagram counted" \
        "(GUI thread $(per_datagram "$cpu_gui" "$counted")), $(awk -v t="$cpu_window" -v s="$flood" \
        'BEGIN { printf "%.2f", t / 1e9 / s }') cores over the flood (GUI thread" \
        "$(awk -v t="$cpu_gui" -v s="$flood" 'BEGIN { printf "%.2f", t / 1e9 / s }'))"
    echo "window peak memory (VmHWM): $(kib_mib "$(field "$window_line" vmhwm_kib)") MiB;" \
        "RSS once a second (MiB): $(awk '{ printf "%s%.0f", (NR > 1 ? " " : ""), $1 / 1024 }' "$work/rss.log")"
    echo "window longest event-loop stall: $(field "$window_line" longest_stall_ms) ms," \
        "stalls over 100 ms: $(field "$window_line" stalls_over_100ms)"
    verdict=ok
    awk -v w="$counted" -v s="$sent" 'BEGIN { exit !(w >= 0.999 * s) }' || verdict="MISSED counted/sent"
    [ "$(field "$window_line" vmhwm_kib)" -le $((100 * 1000 * 1000 / 1024)) ] || verdict="$verdict; MISSED memory"
    awk -v m="$(field "$window_line" longest_stall_ms)" 'BEGIN { exit !(m <= 50) }' || verdict="$verdict; MISSED stall"
    echo "goals (counted/sent >= 0.999, peak <= 100 MB, longest stall <= 50 ms): $verdict"
    echo "load after: $(loadavg)"
    stop_perf
    echo quit >&3
    exec 3>&-
    wait "$window_pid" 2>/dev/null || true
    forget "$window_pid"
    exit 0
fi

echo "Receivers in namespace a side by side on one stream: the window (Start on $veth_a, Join $group),"
echo "gravelin-watch on the same, a plain blocking recv loop, a recvmmsg loop (64 per call) and"
echo "iperf 2 -s -u -w 4M, all on 4 MiB buffers. Counted: datagrams received / sent, and in brackets"
echo "against the best of the other receivers in the same cell (iperf left out where it died)."
echo "RcvbufErrors: namespace a's Udp counter, all sockets; socket drops: the kernel's drop count"
echo "of that receiver's sockets. CPU: the scheduler's run time of every thread, from just before"
echo "the sender starts until the window and both loops have been still for 500 ms, over the"
echo "datagrams counted; iperf's from clock ticks (10 ms) over its whole life. iperf's count is its"
echo "bytes received / size: its Lost/Total does not apply, since gravelin-send's datagrams do not"
echo "carry iperf's header (iperf reads flags from them, and sometimes crashes on them)."
IFS=, read -ra size_list <<< "$sizes"
IFS=, read -ra load_list <<< "$loads"
IFS=, read -ra rate_list <<< "$rates"
for size_spec in "${size_list[@]}"; do
    size=${size_spec%%:*}
    rtp=
    [[ $size == *rtp ]] && { rtp=1; size=${size%rtp}; }
    cell_count=$count
    [[ $size_spec == *:* ]] && cell_count=${size_spec#*:}
    echo
    echo "=== $size B${rtp:+ RTP}, $cell_count datagrams per cell; load $(loadavg)"
    start_window
    start_watch
    start_plain plain 4
    start_plain mmsg 5 --batch 64
    report_idle
    start_perf
    for load_name in "${load_list[@]}"; do
        [ "$load_name" = cpu2 ] && start_load
        echo "--- $size B, $load_name: load before $(loadavg)"
        for ((pass = 1; pass <= repeat; pass++)); do
            for rate in "${rate_list[@]}"; do
                run_rate "$rate" "$size-$load_name-$rate-$pass"
                if [ -n "$rerun" ] && [ -n "$cell_off" ]; then
                    echo "  looks off ($cell_off): once more"
                    run_rate "$rate" "$size-$load_name-$rate-$pass-again" re-run
                fi
            done
        done
        # gravelin-send as fast as it goes against the bare loop, run by run.
        awk -v l="$load_name" '$1 == l && $2 == "max" { m = m (m ? ", " : "") $3 } $1 == l && $2 == "loop" { p = p (p ? ", " : "") $3 }
            END { if (m != "" && p != "") print "  as fast as possible: gravelin-send " m "/s, the sendmmsg loop " p "/s" }' \
            < <(printf '%s\n' "${sender_rates[@]}")
        sender_rates=()
        echo "--- $size B${rtp:+ RTP}, $load_name: load after $(loadavg)"
        stop_load
    done
    stop_perf
    stop_receivers
done

echo
echo "Summary (load now $(loadavg)). Counted: share of sent (share of the best other receiver)."
echo "CPU: microseconds per datagram counted, all threads; GUI: the window's GUI thread, per datagram"
echo "and as % of a core over the cell. Peak: the window's VmHWM over the cell / the watch's since the size began."
echo
echo "| size | load | rate | load avg | sent | sent/s | window | watch | plain loop | recvmmsg | iperf | CPU µs/datagram window (GUI) / watch / plain / recvmmsg / iperf | GUI % core | peak MiB window / watch | RcvbufErrors |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${summary_rows[@]}"
