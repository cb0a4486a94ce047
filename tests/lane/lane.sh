#!/usr/bin/env bash
# One step of another Debian release's lane: the tree built and tested
# inside a root of that release (scripts/release-root.sh, entered with
# scripts/release-run.sh), with that release's toolchain, libraries and
# test peers, in OUT_DIR/obj; then packaged there into OUT_DIR/quillmesh.deb.
#   lane.sh RELEASE root|build|tests|package SOURCE_DIR OUT_DIR
#   QMESH_LANE_JOBS=<n>          jobs of the build and of the tests (nproc; half for the tests)
#   QMESH_LANE_CMAKE_ARGS=<...>  more arguments to the lane's configure
# The booted desktop (bed) and the test machine (vm) need a booted systemd
# or a VM and run from the host, so their groups are left out here.
set -euo pipefail
release=$1
step=$2
src=$3
out=$4
jobs=${QMESH_LANE_JOBS:-$(nproc)}
# Its tests share the machine with the host's own, which run at the same
# time: half the processors each, not all of them twice over.
test_jobs=${QMESH_LANE_JOBS:-$(( $(nproc) > 3 ? $(nproc) / 2 : 2 ))}
mkdir -p "$out"
start=$(date +%s)
took() { echo "lane $release: $step took $(($(date +%s) - start)) s"; }
if [ "$step" = root ]; then
  bash "$src/scripts/release-root.sh" "$release" | tail -n 1 > "$out/root.path"
  echo "root $(cat "$out/root.path")"
  took
  exit 0
fi
root=$(cat "$out/root.path")
export QMESH_RUN_PASS="${QMESH_RUN_PASS:-} QMESH_TEST_STRICT CCACHE_DISABLE"
inside() { bash "$src/scripts/release-run.sh" "$root" --ro "$src" --rw "$out" -- "$@"; }
obj=$out/obj
case $step in
  build)
    # shellcheck disable=SC2086
    inside bash -c "cd '$obj' 2> /dev/null && [ -f build.ninja ] ||
      cmake -S '$src' -B '$obj' -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMESH_LANE_TRIXIE=OFF ${QMESH_LANE_CMAKE_ARGS:-}
      cmake --build '$obj' -j $jobs"
    ;;
  tests)
    status=0
    inside ctest --test-dir "$obj" -j "$test_jobs" --output-on-failure --no-tests=error -LE '^(bed|vm)$' \
      > "$out/ctest.log" 2>&1 || status=$?
    # The failures with their output, then the counts (the whole run stays
    # in OUT_DIR/ctest.log).
    grep -vE '^ *Start +[0-9]+: |Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$out/ctest.log" || true
    grep -E '^[0-9]+% tests passed|^Total Test time' "$out/ctest.log" | sed "s/^/lane $release: /" || true
    took
    exit "$status"
    ;;
  package)
    rm -f "$out/quillmesh.deb"
    mkdir -p "$out/package"
    deb=$(inside bash "$src/tests/package/make_deb.sh" "$src" "$obj" "$out/package" | tail -n 1)
    [ -f "$deb" ] || { echo "FAIL: no package was made" >&2; exit 1; }
    version=$(dpkg-deb -f "$deb" Version)
    want=+deb$(inside sh -c '. /etc/os-release && echo "$VERSION_ID"')
    [ "${version%"$want"}" != "$version" ] || { echo "FAIL: $deb's version $version does not end in $want" >&2; exit 1; }
    # apt of the release takes it (its Depends are the root's libraries)...
    inside apt-get install --simulate -qq "$deb" > "$out/package/apt-inside.log" 2>&1 ||
      { cat "$out/package/apt-inside.log" >&2; echo "FAIL: apt on $release refuses $deb" >&2; exit 1; }
    cp "$deb" "$out/quillmesh.deb"
    echo "$out/quillmesh.deb: $version"
    dpkg-deb -f "$deb" Depends
    ;;
  *)
    echo "lane.sh: no step $step" >&2
    exit 2
    ;;
esac
took
