#!/usr/bin/env bash
# The core (src/directory, src/textio, src/app) includes only the C++ standard library,
# its own headers and the host contract directly in src/host: never an operating-system
# or terminal header, never a header of one host's folder.
set -Eeuo pipefail
# Tools such as lpadmin and cupsd live in /usr/sbin, outside a normal user's PATH; and a
# command that fails says what it was before the script ends.
PATH=$PATH:/usr/sbin:/sbin
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR
src=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}/src

standard_list="algorithm any array atomic bit bitset cassert cctype cerrno cfloat charconv chrono
 cinttypes climits clocale cmath compare concepts cstddef cstdint cstdio cstdlib cstring ctime
 cwchar cwctype deque exception expected filesystem format forward_list fstream functional
 initializer_list iomanip ios iosfwd iostream istream iterator limits list locale map memory
 mutex new numbers numeric optional ostream queue random ranges ratio regex set source_location
 span sstream stack stdexcept stop_token streambuf string string_view system_error thread tuple
 type_traits typeindex typeinfo unordered_map unordered_set utility variant vector version"
declare -A standard
for header in $standard_list; do standard[$header]=1; done

bad=0
while IFS= read -r file; do
  while IFS= read -r line; do
    if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^>]+)\> ]]; then
      header=${BASH_REMATCH[1]}
      [[ -n ${standard[$header]:-} ]] && continue
    elif [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      header=${BASH_REMATCH[1]}
      [[ $header =~ ^(directory|textio|app)/[^/]+$ || $header =~ ^host/[^/]+$ ]] && continue
    else
      continue
    fi
    echo "${file#"$src"/}: includes $header, which the core may not see" >&2
    bad=1
  done <"$file"
done < <(find "$src/directory" "$src/textio" "$src/app" -type f \( -name '*.h' -o -name '*.cpp' \))

[[ $bad -eq 0 ]] || exit 1
echo "core_isolation: the core includes only the standard library, itself and the host contract"
