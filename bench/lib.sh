# shellcheck shell=bash
# Sourced by the bench scripts, from the checkout's root: what they share.

# release_build TARGET...: configures and builds the release preset, quietly, with JOBS jobs [6].
release_build() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j "${JOBS:-6}" --target "$@" >/dev/null
}

# in_private_network SCRIPT [ARG...]: bash -c SCRIPT, with the ARGs as $1..., in a network
# namespace of its own with loopback up, so that port 80 and everything else there is the
# bench's and nothing outside is touched. As root, or else as root of a user namespace.
in_private_network() {
  local script=$1
  shift
  local ns=(unshare --net)
  ((EUID == 0)) || ns+=(--map-root-user)
  "${ns[@]}" bash -c "set -euo pipefail
ip link set lo up
$script" bash "$@"
}
