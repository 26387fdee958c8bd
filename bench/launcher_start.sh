#!/usr/bin/env bash
# The launcher's start on a private X server with openbox and a notification area (trayer), against
# a closed signaling port on loopback, with a recording xdg-open first on PATH:
#   first_open_ms      from the start to the first call of xdg-open (median of three starts)
#   reopen_ms          a second start on the same folder (through a symlink, no DISPLAY): it asks the
#                      running launcher to open its page again and ends (median of nine)
#   bare_start_ms      `loomview --help` (median of nine)
#   idle_cpu_ms_per_s  the running launcher's CPU time over 10 s without anybody using it
# Limits: reopen_ms <= 2 x bare_start_ms; idle_cpu_ms_per_s <= 5.
#
# Usage: bench/launcher_start.sh [build-dir]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin="$build/loomview"
[ -x "$bin" ] || { echo "build $bin first (cmake --build $build)" >&2; exit 1; }
for tool in Xvfb openbox trayer; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
bin=$(realpath "$bin")

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export LOOMVIEW_SIGNALING_URL=http://127.0.0.1:1 NO_COLOR=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$work/bin" "$work/data"
ln -s "$work/data" "$work/data-link"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
date +%s%N >>"$work/opens"
EOF
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
openbox --sm-disable >/dev/null 2>&1 &
trayer --edge top --align right --widthtype request --height 32 --SetDockType true >/dev/null 2>&1 &
for _ in $(seq 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
sleep 1  # the tray selection

now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] }'; }
opens() { [ -f "$work/opens" ] && wc -l <"$work/opens" || echo 0; }

wait_opens() {
  for _ in $(seq 400); do [ "$(opens)" -ge "$1" ] && return 0; sleep 0.025; done
  echo "the launcher did not open its page" >&2
  exit 1
}

launcher_pid=""
start_launcher() {
  "$bin" --data-dir "$work/data" launcher >"$work/launcher.log" 2>&1 &
  launcher_pid=$!
}
stop_launcher() {
  kill -TERM "$launcher_pid"
  wait "$launcher_pid" || true
}

first=()
for _ in 1 2 3; do
  before=$(opens)
  t0=$(now_ns)
  start_launcher
  wait_opens $((before + 1))
  first+=($(( ($(tail -n1 "$work/opens") - t0) / 1000 )))
  stop_launcher
done
first_open=$(printf '%s\n' "${first[@]}" | awk '{ print $1 / 1000 }' | median)

start_launcher
wait_opens $(($(opens) + 1))
reopen=()
for _ in $(seq 9); do
  before=$(opens)
  t0=$(now_ns)
  env -u DISPLAY "$bin" --data-dir "$work/data-link" launcher >/dev/null 2>&1 || { echo "the second start failed" >&2; exit 1; }
  reopen+=($(( ($(now_ns) - t0) / 1000 )))
  wait_opens $((before + 1))
done
reopen_ms=$(printf '%s\n' "${reopen[@]}" | awk '{ print $1 / 1000 }' | median)

bare=()
for _ in $(seq 9); do
  t0=$(now_ns)
  "$bin" --help >/dev/null
  bare+=($(( ($(now_ns) - t0) / 1000 )))
done
bare_ms=$(printf '%s\n' "${bare[@]}" | awk '{ print $1 / 1000 }' | median)

# CPU time of every thread of the launcher (nanoseconds on the CPU, from the scheduler).
cpu_ns() { cat /proc/"$launcher_pid"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'; }
sleep 2
c0=$(cpu_ns)
sleep 10
c1=$(cpu_ns)
idle=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.2f", (b - a) / 1e6 / 10 }')
stop_launcher

echo "launcher_start first_open_ms=$first_open reopen_ms=$reopen_ms bare_start_ms=$bare_ms idle_cpu_ms_per_s=$idle"
awk -v r="$reopen_ms" -v b="$bare_ms" -v i="$idle" 'BEGIN {
  printf "limits reopen<=2x bare (%.1f): %s; idle<=5 ms/s: %s\n", 2 * b, (r <= 2 * b ? "ok" : "OVER"), (i <= 5 ? "ok" : "OVER") }'
