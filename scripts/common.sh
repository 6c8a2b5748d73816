# Shared by the scripts that build (run, test, bench, .ci/run): install what is missing, then build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Parallel build and test jobs; QUILLET_JOBS=N limits them on a shared machine.
JOBS="${QUILLET_JOBS:-$(nproc)}"
# Test jobs: half as many again. The tests spend a quarter of their time waiting on
# their servers, child programs and timeouts; on 2 cores, 3 jobs kept both busy and
# ran the suite in 405 s instead of 502.
# QUILLET_TEST_JOBS=N sets them apart.
TEST_JOBS="${QUILLET_TEST_JOBS:-$(( JOBS + (JOBS + 1) / 2 ))}"

# Compiler cache shared by every clone on this machine: paths under the clone root are
# hashed relative to it and the build folder is left out of the hash, so a fresh clone in
# another folder (as CI makes) reuses what an earlier one compiled. The sloppiness lets
# ccache cache compiles through precompiled headers when they are turned on
# (see cmake/ccache.cmake).
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
# Room for the plain and the sanitizer build of a few clones at once; with less, one
# build's entries push out the other's and every CI run compiles from scratch.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-25G}"

install_packages() {
  local wanted missing=()
  wanted=$(grep -v '^\s*#' "$ROOT/scripts/packages.txt" | tr -s ' \n' ' ')
  for p in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq </dev/null >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" </dev/null >&2
}

# One build type for the program, the benchmarks and the test build: -O2 with line
# tables (a user's backtrace names file and line, as the suite's does), so that a core
# compile is the same in each and the compiler cache serves it to the others.
BUILD_TYPE=RelWithDebInfo

# The program as it ships (scripts/run, scripts/bench, the release build of .ci/run): no
# test-only service overrides, no sanitizers, and so no test suite, which needs them.
# Every option is named, since a folder configured before keeps its cached values.
RELEASE_OPTIONS=(-DQUILLET_TEST_BUILD=OFF -DQUILLET_SANITIZE=OFF -DQUILLET_BUILD_TESTS=OFF)

# build <build type> <build folder> [cmake options...]: configures and builds; sets BUILD_DIR.
# Options are passed on every run because a configured folder keeps its cached values.
build() {
  local type="$1"
  BUILD_DIR="$2"
  shift 2
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >&2
  # Sources of one unity batch share a translation unit: no clashing file-local names.
  python3 "$ROOT/scripts/check_unity" "$BUILD_DIR"
  # Each compile's cache result, for scripts/build_stats' hit rate of this build.
  export CCACHE_STATSLOG="$BUILD_DIR/ccache-stats.log"
  : > "$CCACHE_STATSLOG"
  # BUILD_TARGET, when set, is the one target built (and what it needs).
  cmake --build "$BUILD_DIR" -j "$JOBS" ${BUILD_TARGET:+--target "$BUILD_TARGET"} >&2
}
