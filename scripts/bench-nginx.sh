#!/usr/bin/env bash
# Requests per second and latency through nginx with the webgate module on and off: the same
# nginx (one worker) serving the same small static file from four locations, one asking
# webgated (real kernel sets) about every request on a connection of its own, one asking it
# over kept-alive connections (`webgate_keepalive` and the daemon's keepalive_socket), one
# asking the questions of each round of nginx's event loop together on them (`webgate_batch`)
# and one with `webgate off;`, loaded with wrk from an address in no list (the daemon's whole
# decision: every list asked, then PASS). The runs alternate between the four so that all
# share the machine's load; the table gives the median of the runs, with the CPU per request
# of the nginx worker and of the daemon, how many CPUs the whole machine kept busy and the
# share the hypervisor stole, ready to paste into docs/BENCHMARKS.md.
# Usage: scripts/bench-nginx.sh [build directory] [runs (3)] [seconds per run (5)] [connections (64)]
# With WEBGATE_BENCH_PERF=<directory>, each measured run is also profiled, the whole machine
# with call graphs (`perf record -a -g`, from its first second to one before its end), into
# <directory>/<on|ka|kb|off>-<run>.data; `perf report --sort comm` splits it by process.
# With WEBGATE_BENCH_PIN=1, the nginx worker runs on the first CPU alone and the daemon and
# wrk on the second, so that nginx's CPU per request is its own, with no other program
# crowding its core (needs two CPUs or more).
# Needs root (a private network namespace); exits 77 without it. Fails when any request of a
# run fails or is refused.
set -euo pipefail
perf_dir=${WEBGATE_BENCH_PERF:-}
pin=${WEBGATE_BENCH_PIN:-}
if [[ -n $pin ]] && (($(nproc) < 2)); then
  echo "WEBGATE_BENCH_PIN needs two CPUs or more" >&2
  exit 1
fi
if [[ -n $perf_dir ]]; then
  command -v perf >/dev/null || { echo "WEBGATE_BENCH_PERF needs perf (Debian: linux-perf)" >&2; exit 1; }
  mkdir -p "$perf_dir"
  # Absolute, for the run again inside the namespace, which starts from the repository.
  perf_dir=$(cd "$perf_dir" && pwd)
  export WEBGATE_BENCH_PERF=$perf_dir
