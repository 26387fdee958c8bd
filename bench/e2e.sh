#!/usr/bin/env bash
# Whole-program measurement of a synthetic session on loopback: `loomview host --synthetic` streams,
# `loomview controller --headless --max-frames N` counts. Runs plain and with TLS at 1280x720 and
# 1920x1080 with the moving bar, then at 1920x1080 with the full-change picture (every pixel changes
# every frame: LOOMVIEW_SYNTHETIC_FULL_CHANGE=1 on the host), and prints, per run, the controller's
# rates, the CPU time per frame of each process and the peak memory of each, beside the host's pace
# limit (the host sends at most about 30 frames a second, so fps is measured against that). A
# full-change run below 30 fps is followed by what holds it back, in ms per frame: host encode and
# controller decode (codec_bench, full change) and framing of one 8 MiB frame (frame_bench).
#
# Usage: bench/e2e.sh [build-dir] [frames]     (defaults: build, 300)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
frames=${2:-300}
bin="$build/loomview"
[ -x "$bin" ] || { echo "build $bin first (scripts/test or cmake --build $build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (scripts/install-deps installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export LOOMVIEW_PASSWORD=bench-secret
export NO_COLOR=1
pace_fps=30

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
field() { grep -m1 "$2" "$1" | sed 's/.*: *//'; }  # a /usr/bin/time -v figure

printf '%-10s %-11s %-5s %7s %9s %12s %14s %16s %9s %14s\n' size picture mode fps kbps bytes/frame host_cpu_ms/f ctrl_cpu_ms/f host_MB controller_MB
summary=()
slow_full_change=0
run_case() {
  local size=$1 picture=$2 mode=$3
  local w=${size%x*} h=${size#*x}
  local port data
  port=$(free_port)
  data="$work/data-$size-$picture-$mode"
  mkdir -p "$data"
  local host_args=(host --synthetic --width "$w" --height "$h" --bind "127.0.0.1:$port")
  local ctrl_args=(controller --connect "127.0.0.1:$port" --headless --max-frames "$frames")
  if [ "$mode" = tls ]; then
    "$bin" --data-dir "$data" export-certificate "$data/host.der" >/dev/null
    host_args=(--data-dir "$data" "${host_args[@]}" --tls)
    ctrl_args+=(--trust-cert "$data/host.der")
  fi
  local full=0
  [ "$picture" = full_change ] && full=1
  LOOMVIEW_SYNTHETIC_FULL_CHANGE=$full /usr/bin/time -v -o "$work/host.time" "$bin" "${host_args[@]}" \
    >"$work/host.log" 2>&1 &
  local host_pid=$!
  for _ in $(seq 100); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$port)))" && break
    sleep 0.05
  done
  /usr/bin/time -v -o "$work/ctrl.time" "$bin" "${ctrl_args[@]}" >"$work/ctrl.log" 2>&1 || {
    echo "controller failed ($size $picture $mode):" >&2; tail -5 "$work/ctrl.log" >&2; }
  # Stop the host itself, not /usr/bin/time, so that time still reports its figures.
  local child
  child=$(ps -o pid= --ppid "$host_pid" || true)
  [ -n "$child" ] && kill -TERM $child 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true

  local stats fps kbps
  stats=$(grep 'Received .* frames' "$work/ctrl.log" | tail -1 || true)
  fps=$(sed -n 's/.*| \([0-9.]*\) FPS .*/\1/p' <<<"$stats")
  kbps=$(sed -n 's/.*| \([0-9.]*\) kbps .*/\1/p' <<<"$stats")
  fps=${fps:-0}; kbps=${kbps:-0}
  cpu() { awk -v u="$(field "$1" 'User time')" -v s="$(field "$1" 'System time')" -v n="$frames" \
    'BEGIN { printf "%.2f", (u + s) * 1000 / n }'; }
  rss() { awk -v k="$(field "$1" 'Maximum resident')" 'BEGIN { printf "%.1f", k / 1024 }'; }
  local host_cpu ctrl_cpu host_mb ctrl_mb bpf
  host_cpu=$(cpu "$work/host.time"); ctrl_cpu=$(cpu "$work/ctrl.time")
  host_mb=$(rss "$work/host.time"); ctrl_mb=$(rss "$work/ctrl.time")
  bpf=$(awk -v k="$kbps" -v f="$fps" 'BEGIN { if (f > 0) printf "%.0f", k * 1024 / 8 / f; else print 0 }')
  printf '%-10s %-11s %-5s %7s %9s %12s %14s %16s %9s %14s\n' "$size" "$picture" "$mode" "$fps" "$kbps" "$bpf" \
    "$host_cpu" "$ctrl_cpu" "$host_mb" "$ctrl_mb"
  summary+=("e2e $size $picture $mode fps=$fps kbps=$kbps host_cpu_ms_per_frame=$host_cpu controller_cpu_ms_per_frame=$ctrl_cpu host_rss_mb=$host_mb controller_rss_mb=$ctrl_mb")
  if [ "$full" = 1 ] && awk -v f="$fps" -v p="$pace_fps" 'BEGIN { exit !(f < p - 0.5) }'; then
    slow_full_change=1
  fi
}

for size in 1280x720 1920x1080; do
  for mode in plain tls; do run_case "$size" moving_bar "$mode"; done
done
for mode in plain tls; do run_case 1920x1080 full_change "$mode"; done
echo "limit: the host paces frames at 33 ms, so fps is measured against $pace_fps"
printf '%s\n' "${summary[@]}"

if [ "$slow_full_change" = 1 ]; then
  echo "full change below $pace_fps fps; per frame at 1920x1080:"
  codec=$("$build/bench/codec_bench" --size 1920x1080 --workload full_change --frames 20 | grep '^codec ')
  framing=$("$build/bench/frame_bench" --benchmark_filter='BM_(Frame(Loopback|Tls)|BareLoopback|AeadSealOpen)/8388608' \
    2>/dev/null | grep '^frame size=8388608')
  ms() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }
  echo "holdup 1920x1080 full_change host_encode_ms=$(ms encode_ms "$codec") controller_decode_ms=$(ms decode_ms "$codec")" \
    "framing_plain_ms=$(ms loopback_ms "$framing") framing_tls_ms=$(ms tls_ms "$framing") budget_ms=33.3"
fi
