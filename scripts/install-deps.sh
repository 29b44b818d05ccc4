#!/usr/bin/env bash
# Installs the Debian packages that phonsort needs and that are missing.
#   install-deps.sh build   what building needs
#   install-deps.sh test    what building and every test need
#   install-deps.sh bench   what the benchmark needs
set -euo pipefail

build=(cmake make g++ pkg-config libncurses-dev libgtest-dev libgmock-dev)
test=(tmux faketime pulseaudio pulseaudio-utils sox cups cups-client cups-bsd
      clang libclang-rt-14-dev groff-base man-db strace dpkg-dev file)
bench=(libbenchmark-dev tmux strace time)

want=("${build[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${test[@]}") ;;
  bench) want+=("${test[@]}" "${bench[@]}") ;;
  *) echo "usage: $0 [build|test|bench]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${want[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