fi
cd "$(dirname "$0")/.."
build=${1:-build/ci}
[[ $build = /* ]] || build=$PWD/$build
runs=${2:-3}
seconds=${3:-5}
connections=${4:-64}

# shellcheck source=scripts/lib-nginx-netns.sh
source scripts/lib-nginx-netns.sh
if [[ -n $perf_dir ]] && ((seconds < 3)); then
  echo "WEBGATE_BENCH_PERF needs runs of 3 s or more" >&2
  exit 1
fi
netns_reexec $((120 + 4 * runs * (seconds + 10))) "$0" "$build" "$runs" "$seconds" "$connections"
# As many cached connections as wrk keeps requests in flight: with fewer, every answer past
# the cache's size closes its connection and the next question opens one.
nginx_extra="
    location /static-ka/ {
      webgate_socket @WORK@/run/keep.sock;
      webgate_keepalive $connections;
      alias @WORK@/www/;
    }
    location /static-kb/ {
      webgate_socket @WORK@/run/keep.sock;
      webgate_keepalive $connections;
      webgate_batch $connections;
      alias @WORK@/www/;
    }"
daemon_extra='keepalive_socket = @WORK@/run/keep.sock'
netns_start "$build"

# Prints one line: requests per second, p50 and p99 latency (µs), failed and refused requests.
cat >"$work/figures.lua" <<'EOF'
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("result %.1f %d %d %d %d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
EOF

# CPU time (user + system, clock ticks) used so far by the processes named.
cpu_ticks() {
  local pid total=0
  for pid in "$@"; do
    # Fields 14 and 15 of /proc/PID/stat, counted after the command name's closing ')'.
    read -r -a f <<<"$(sed 's/^.*) //' "/proc/$pid/stat")"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}
# The machine's CPU ticks so far, from /proc/stat: "busy steal total" (busy: user, nice,
# system, irq and softirq time; steal: time the hypervisor gave to others).
machine_ticks() {
  local _ user nice system idle iowait irq softirq steal
  read -r _ user nice system idle iowait irq softirq steal _ </proc/stat
  echo "$((user + nice + system + irq + softirq)) $steal $((user + nice + system + idle + iowait + irq + softirq + steal))"
}
nginx_workers_pids() { pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' '; }
tick_us=$((1000000 / $(getconf CLK_TCK)))
# per_request_us <ticks> <requests/s>: CPU µs per request over a run of $seconds.
per_request_us() {
  awk -v t="$1" -v u="$tick_us" -v r="$2" -v s="$seconds" 'BEGIN { printf "%.1f", t * u / (r * s) }'
}

# run <name> <path>: one wrk run; appends "rps p50 p99 nginx-µs daemon-µs" to $work/<name>.runs
run() {
  local name=$1 path=$2 line workers nginx0 daemon0 nginx_us daemon_us profiler='' busy0 steal0 total0 busy1 steal1 total1 busy_cpus steal_pc
  workers=$(nginx_workers_pids)
  if [[ -n $perf_dir && $name != warm ]]; then
    local number=1
    [[ -f $work/$name.runs ]] && number=$(($(wc -l <"$work/$name.runs") + 1))
    (sleep 1 && exec perf record -q -a -g -o "$perf_dir/$name-$number.data" -- sleep $((seconds - 2))) \
      >/dev/null 2>&1 &
    profiler=$!
  fi
  # shellcheck disable=SC2086
  nginx0=$(cpu_ticks $workers)
  daemon0=$(cpu_ticks "$daemon_pid")
  read -r busy0 steal0 total0 <<<"$(machine_ticks)"
  timeout $((seconds + 30)) ${pin:+taskset -c 1} wrk -t 2 -c "$connections" -d "${seconds}s" --timeout 5s \
    -s "$work/figures.lua" -H "X-Test-Client: 192.0.2.1" "http://127.0.0.1:$nginx_port$path" \
    >"$work/wrk.out" 2>&1 || { cat "$work/wrk.out" >&2; exit 1; }
  [[ -z $profiler ]] || wait "$profiler" || echo "perf record failed for $name" >&2
  read -r busy1 steal1 total1 <<<"$(machine_ticks)"
  line=$(grep '^result ' "$work/wrk.out") || { cat "$work/wrk.out" >&2; exit 1; }
  read -r _ rps p50 p99 failed refused <<<"$line"
  if ((failed != 0 || refused != 0)); then
    echo "FAIL: $name: $failed requests failed, $refused refused" >&2
    cat "$work/wrk.out" >&2
    exit 1
  fi
  # CPU per request of the nginx worker(s) and of the daemon over the run, in µs.
  # shellcheck disable=SC2086
  nginx_us=$(per_request_us $(($(cpu_ticks $workers) - nginx0)) "$rps")
  daemon_us=$(per_request_us $(($(cpu_ticks "$daemon_pid") - daemon0)) "$rps")
  # How much of the machine was in use over the run, in CPUs, and the share the hypervisor
  # took for others (a slowed host shows here).
  busy_cpus=$(awk -v b=$((busy1 - busy0)) -v t=$((total1 - total0)) -v n="$(nproc)" 'BEGIN { printf "%.2f", t ? b / t * n : 0 }')
  steal_pc=$(awk -v s=$((steal1 - steal0)) -v t=$((total1 - total0)) 'BEGIN { printf "%.1f", t ? s * 100 / t : 0 }')
  echo "$rps $p50 $p99 $nginx_us $daemon_us $busy_cpus $steal_pc" >>"$work/$name.runs"
  printf '  %-4s run: %10.0f requests/s  p50 %6.2f ms  p99 %6.2f ms  CPU/request: nginx %5.1f µs, daemon %5.1f µs  CPUs busy %s, steal %s%%\n' \
    "$name" "$rps" "$(bc_div "$p50" 1000)" "$(bc_div "$p99" 1000)" "$nginx_us" "$daemon_us" "$busy_cpus" "$steal_pc" >&2
}
bc_div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Both locations answer, from the address the runs use, before anything is measured.
for path in /static/ /static-ka/ /static-kb/ /static-off/; do
  got=$(curl -s --max-time 5 -H "X-Test-Client: 192.0.2.1" "http://127.0.0.1:$nginx_port$path")
  [[ $got == "static file" ]] || { echo "FAIL: $path answered '$got'" >&2; exit 1; }
done
if [[ -n $pin ]]; then
  for worker in $(nginx_workers_pids); do taskset -a -p -c 0 "$worker" >/dev/null; done
  taskset -a -p -c 1 "$daemon_pid" >/dev/null
fi
run warm /static/ # fills caches and starts the daemon's connections; not counted
run warm /static-ka/
run warm /static-kb/

echo "nginx $(nginx -v 2>&1 | sed 's|.*/||'), $(nproc) CPUs${pin:+ (nginx pinned to CPU 0, daemon and wrk to CPU 1)}, wrk -t 2 -c $connections -d ${seconds}s, $runs runs each" >&2
for ((i = 1; i <= runs; i++)); do
  run on /static/
  run ka /static-ka/
  run kb /static-kb/
  run off /static-off/
done

# median <file> <column>
median() { cut -d' ' -f"$2" "$1" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
on_rps=$(median "$work/on.runs" 1)
ka_rps=$(median "$work/ka.runs" 1)
kb_rps=$(median "$work/kb.runs" 1)
off_rps=$(median "$work/off.runs" 1)
echo
echo "| nginx location | requests/s | p50 latency | p99 latency | nginx CPU µs/request | daemon CPU µs/request | CPUs busy | steal | requests/s of the runs |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---|"
for name in on ka kb off; do
  label="module on (\`webgate on;\`, address in no list: PASS)"
  [[ $name = ka ]] && label="module on, kept-alive connections (\`webgate_keepalive $connections;\`)"
  [[ $name = kb ]] && label="module on, kept alive and batched (\`webgate_batch $connections;\`)"
  [[ $name = off ]] && label="module off (\`webgate off;\`)"
  printf '| %s | %.0f | %s ms | %s ms | %s | %s | %s | %s%% | %s |\n' "$label" "$(median "$work/$name.runs" 1)" \
    "$(bc_div "$(median "$work/$name.runs" 2)" 1000)" "$(bc_div "$(median "$work/$name.runs" 3)" 1000)" \
    "$(median "$work/$name.runs" 4)" "$(median "$work/$name.runs" 5)" \
    "$(median "$work/$name.runs" 6)" "$(median "$work/$name.runs" 7)" \
    "$(cut -d' ' -f1 "$work/$name.runs" | xargs printf '%.0f, ' | sed 's/, $//')"
done
echo
echo "With the module on, nginx serves $(bc_div "$(awk -v a="$on_rps" -v b="$off_rps" 'BEGIN { print a * 100 }')" "$off_rps")% of the requests per second it serves with it off, and $(bc_div "$(awk -v a="$ka_rps" -v b="$off_rps" 'BEGIN { print a * 100 }')" "$off_rps")% with kept-alive connections and $(bc_div "$(awk -v a="$kb_rps" -v b="$off_rps" 'BEGIN { print a * 100 }')" "$off_rps")% with questions batched on them (medians of $runs runs)."
