# Sourced by the WireGuard benchmarks: checks the tools and root, then makes
# two network namespaces ($nsa, $nsb) joined by a veth pair with
# 198.18.OCTET.1 and .2, a work folder ($work), a key pair per side
# ($work/ka, $work/kb; public keys $pa, $pb), and a clean-up on exit that
# stops every process in `pids` and removes both namespaces.
#
#   wg_netns_up TAG OCTET TOOL...

wg_netns_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$nsa" 2>/dev/null || true
  ip netns del "$nsb" 2>/dev/null || true
  rm -rf "$work"
}

wg_netns_up() {
  local prefix=$1 octet=$2
  shift 2
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
  [ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
  tag="$prefix$$"
  nsa="${tag}a" nsb="${tag}b"
  work=$(mktemp -d "/tmp/${tag}.XXXX")
  pids=()
  trap wg_netns_cleanup EXIT
  trap 'exit 130' INT TERM
  ip netns add "$nsa"
  ip netns add "$nsb"
  ip link add "${tag}va" netns "$nsa" type veth peer name "${tag}vb" netns "$nsb"
  ip -n "$nsa" addr add "198.18.$octet.1/24" dev "${tag}va"
  ip -n "$nsb" addr add "198.18.$octet.2/24" dev "${tag}vb"
  for ns in "$nsa" "$nsb"; do ip -n "$ns" link set lo up; done
  ip -n "$nsa" link set "${tag}va" up
  ip -n "$nsb" link set "${tag}vb" up
  umask 077
  wg genkey >"$work/ka"
  wg genkey >"$work/kb"
  pa=$(wg pubkey <"$work/ka")
  pb=$(wg pubkey <"$work/kb")
}
