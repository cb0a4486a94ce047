# Shared by the bed's scripts: the facilities they need, and a skip that CI
# (QMESH_TEST_STRICT=1) counts as a failure.
bed_skip() {
  if [ "${QMESH_TEST_STRICT:-0}" = 1 ]; then
    echo "FAIL: $* (QMESH_TEST_STRICT=1)" >&2
    exit 1
  fi
  echo "SKIPPED: $*" >&2
  exit 77
}
bed_need() {
  [ "$(id -u)" = 0 ] || bed_skip "the booted desktop takes root"
  local tool
  for tool in "$@"; do
    command -v "$tool" > /dev/null || bed_skip "$tool is not installed"
  done
}
