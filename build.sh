#!/usr/bin/env bash
# Set-up, build and run of the fingerprint stack on a Debian host.
#
#   ./build.sh run    install what is missing, build, run the main job
#   ./build.sh test   install what is missing, build and test the normal,
#                     sanitizer, factory and fuzz configurations, then run
#                     every fuzz target a fixed number of times
#   ./build.sh setup  only install what is missing
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(build-essential cmake ninja-build pkg-config libssl-dev libexpat1-dev
          libgtest-dev libgmock-dev googletest libbenchmark-dev
          clang libclang-rt-14-dev)

setup() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
}

# configure <build dir> <cmake options...>
configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
}

# run_tests <build dir> [ctest options...]
run_tests() {
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300 "$@"
}

cmd=${1:-}
case "$cmd" in
  setup)
    setup
    ;;
  run)
    setup
    configure_and_build build
    exec tools/main-job.sh build
    ;;
  test)
    setup
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    configure_and_build build
    run_tests build
    configure_and_build build-asan -DFP_SANITIZE=ON -DFP_BUILD_BENCH=OFF
    run_tests build-asan
    configure_and_build build-factory -DFP_FACTORY=ON -DFP_BUILD_BENCH=OFF
    run_tests build-factory
    # The fuzz configuration is built with clang: the whole suite runs again
    # (so golden values hold under a second compiler), then every fuzz
    # target runs its fixed number of times.
    CC=clang CXX=clang++ configure_and_build build-fuzz -DFP_FUZZ=ON -DFP_BUILD_BENCH=OFF
    run_tests build-fuzz -LE fuzz
    start=$(date +%s)
    run_tests build-fuzz -L fuzz --no-tests=ignore
    echo "fuzz targets: $(( $(date +%s) - start )) s"
    echo "all configurations passed"
    ;;
  *)
    sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
