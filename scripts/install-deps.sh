#!/usr/bin/env bash
# Installs the Debian packages that phonsort needs and that are missing (tested on Debian 12).
#   install-deps.sh [--no-prompt] build        what building needs
#   install-deps.sh [--no-prompt] run          what make run needs: building, and the manual's reader
#   install-deps.sh [--no-prompt] test         what building, packaging and every test need
#   install-deps.sh [--no-prompt] bench        what the benchmark needs
#   install-deps.sh [--no-prompt] sound        what the sound server test needs
#   install-deps.sh [--no-prompt] spooler      what the print spooler test needs
#   install-deps.sh [--no-prompt] pictures     what tools/make_pictures.sh draws with
#   install-deps.sh [--no-prompt] cross-ARCH   what a cross build for ARCH (arm64, armhf) needs
#   install-deps.sh [--no-prompt] windows      what the Windows program's build and its tests under Wine need
#   install-deps.sh [--no-prompt] web          what the browser page's build and its tests (Chromium, Firefox ESR, WebKitGTK) need
# The test scripts install what they miss through here. Before anything is installed, one
# line says how many packages (with what they depend on) and about how many megabytes, and
# which architectures are added to dpkg. Run by root it then installs at once; otherwise it
# tries sudo once: without a password where none is needed, else with one password asked
# for on the terminal (never with --no-prompt or without a terminal). When that fails, for
# whatever reason, it prints the one command to run as root, and stops. Asked for what
# building or make run needs, it prints a second command too, for make test as well, so
# that root is asked once for everything.
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin

build=(cmake make g++ pkg-config libncurses-dev libacl1-dev libgtest-dev libgmock-dev dpkg-dev)
# `man ./doc/phonsort.1` after make run, on a minimal system too.
manual=(man-db groff-base less)
sound=(pulseaudio pulseaudio-utils sox)
spooler=(cups cups-client cups-bsd printer-driver-cups-pdf ghostscript poppler-utils)
cross() { echo "crossbuild-essential-$1" "libncurses-dev:$1" "libacl1-dev:$1" dpkg-dev file; }
test=("${manual[@]}" tmux faketime "${sound[@]}" "${spooler[@]}"
      clang libclang-rt-14-dev groff-base man-db strace acl e2fsprogs dpkg-dev file lintian python3
      qemu-user-static binfmt-support $(cross arm64) $(cross armhf))
bench=(tmux strace time valgrind)
pictures=(imagemagick fonts-dejavu-core tmux faketime python3)
windows=(g++-mingw-w64-x86-64 googletest wine wine64 zip unzip groff-base icoutils python3 tmux faketime "${sound[@]}")
web=(emscripten nodejs node-acorn googletest chromium chromium-driver python3-selenium python3 tmux faketime
     firefox-esr python3-websocket webkit2gtk-driver xvfb xauth poppler-utils)

no_prompt=0
if [[ ${1:-} == --no-prompt ]]; then
  no_prompt=1
  shift
fi

