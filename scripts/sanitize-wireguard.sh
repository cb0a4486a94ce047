#!/usr/bin/env bash
# The WireGuard unit tests and the device's random-input test, built on
# their own with AddressSanitizer and UndefinedBehaviorSanitizer. Only these
# targets are built, so the second build stays small.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QMESH_SANITIZE_BUILD_DIR:-$root/build-sanitize}
flags="-O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
fi
cmake --build "$build" -j "${QMESH_BUILD_JOBS:-$(nproc)}" --target wireguard_test wireguard_fuzz_test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Both data paths, whatever this machine's default: the pipeline, and the
# reader threads doing the crypto themselves.
for pipeline in 1 0; do
  QMESH_WG_PIPELINE=$pipeline "$build/bin/wireguard_fuzz_test"
  QMESH_WG_PIPELINE=$pipeline "$build/bin/wireguard_test"
done
