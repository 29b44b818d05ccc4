#!/usr/bin/env bash
# Installs the Debian packages that phonsort needs and that are missing.
#   install-deps.sh [--no-prompt] build     what building needs
#   install-deps.sh [--no-prompt] test      what building and every test need
#   install-deps.sh [--no-prompt] bench     what the benchmark needs
#   install-deps.sh [--no-prompt] sound     what the sound server test needs
#   install-deps.sh [--no-prompt] spooler   what the print spooler test needs
#   install-deps.sh [--no-prompt] pictures  what tools/make_pictures.sh draws with
# The test scripts install what they miss through here. --no-prompt never asks for a
# password (sudo -n): run unattended, a missing permission fails instead of waiting.
set -euo pipefail

build=(cmake make g++ pkg-config libncurses-dev libgtest-dev libgmock-dev)
sound=(pulseaudio pulseaudio-utils sox)
spooler=(cups cups-client cups-bsd)
test=(tmux faketime "${sound[@]}" "${spooler[@]}"
      clang libclang-rt-14-dev groff-base man-db strace dpkg-dev file)
bench=(libbenchmark-dev tmux strace time)
pictures=(imagemagick fonts-dejavu-core tmux faketime python3)

sudo=(sudo)
if [[ ${1:-} == --no-prompt ]]; then
  sudo=(sudo -n)
  shift
fi

want=("${build[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${test[@]}") ;;
  bench) want+=("${test[@]}" "${bench[@]}") ;;
  sound) want+=("${sound[@]}") ;;
  spooler) want+=("${spooler[@]}") ;;
  pictures) want+=("${pictures[@]}") ;;
  *) echo "usage: $0 [--no-prompt] [build|test|bench|sound|spooler|pictures]" >&2; exit 2 ;;
esac

# A package may be installed for other architectures too (a cross build's libraries);
# only the machine's own or an architecture-independent one counts.
native=$(dpkg --print-architecture)
installed() {
  local status
  status=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$1" 2>/dev/null || true)
  grep -Eqx "($native|all) install ok installed" <<<"$status"
}
missing=()
for pkg in "${want[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}"
[[ $(id -u) -ne 0 ]] || sudo=()
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
