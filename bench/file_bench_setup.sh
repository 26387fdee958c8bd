# Sourced by the file benchmarks (bench/file_transfer.sh, bench/file_window_transfer.sh,
# bench/remote_listing.sh) after they set $build: the built programs, a work folder, and a
# `loomview host --synthetic --tls` and a `file_peer --file-manager` session on loopback.

bin="$build/loomview"
peer="$build/tests/file_peer"

# bench_need PROGRAM...: ends the benchmark unless each is built.
bench_need() {
  local b
  for b in "$bin" "$peer" "$@"; do
    [ -x "$b" ] || { echo "build $b first (cmake --build $build)" >&2; exit 1; }
  done
}

# bench_work NAME: sets $work to a new folder in the build folder, removed at exit with every child
# still running. Absolute: the file manager lists and copies by absolute folder paths only.
bench_work() {
  work=$(mktemp -d "$(realpath "$build")/$1.XXXXXX")
  trap 'exec 3>&- 2>/dev/null; kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null; rm -rf "$work"' EXIT
  export LOOMVIEW_PASSWORD=bench-secret
  export NO_COLOR=1
  mkdir -p "$work/data"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# The time stamp (ms) of file_peer's first status line starting with the text.
at() { awk -v t="$2" 'index(substr($0, index($0, " ") + 1), t) == 1 { print $1; exit }' "$1"; }

# bench_host OPTION...: the host with these options on a free port ($port), its certificate in
# $work/data/host.der, its output in $work/host.log; returns once it accepts connections.
bench_host() {
  port=$(free_port)
  "$bin" --data-dir "$work/data" export-certificate "$work/data/host.der" >/dev/null
  "$bin" --data-dir "$work/data" host --synthetic --tls --bind "127.0.0.1:$port" "$@" >"$work/host.log" 2>&1 &
  for _ in $(seq 100); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$port)))" && break
    sleep 0.05
  done
}

# bench_file_manager FOLDER: the file manager of one more controller session on the host, receiving
# into the folder and kept open by its input (descriptor 3) until the end; sets $url to its session URL.
bench_file_manager() {
  mkfifo "$work/fm.in"
  LOOMVIEW_TEST_WINDOW_LOG="$work/window.log" "$peer" --connect "127.0.0.1:$port" --trust-cert "$work/data/host.der" \
    --receive-dir "$1" --file-manager <"$work/fm.in" >"$work/fm.log" 2>&1 &
  exec 3>"$work/fm.in"
  for _ in $(seq 200); do [ -s "$work/window.log" ] && break; sleep 0.05; done
  [ -s "$work/window.log" ] || { echo "file manager did not start:" >&2; cat "$work/fm.log" >&2; exit 1; }
  url=$(head -1 "$work/window.log")
}
