#!/usr/bin/env bash
# Installs the Debian packages that phonsort needs and that are missing (tested on Debian 12).
#   install-deps.sh [--no-prompt] build        what building needs
#   install-deps.sh [--no-prompt] test         what building, packaging and every test need
#   install-deps.sh [--no-prompt] bench        what the benchmark needs
#   install-deps.sh [--no-prompt] sound        what the sound server test needs
#   install-deps.sh [--no-prompt] spooler      what the print spooler test needs
#   install-deps.sh [--no-prompt] pictures     what tools/make_pictures.sh draws with
#   install-deps.sh [--no-prompt] cross-ARCH   what a cross build for ARCH (arm64, armhf) needs
#   install-deps.sh [--no-prompt] windows      what the Windows program's build and its tests under Wine need
# The test scripts install what they miss through here. --no-prompt never asks for a
# password (sudo -n): run unattended, a missing permission fails instead of waiting.
# Neither root nor sudo: it prints the command to run as root, and stops.
set -euo pipefail

build=(cmake make g++ pkg-config libncurses-dev libacl1-dev libgtest-dev libgmock-dev dpkg-dev)
sound=(pulseaudio pulseaudio-utils sox)
spooler=(cups cups-client cups-bsd)
cross() { echo "crossbuild-essential-$1" "libncurses-dev:$1" "libacl1-dev:$1" dpkg-dev file; }
test=(tmux faketime "${sound[@]}" "${spooler[@]}"
      clang libclang-rt-14-dev groff-base man-db strace dpkg-dev file lintian python3
      qemu-user-static binfmt-support $(cross arm64) $(cross armhf))
bench=(libbenchmark-dev tmux strace time)
pictures=(imagemagick fonts-dejavu-core tmux faketime python3)
windows=(g++-mingw-w64-x86-64 googletest wine wine64 zip unzip groff-base icoutils python3 tmux faketime "${sound[@]}")

sudo=(sudo)
if [[ ${1:-} == --no-prompt ]]; then
  sudo=(sudo -n)
  shift
fi

want=("${build[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${test[@]}" "${windows[@]}") ;;
  bench) want+=("${test[@]}" "${bench[@]}") ;;
  sound) want+=("${sound[@]}") ;;
  spooler) want+=("${spooler[@]}") ;;
  pictures) want+=("${pictures[@]}") ;;
  cross-arm64 | cross-armhf) want+=($(cross "${1#cross-}")) ;;
  windows) want+=("${windows[@]}") ;;
  *) echo "usage: $0 [--no-prompt] [build|test|bench|sound|spooler|pictures|cross-arm64|cross-armhf|windows]" >&2; exit 2 ;;
esac

# A package may be installed for other architectures too (a cross build's libraries);
# only the one asked for counts: the machine's own or an architecture-independent one,
# or the architecture that a name such as libncurses-dev:arm64 gives.
native=$(dpkg --print-architecture)
installed() {
  local status arch=$native
  [[ $1 != *:* ]] || arch=${1#*:}
  status=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$1" 2>/dev/null || true)
  grep -Eqx "($arch|all) install ok installed" <<<"$status"
}
missing=()
declare -A seen=()
for pkg in "${want[@]}"; do
  [[ -z ${seen[$pkg]:-} ]] || continue
  seen[$pkg]=1
  installed "$pkg" || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

# The foreign architectures that missing packages are for, not yet known to dpkg.
foreign=()
for pkg in "${missing[@]}"; do
  [[ $pkg == *:* ]] || continue
  arch=${pkg#*:}
  dpkg --print-foreign-architectures | grep -qx "$arch" || foreign+=("$arch")
done

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif ! command -v sudo >/dev/null; then
  add_arch=""
  for arch in "${foreign[@]}"; do add_arch+="dpkg --add-architecture $arch && "; done
  echo "install-deps.sh: not root and no sudo; as root, run: ${add_arch}apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
for arch in "${foreign[@]}"; do
  "${sudo[@]}" dpkg --add-architecture "$arch"
done
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
