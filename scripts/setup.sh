#!/usr/bin/env bash
# One entry for a fresh Debian 12 machine.
#   bash scripts/setup.sh run    install, build the chat alone, start it on the built-in model
#   bash scripts/setup.sh test   install, build, run the whole test suite
#   bash scripts/setup.sh build  install and build only
#   bash scripts/setup.sh deps SECTION...   install the packages of those sections only
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-run}"
shift || true

# install_packages SECTION...: the packages of those sections of scripts/packages.txt.
install_packages() {
  local pkgs missing=()
  pkgs=$(awk -v want=" $* " '
    /^\[.*\]$/ { section = substr($0, 2, length($0) - 2); next }
    /^#/ || NF == 0 { next }
    index(want, " " section " ") { print }' scripts/packages.txt)
  for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build [TARGET...]: configure the Release build in build/ and build those targets (default: all).
build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUELMAR_BUILD_BENCH=OFF >/dev/null
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  cmake --build build -j"$(nproc)" "${targets[@]}"
}

# --- Full tests: the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded
# engine tests under ThreadSanitizer, and a bounded run (20 s) of every fuzz target, each in its
# own build directory (build-asan, build-tsan, build-fuzz). The fuzz targets need clang.
full_tests() {
  local jobs
  jobs="$(nproc)"
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j"$jobs"
  ctest --preset asan -j"$jobs" --timeout 1800
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j"$jobs" --target quelmar_engine_tests
  ctest --preset tsan -j"$jobs" --timeout 1800
  if command -v clang++ >/dev/null; then
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j"$jobs"
    ctest --preset fuzz --timeout 900
  else
    echo "clang++ not found: fuzz targets skipped" >&2
  fi
}

case "$mode" in
  run)
    install_packages build
    build quelmar
    exec ./build/quelmar "$@"
    ;;
  build)
    install_packages build
    build
    ;;
  test)
    install_packages build test
    build
    (cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600)
    # The Windows cross-build and its tests under Wine, when MinGW-w64 and Wine are installed.
    if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
      bash scripts/test-windows.sh
    fi
    # The Debian package built, unpacked, run and checked by lintian (test-windows.sh does the zip).
    bash scripts/test-deb.sh
    # Sanitizers and fuzzing after the main suite; QUELMAR_FULL_TESTS=0 leaves them out.
    if [ "${QUELMAR_FULL_TESTS:-1}" != 0 ]; then
      full_tests
    fi
    ;;
  deps)
    install_packages "$@"
    ;;
  *)
    echo "usage: bash scripts/setup.sh [run|build|test|deps SECTION...]" >&2
    exit 2
    ;;
esac
