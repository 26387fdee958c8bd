#!/usr/bin/env bash
# Keypress to picture as a user feels it. Two private X servers: the host's, with an xterm that
# echoes what it reads (cat), and the viewer's. For each pairing, N keys are pressed with XTest into
# the focused viewer and N into the xterm itself, and build/tests/key_latency grabs the viewer
# window and the xterm with XShm until each changes. Pairings, in one run on the same two servers:
# `loomview host` with `loomview controller` (plain and TLS), TigerVNC's scraping server
# (x0vncserver, here X0tigervnc) with TigerVNC's vncviewer, and x11vnc with TigerVNC's vncviewer.
# Prints p50 and p90 of key in viewer -> viewer picture, key on host -> viewer picture and key in
# viewer -> host picture (and the xterm's own echo, the floor), then loomview's ratios to TigerVNC's
# pairing beside the limits: idle p50 <= 0.9x and p90 <= 1.0x; --busy (one busy process per
# processor, minus two, beside the run) p50 <= 1.2x. The load average is printed with each pairing.
#
# Usage: bench/input_latency.sh [build-dir] [keys] [--busy]     (defaults: build, 40)
set -euo pipefail
cd "$(dirname "$0")/.."
busy=0
args=()
for a in "$@"; do
  if [ "$a" = --busy ]; then busy=1; else args+=("$a"); fi
done
build=${args[0]:-build}
keys=${args[1]:-40}
bin="$build/loomview"
probe="$build/tests/key_latency"
[ -x "$bin" ] && [ -x "$probe" ] || { echo "build $bin and $probe first (cmake --build $build)" >&2; exit 1; }
for tool in Xvfb xterm X0tigervnc x11vnc vncviewer; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
# Stops children by their process IDs; one that outlives SIGTERM by 5 s (x11vnc may) gets SIGKILL.
stop() {
  local p
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for p in "$@"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
cleanup() { stop "${pids[@]}"; rm -rf "$work"; }
trap cleanup EXIT
export NO_COLOR=1
export LOOMVIEW_PASSWORD=bench-secret
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# A private X server; its display name in the named variable.
start_x() {
  local var=$1 size=$2 fdfile="$work/$1.display"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$fdfile" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$fdfile" ] && break; sleep 0.05; done
  [ -s "$fdfile" ] || { echo "Xvfb did not start" >&2; exit 1; }
  printf -v "$var" ':%s' "$(head -1 "$fdfile")"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() {
  for _ in $(seq 200); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$1)))" && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2; return 1
}

start_x host_display 640x400
start_x viewer_display 1280x800
DISPLAY=$host_display xterm -geometry 80x24+0+0 -xrm 'XTerm*cursorBlink: false' -e cat >/dev/null 2>&1 &
pids+=($!)

busy_pids=()
if [ "$busy" = 1 ]; then
  n=$(( $(nproc) - 2 )); [ "$n" -lt 1 ] && n=1
  for _ in $(seq "$n"); do sh -c 'while :; do :; done' & busy_pids+=($!); done
  pids+=("${busy_pids[@]}")
  echo "busy: $n processes beside the run"
fi

