# Shared by scripts/test and scripts/stress-test (sourced, not run): configures and builds one tree,
# and runs its whole ctest suite once under a display of its own. A test that fails once fails.

# Fresh clones and build trees elsewhere on this disk reuse the compiler cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

sanitize_flags="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

# suite_build DIR plain|sanitize JOBS
suite_build() {
  local dir=$1 kind=$2 jobs=$3
  if [ "$kind" = sanitize ]; then
    # clang-14 at -O0: optimised sanitizer builds of the coroutine code take many times longer.
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLOOMVIEW_BUILD_BENCH=OFF \
      -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
      -DCMAKE_CXX_FLAGS="$sanitize_flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  else
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >/dev/null
  fi
  cmake --build "$dir" -j "$jobs"
}

# suite_run DIR plain|sanitize JOBS [ctest arguments...]
# Each run has a runtime folder and a temporary folder of its own. In a sanitizer run every process
# writes its reports to files, so a report from a child whose exit status no test looks at still
# fails the run.
suite_run() {
  local dir=$1 kind=$2 jobs=$3
  shift 3
  local scratch status=0
  # Short names: sockets under these folders must fit the system's path limit. The temporary folder
  # is shared like /tmp, since some tests run a child as another user inside it; so is the folder
  # of reports, which that child writes too.
  scratch=$(mktemp -d /tmp/lvs.XXXXXX)
  chmod 711 "$scratch"
  mkdir -m 700 "$scratch/r"
  mkdir -m 1777 "$scratch/t" "$scratch/reports"
  local -a env=(XDG_RUNTIME_DIR="$scratch/r" TMPDIR="$scratch/t")
  if [ "$kind" = sanitize ]; then
    env+=(ASAN_OPTIONS="detect_leaks=0:log_path=$scratch/reports/asan"
          UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$scratch/reports/ubsan")
  fi
  # GUI tests need a display: the whole suite runs under one Xvfb server.
  (cd "$dir" && env "${env[@]}" xvfb-run -a -s "-screen 0 1280x800x24 -noreset" \
    ctest --output-on-failure -j "$jobs" --timeout 600 "$@") || status=$?
  if [ "$kind" = sanitize ] && [ -n "$(ls -A "$scratch/reports")" ]; then
    echo "Sanitizer reports:" >&2
    for report in "$scratch/reports"/*; do
      echo "== $report" >&2
      cat "$report" >&2
    done
    status=1
  fi
  rm -rf "$scratch"
  return "$status"
}