want=("${build[@]}")
everything=("${build[@]}" "${test[@]}" "${windows[@]}" "${web[@]}")
asked=${1:-build}
case "$asked" in
  build) ;;
  run) want+=("${manual[@]}") ;;
  test) want=("${everything[@]}") ;;
  bench) want+=("${test[@]}" "${bench[@]}") ;;
  sound) want+=("${sound[@]}") ;;
  spooler) want+=("${spooler[@]}") ;;
  pictures) want+=("${pictures[@]}") ;;
  cross-arm64 | cross-armhf) want+=($(cross "${1#cross-}")) ;;
  windows) want+=("${windows[@]}") ;;
  web) want+=("${web[@]}") ;;
  *) echo "usage: $0 [--no-prompt] [build|run|test|bench|sound|spooler|pictures|cross-arm64|cross-armhf|windows|web]" >&2; exit 2 ;;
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
# missing_of PACKAGE...: those not installed, each once, in the order given.
missing_of() {
  local pkg
  declare -A seen=()
  for pkg in "$@"; do
    [[ -z ${seen[$pkg]:-} ]] || continue
    seen[$pkg]=1
    installed "$pkg" || echo "$pkg"
  done
}
mapfile -t missing < <(missing_of "${want[@]}")
[[ ${#missing[@]} -eq 0 ]] && exit 0

# foreign_of PACKAGE...: the architectures that packages such as libncurses-dev:arm64 are
# for and that dpkg does not know yet, each once.
foreign_of() {
  local pkg arch known
  known=" $(dpkg --print-foreign-architectures | tr '\n' ' ') "
  declare -A seen=()
  for pkg in "$@"; do
    [[ $pkg == *:* ]] || continue
    arch=${pkg#*:}
    [[ $known != *" $arch "* && -z ${seen[$arch]:-} ]] || continue
    seen[$arch]=1
    echo "$arch"
  done
}
mapfile -t foreign < <(foreign_of "${missing[@]}")

# root_command PACKAGE...: the one command that installs them, as root.
root_command() {
  local arch command=""
  for arch in $(foreign_of "$@"); do command+="dpkg --add-architecture $arch && "; done
  echo "${command}apt-get update && apt-get install -y --no-install-recommends $*"
}

# What an installation brings, from apt's own plan over the package lists this machine has:
# "COUNT DOWNLOAD_KB DISK_KB", or nothing when the lists do not know the packages yet. The
# libraries of an architecture dpkg does not know yet cannot be planned before it is added:
# they are counted as what they brought on a fresh Debian 12 (14 packages, about 9 MB to
# download and 40 MB on disk for each architecture).
plan_of() {
  local pkg known=() unknown_archs=0 plan
  local new_archs=" $(foreign_of "$@" | tr '\n' ' ') "
  for pkg in "$@"; do
    if [[ $pkg == *:* && $new_archs == *" ${pkg#*:} "* ]]; then continue; fi
    known+=("$pkg")
  done
  unknown_archs=$(wc -w <<<"$new_archs")
  plan=$(LC_ALL=C apt-get -s -qq -o Debug::NoLocking=1 install --no-install-recommends "${known[@]}" 2>/dev/null |
    sed -nE 's/^Inst ([^ ]+) (\[[^]]*\] )?\(([^ ]+) .*\[([^]]+)\]\)$/\1:\4=\3/p') || return 0
  [[ -n $plan || ${#known[@]} -eq 0 ]] || return 0
  if [[ -n $plan ]]; then
    # shellcheck disable=SC2086
    LC_ALL=C apt-cache show --no-all-versions $plan 2>/dev/null |
      awk -v n="$(wc -l <<<"$plan")" -v archs="$unknown_archs" '
        /^Size: / { download += $2 / 1024 } /^Installed-Size: / { disk += $2 }
        END { printf "%d %d %d\n", n + 14 * archs, download + 9000 * archs, disk + 40000 * archs }'
  else
    echo "$((14 * unknown_archs)) $((9000 * unknown_archs)) $((40000 * unknown_archs))"
  fi
}

# describe PLAN PACKAGE...: "N packages (about X MB to download, Y MB on disk)", and the
# architectures that are added.
describe() {
  local count download disk what archs
  read -r count download disk <<<"$1"
  shift
  if [[ -n ${count:-} ]]; then
    what="$count package$( ((count == 1)) || echo s) with what they depend on, about $(( (download + 1023) / 1024 )) MB to download and $(( (disk + 1023) / 1024 )) MB on disk"
  else
    what="the $# packages named below and what they depend on (no count: apt's package lists are not read yet)"
  fi
  archs=$(foreign_of "$@" | paste -sd' ')
  case $archs in
    "") ;;
    *" "*) what+=", and adds the ${archs// / and } architectures to dpkg (for the cross builds)" ;;
    *) what+=", and adds the $archs architecture to dpkg (for the cross builds)" ;;
  esac
  echo "$what"
}

case "$asked" in
  test) purpose="make test" ;;
  build) purpose="building phonsort" ;;
  run) purpose="make run" ;;
  *) purpose="$asked" ;;
esac
services=""
for pkg in "${missing[@]}"; do
  case $pkg in
    cups) services+=", the CUPS print spooler (a service that starts at once)" ;;
    qemu-user-static) services+=", qemu-user with binfmt handlers (the machine then runs arm64 and armhf programs)" ;;
  esac
done

# give_up WHY: the one command that does it, for the user to run as root, and the end.
give_up() {
  echo "install-deps.sh: $1" >&2
  echo "install-deps.sh: $purpose needs $(describe "$(plan_of "${missing[@]}")" "${missing[@]}")${services}." >&2
  echo "install-deps.sh: missing packages: ${missing[*]}" >&2
  echo "install-deps.sh: as root, run:  $(root_command "${missing[@]}")" >&2
  if [[ $asked == build || $asked == run ]]; then
    mapfile -t all_missing < <(missing_of "${everything[@]}")
    if [[ ${#all_missing[@]} -gt ${#missing[@]} ]]; then
      echo "install-deps.sh: for make test as well, run this instead; it installs $(describe "$(plan_of "${all_missing[@]}")" "${all_missing[@]}"):" >&2
      echo "install-deps.sh:     $(root_command "${all_missing[@]}")" >&2
    fi
  fi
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
  echo "install-deps.sh needs root (sudo) to install for $purpose: ${missing[*]}"
  IFS= read -r -s -p "[sudo] password for $(id -un) (asked once): " password || password=
  echo
  if ! printf '%s\n' "$password" | sudo -S -p '' -v; then
    unset password
    give_up "sudo refused (see its reason above: a wrong password, or $(id -un) may not use sudo here)."
  fi
  unset password
  sudo=(sudo -n)
fi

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
# The plan needs package lists: a machine that has none yet (a fresh debootstrap) reads
# them first, which changes nothing installed.
plan=$(plan_of "${missing[@]}")
if [[ -z $plan ]]; then
  run apt-get update -qq
  plan=$(plan_of "${missing[@]}")
fi
# The one line before anything is installed or added.
echo "install-deps.sh: $purpose installs $(describe "$plan" "${missing[@]}")${services}: ${missing[*]}"
for arch in "${foreign[@]}"; do
  run dpkg --add-architecture "$arch"
done
run apt-get update -qq
# apt's and dpkg's own lines go to a log, shown when something fails.
log=$(mktemp "${TMPDIR:-/tmp}/phonsort-install-deps.XXXXXX.log")
echo "install-deps.sh: installing (apt's output: $log) ..."
if ! "${sudo[@]}" apt-get install -y -q -o Dpkg::Use-Pty=0 --no-install-recommends "${missing[@]}" </dev/null >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "install-deps.sh: apt-get install failed; its whole output is in $log" >&2
  give_up "the installation did not finish."
fi
rm -f "$log"
echo "install-deps.sh: installed: ${missing[*]}, and what they depend on."