declare -A p50 p90
run_pairing() {
  local name=$1 port server_pid viewer_pid out="$work/$1.out"
  port=$(free_port)
  case $name in
    loomview_plain|loomview_tls)
      local data="$work/data-$name"; mkdir -p "$data"
      local host_args=(host --bind "127.0.0.1:$port") ctrl_args=(controller --connect "127.0.0.1:$port")
      if [ "$name" = loomview_tls ]; then
        "$bin" --data-dir "$data" export-certificate "$data/host.der" >/dev/null
        host_args=(--data-dir "$data" "${host_args[@]}" --tls)
        ctrl_args+=(--trust-cert "$data/host.der")
      fi
      DISPLAY=$host_display "$bin" "${host_args[@]}" >"$work/$name.host.log" 2>&1 & server_pid=$!
      wait_port "$port"
      DISPLAY=$viewer_display "$bin" "${ctrl_args[@]}" >"$work/$name.viewer.log" 2>&1 & viewer_pid=$!
      ;;
    x0vncserver)
      X0tigervnc -display "$host_display" -rfbport "$port" -localhost -SecurityTypes None \
        >"$work/$name.host.log" 2>&1 & server_pid=$!
      wait_port "$port"
      DISPLAY=$viewer_display vncviewer -SecurityTypes None "127.0.0.1::$port" >"$work/$name.viewer.log" 2>&1 &
      viewer_pid=$!
      ;;
    x11vnc)
      x11vnc -display "$host_display" -rfbport "$port" -localhost -nopw -forever -shared -quiet \
        >"$work/$name.host.log" 2>&1 & server_pid=$!
      wait_port "$port"
      DISPLAY=$viewer_display vncviewer -SecurityTypes None "127.0.0.1::$port" >"$work/$name.viewer.log" 2>&1 &
      viewer_pid=$!
      ;;
  esac
  local load; load=$(cut -d' ' -f1-3 /proc/loadavg)
  if ! "$probe" "$viewer_display" "$host_display" "$keys" >"$out" 2>"$work/$name.probe.err"; then
    echo "$name: $(cat "$work/$name.probe.err")" >&2
    tail -3 "$work/$name.viewer.log" "$work/$name.host.log" >&2 || true
  fi
  stop "$viewer_pid" "$server_pid"
  local path line
  for path in viewer_to_viewer host_to_viewer viewer_to_host host_to_host; do
    line=$(grep "^path $path " "$out" || echo "path $path keys 0 lost $keys p50_ms 0 p90_ms 0")
    p50[$name.$path]=$(awk '{print $8}' <<<"$line")
    p90[$name.$path]=$(awk '{print $10}' <<<"$line")
    local lost; lost=$(awk '{print $6}' <<<"$line")
    [ "$lost" = 0 ] || echo "$name $path: $lost of $keys keys never showed" >&2
  done
  printf '%-15s %8s %8s   %8s %8s   %8s %8s   %8s   load %s\n' "$name" \
    "${p50[$name.viewer_to_viewer]}" "${p90[$name.viewer_to_viewer]}" \
    "${p50[$name.host_to_viewer]}" "${p90[$name.host_to_viewer]}" \
    "${p50[$name.viewer_to_host]}" "${p90[$name.viewer_to_host]}" "${p50[$name.host_to_host]}" "$load"
}

echo "keys $keys per path; ms                       key in viewer        key on host      key in viewer   xterm echo"
printf '%-15s %8s %8s   %8s %8s   %8s %8s   %8s\n' pairing "v->v p50" p90 "h->v p50" p90 "v->h p50" p90 "h->h p50"
for pairing in loomview_plain loomview_tls x0vncserver x11vnc; do run_pairing "$pairing"; done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "inf" }'; }
verdict() { awk -v r="$1" -v l="$2" 'BEGIN { print (r <= l) ? "ok" : "over" }'; }
ref=x0vncserver
for name in loomview_plain loomview_tls; do
  r50=$(ratio "${p50[$name.viewer_to_viewer]}" "${p50[$ref.viewer_to_viewer]}")
  r90=$(ratio "${p90[$name.viewer_to_viewer]}" "${p90[$ref.viewer_to_viewer]}")
  if [ "$busy" = 1 ]; then
    echo "input_latency busy $name/$ref key_in_viewer_to_viewer p50_ratio=$r50 limit=1.2 $(verdict "$r50" 1.2) p90_ratio=$r90"
  else
    echo "input_latency idle $name/$ref key_in_viewer_to_viewer p50_ratio=$r50 limit=0.9 $(verdict "$r50" 0.9)" \
      "p90_ratio=$r90 limit=1.0 $(verdict "$r90" 1.0)"
  fi
done
