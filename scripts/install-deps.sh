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
#   install-deps.sh [--no-prompt] web          what the browser page's build and its tests in headless Chromium need
# The test scripts install what they miss through here. Run by root it installs at once;
# otherwise it tries sudo once: without a password where none is needed, else with one
# password asked for on the terminal (never with --no-prompt or without a terminal).
# When that fails, for whatever reason, it prints the one command to run as root, and stops.
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin

build=(cmake make g++ pkg-config libncurses-dev libacl1-dev libgtest-dev libgmock-dev dpkg-dev)
sound=(pulseaudio pulseaudio-utils sox)
spooler=(cups cups-client cups-bsd)
cross() { echo "crossbuild-essential-$1" "libncurses-dev:$1" "libacl1-dev:$1" dpkg-dev file; }
test=(tmux faketime "${sound[@]}" "${spooler[@]}"
      clang libclang-rt-14-dev groff-base man-db strace acl e2fsprogs dpkg-dev file lintian python3
      qemu-user-static binfmt-support $(cross arm64) $(cross armhf))
bench=(libbenchmark-dev tmux strace time)
pictures=(imagemagick fonts-dejavu-core tmux faketime python3)
windows=(g++-mingw-w64-x86-64 googletest wine wine64 zip unzip groff-base icoutils python3 tmux faketime "${sound[@]}")
web=(emscripten nodejs node-acorn googletest chromium chromium-driver python3-selenium python3 tmux faketime)

no_prompt=0
if [[ ${1:-} == --no-prompt ]]; then
  no_prompt=1
  shift
fi

want=("${build[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${test[@]}" "${windows[@]}" "${web[@]}") ;;
  bench) want+=("${test[@]}" "${bench[@]}") ;;
  sound) want+=("${sound[@]}") ;;
  spooler) want+=("${spooler[@]}") ;;
  pictures) want+=("${pictures[@]}") ;;
  cross-arm64 | cross-armhf) want+=($(cross "${1#cross-}")) ;;
  windows) want+=("${windows[@]}") ;;
  web) want+=("${web[@]}") ;;
  *) echo "usage: $0 [--no-prompt] [build|test|bench|sound|spooler|pictures|cross-arm64|cross-armhf|windows|web]" >&2; exit 2 ;;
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

add_arch=""
for arch in "${foreign[@]}"; do add_arch+="dpkg --add-architecture $arch && "; done
as_root="${add_arch}apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
# give_up WHY: the one command that does it, for the user to run as root, and the end.
give_up() {
  echo "install-deps.sh: $1" >&2
  echo "install-deps.sh: missing packages: ${missing[*]}" >&2
  echo "install-deps.sh: as root, run:  $as_root" >&2
  echo "install-deps.sh: stopped; nothing was installed." >&2
  exit 1
}

# sudo is tried once: without a password when it needs none, otherwise with one password
# read here (only on a terminal, never with --no-prompt), handed to sudo -S so that a
# wrong one ends at once instead of in sudo's three tries.
if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif ! command -v sudo >/dev/null; then
  give_up "not root, and sudo is not installed."
elif sudo -n true 2>/dev/null; then
  sudo=(sudo -n)
elif [[ $no_prompt -eq 1 || ! -t 0 ]]; then
  give_up "not root, and sudo cannot run without a password here (no terminal to ask for one)."
else
  echo "install-deps.sh needs root to install: ${missing[*]}"
  IFS= read -r -s -p "[sudo] password for $(id -un) (asked once): " password || password=
  echo
  if ! printf '%s\n' "$password" | sudo -S -p '' -v; then
    unset password
    give_up "sudo refused (see its reason above: a wrong password, or $(id -un) may not use sudo here)."
  fi
  unset password
  sudo=(sudo -n)
fi

echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [[ ${#sudo[@]} -gt 0 ]]; then
  # sudo -n drops the variable otherwise.
  sudo+=(env DEBIAN_FRONTEND=noninteractive)
fi
run() {
  "${sudo[@]}" "$@" </dev/null || {
    echo "install-deps.sh: this failed (exit status $?): ${sudo[*]}${sudo[*]:+ }$*" >&2
    give_up "the installation did not finish."
  }
}
for arch in "${foreign[@]}"; do
  run dpkg --add-architecture "$arch"
done
run apt-get update -qq
run apt-get install -y -qq --no-install-recommends "${missing[@]}"
