#!/usr/bin/env bash
# The zip for Windows users: exactly phonsort.exe, LICENSE.txt, README.txt and MANUAL.txt in
# one folder; the texts in UTF-8 with a byte order mark and CR LF, written for Windows; the
# .exe with its version resource and its manifest, read back with wrestool; and the zipped
# .exe run under Wine: /? is the help, the help names MANUAL.txt, and a non-ASCII argument
# arrives as UTF-8, which only the manifest's code page gives.
#   package.sh    (WINDOWS_ZIP, WINDOWS_EXE, SOURCE_DIR, VERSION and WINEPREFIX in the environment)
set -uo pipefail
zip=${WINDOWS_ZIP:?the zip} built_exe=${WINDOWS_EXE:?phonsort.exe} source_dir=${SOURCE_DIR:?} version=${VERSION:?}
: "${WINEPREFIX:?a private Wine prefix (tests/windows/run.sh makes one)}"
export WINEDEBUG=-all
# A minimal login has no LANG: Wine would then pass a non-ASCII argument in ASCII.
export LANG=C.UTF-8
unset LC_ALL DISPLAY WAYLAND_DISPLAY
for tool in unzip wrestool python3 wine; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh windows installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-windows-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

folder=phonsort-$version-win64
listing=$(unzip -Z1 "$zip" | sort)
expected=$(printf '%s\n' "$folder/" "$folder/LICENSE.txt" "$folder/MANUAL.txt" "$folder/README.txt" "$folder/phonsort.exe" | sort)
[[ $listing == "$expected" ]] || fail "the zip holds"$'\n'"$listing"$'\n'"instead of"$'\n'"$expected"
unzip -q "$zip" -d "$work" || fail "unzip failed"
# Each entry as Windows makes it: made on a FAT-type system, with the archive attribute
# (the folder with the folder attribute), no Unix mode and no Unix extra field.
python3 - "$zip" <<'EOF' || fail "the zip's entries carry Unix attributes"
import sys, zipfile
problems = []
for info in zipfile.ZipFile(sys.argv[1]).infolist():
    wanted = 0x10 if info.filename.endswith('/') else 0x20
    if info.create_system != 0:
        problems.append(f'{info.filename}: made on system {info.create_system}')
    if info.external_attr != wanted:
        problems.append(f'{info.filename}: attributes {info.external_attr:#x}, not {wanted:#x}')
    if info.extra:
        problems.append(f'{info.filename}: extra fields {info.extra!r}')
if problems:
    print('\n'.join(problems), file=sys.stderr)
    sys.exit(1)
EOF
here=$work/$folder

# Windows text: one byte order mark, then UTF-8 with CR LF after every line and no other CR
# or LF, no NUL, no backspace (groff's overstriking) and no escape sequence.
for name in LICENSE.txt README.txt MANUAL.txt; do
    file=$here/$name
    [[ -s $file ]] || { fail "$name is missing or empty"; continue; }
    python3 - "$file" <<'EOF' || fail "$name is not Windows text"
import sys
data = open(sys.argv[1], 'rb').read()
problems = []
if not data.startswith(b'\xef\xbb\xbf'):
    problems.append('no byte order mark')
body = data[3:]
if b'\xef\xbb\xbf' in body:
    problems.append('a second byte order mark')
try:
    body.decode('utf-8')
except UnicodeDecodeError as error:
    problems.append(f'not UTF-8: {error}')
if not body.endswith(b'\r\n'):
    problems.append('the last line has no CR LF')
if body.replace(b'\r\n', b'').count(b'\n') or body.replace(b'\r\n', b'').count(b'\r'):
    problems.append('a line end other than CR LF')
for byte, what in ((0, 'NUL'), (8, 'backspace'), (27, 'ESC')):
    if bytes([byte]) in body:
        problems.append(what)
if problems:
    print(sys.argv[1] + ': ' + ', '.join(problems), file=sys.stderr)
    sys.exit(1)
EOF
done
# The text as a Linux tool reads it.
plain() { tail -c +4 "$here/$1" | tr -d '\r'; }
# narrow NAME FILE: every line fits an 80-column window, counted in characters.
narrow() {
    python3 -c 'import sys
wide = [line for line in open(sys.argv[2], encoding="utf-8").read().splitlines() if len(line) > 80]
for line in wide: print(sys.argv[1] + ": " + line, file=sys.stderr)
sys.exit(1 if wide else 0)' "$1" "$2"
}
cmp -s <(plain LICENSE.txt) "$source_dir/LICENSE" || fail "LICENSE.txt is not the licence"

# The README is written for Windows: what is in the folder, how to start it, the printer,
# the differences, where the manual is; nothing of the Markdown README's links and pictures.
plain README.txt >"$work/readme"
for needed in "phonsort $version" phonsort.exe LICENSE.txt MANUAL.txt README.txt "double-click" "Command Prompt" \
    PHONSORT_LPT1 "spool:PRINTER" LPT1 'C:\' "print spooler" "different from the Linux" "/?" "Ctrl+Break" "MIT licence"; do
    grep -qF -- "$needed" "$work/readme" || fail "README.txt does not mention $needed"
done
for linux_only in '](' '![' 'doc/images' '```' 'make run' '/dev/' 'CUPS is' 'terminfo' '@VERSION@'; do
    ! grep -qF -- "$linux_only" "$work/readme" || fail "README.txt has \"$linux_only\": $(grep -F -- "$linux_only" "$work/readme" | head -1)"
done
narrow README.txt "$work/readme" ||
    fail "README.txt has lines over 80 columns"

# The manual is the manual page's Windows text.
plain MANUAL.txt >"$work/manual"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS KEYS FILES ENVIRONMENT DIAGNOSTICS "EXIT STATUS" EXAMPLES; do
    grep -qx "$section" "$work/manual" || fail "MANUAL.txt has no $section section"
done
for needed in "phonsort --help | /? | --version" "Ctrl+C or Ctrl+Break" "LPT1" "Windows print spooler" "CONOUT\$" \
    "needs a console" "this console is" "Trouble with BRIXEL.FON file.  Fix and rerun." "TURN YOUR PRINTER ON PLEASE!!!!" \
    "README.txt" 'D:\BRIXEL' "PRN, LPT1 to LPT3" "COM1" "NUL" "the listing was discarded" 'set "PHONSORT_LPT1=C:\My Files\' \
    "set PHONSORT_LPT1=none & phonsort" "/?, /h, /help, -?, -h" "in capitals or not" "Press any key to close" \
    "brixel.fon"; do
    grep -qF -- "$needed" "$work/manual" || fail "MANUAL.txt does not say \"$needed\""
done
for linux_only in terminfo CUPS /var/tmp SIGTERM SIGKILL "man phonsort" flock inode /dev/ PULSE_SERVER XDG_RUNTIME_DIR \
    LC_ALL libcups "stty" "TERM is not set" "needs a terminal" "this terminal is" "PHONSORT(1)" "User Commands" GNU FIFO \
    "phonsort $version  "; do
    ! grep -qF -- "$linux_only" "$work/manual" || fail "MANUAL.txt has \"$linux_only\": $(grep -F -- "$linux_only" "$work/manual" | head -1)"
done
grep -q '\\' <(grep -F "PHONSORT_LPT1=%USERPROFILE%" "$work/manual") || fail "MANUAL.txt lost the backslashes of its example"
narrow MANUAL.txt "$work/manual" ||
    fail "MANUAL.txt has lines over 80 columns"

# The .exe: stripped, with the build's version resource and manifest.
exe=$here/phonsort.exe
if x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug'; then fail "the zipped phonsort.exe is not stripped"; fi
for type in 16 24; do
    wrestool -x --raw -t "$type" "$exe" >"$work/resource.$type" 2>"$work/wrestool.err" && [[ -s $work/resource.$type ]] ||
        { fail "phonsort.exe has no resource of type $type: $(cat "$work/wrestool.err")"; continue; }
    wrestool -x --raw -t "$type" "$built_exe" | cmp -s - "$work/resource.$type" ||
        fail "the zipped phonsort.exe's resource $type is not the build's"
done
copyright=$(grep -m1 '^Copyright' "$source_dir/LICENSE" | sed 's/ (c)//')
python3 - "$work/resource.16" "$work/resource.24" "$version" "$copyright" <<'EOF' || fail "the version resource or the manifest is wrong"
import struct, sys, xml.etree.ElementTree as ET
version_info, manifest, version, copyright = sys.argv[1:]
data = open(version_info, 'rb').read()
problems = []

def block(at):
    """One VS_VERSIONINFO node: its key, its value's bytes, its type and its children."""
    length, value_length, kind = struct.unpack_from('<HHH', data, at)
    end_key = at + 6
    while data[end_key:end_key + 2] != b'\0\0':
        end_key += 2
    key = data[at + 6:end_key].decode('utf-16-le')
    value_at = (end_key + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_bytes]
    children, child = [], (value_at + value_bytes + 3) & ~3
    while child < at + length:
        node = block(child)
        children.append(node)
        child = (child + node['length'] + 3) & ~3
    return {'length': length, 'key': key, 'value': value, 'kind': kind, 'children': children}

root = block(0)
if root['key'] != 'VS_VERSION_INFO':
    problems.append('not a VS_VERSION_INFO: ' + root['key'])
fixed = struct.unpack_from('<13I', root['value'])
if fixed[0] != 0xFEEF04BD:
    problems.append('no VS_FIXEDFILEINFO')
parts = [int(p) for p in version.split('.')] + [0]
packed = ((parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3])
if (fixed[2], fixed[3]) != packed or (fixed[4], fixed[5]) != packed:
    problems.append(f'the binary versions are not {version}.0')
if fixed[9] != 1:
    problems.append('the file type is not an application')
strings = {}
for child in root['children']:
    if child['key'] == 'StringFileInfo':
        for table in child['children']:
            for entry in table['children']:
                strings[entry['key']] = entry['value'].decode('utf-16-le').rstrip('\0')
wanted = {'ProductName': 'phonsort', 'ProductVersion': version, 'FileVersion': version,
          'OriginalFilename': 'phonsort.exe', 'InternalName': 'phonsort'}
for key, value in wanted.items():
    if strings.get(key) != value:
        problems.append(f'{key} is {strings.get(key)!r}, not {value!r}')
if not strings.get('LegalCopyright', '').startswith(copyright):
    problems.append(f'LegalCopyright is {strings.get("LegalCopyright")!r}, not {copyright!r}')
if 'BRIXEL' not in strings.get('FileDescription', ''):
    problems.append('no FileDescription')

tree = ET.parse(manifest).getroot()
ns = {'v1': 'urn:schemas-microsoft-com:asm.v1', 'v3': 'urn:schemas-microsoft-com:asm.v3',
      'c': 'urn:schemas-microsoft-com:compatibility.v1',
      'ws19': 'http://schemas.microsoft.com/SMI/2019/WindowsSettings',
      'ws16': 'http://schemas.microsoft.com/SMI/2016/WindowsSettings'}
def text(path):
    node = tree.find(path, ns)
    return None if node is None else (node.text or '').strip()
identity = tree.find('v1:assemblyIdentity', ns)
if identity is None or identity.get('version') != version + '.0' or identity.get('name') != 'phonsort':
    problems.append('the manifest names another program or version')
if text('v3:application/v3:windowsSettings/ws19:activeCodePage') != 'UTF-8':
    problems.append('the manifest asks for no UTF-8 code page')
if text('v3:application/v3:windowsSettings/ws16:longPathAware') != 'true':
    problems.append('the manifest is not long-path aware')
supported = {node.get('Id') for node in tree.findall('c:compatibility/c:application/c:supportedOS', ns)}
if '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' not in supported:
    problems.append('the manifest does not name Windows 10 and 11')
level = tree.find('v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel', ns)
if level is None or level.get('level') != 'asInvoker':
    problems.append('the manifest does not run as its invoker')
if problems:
    print('\n'.join(problems), file=sys.stderr)
    sys.exit(1)
EOF

# The zipped program under Wine. Its standard output is a file, so no console is needed;
# the C runtime writes CR LF there.
run() { (cd "$work" && timeout 60 wine "$exe" "$@" </dev/null >"$work/out" 2>"$work/err"); echo $? >"$work/status"; tr -d '\r' <"$work/out" >"$work/out.txt"; tr -d '\r' <"$work/err" >"$work/err.txt"; }
run /?
if [[ $(<"$work/status") != 0 || -s $work/err.txt ]]; then
    fail "/? exited with $(<"$work/status"): $(cat "$work/err.txt")"
elif [[ $(head -1 "$work/out.txt") != "Usage: phonsort [--help | /? | --version]" ||
        $(tail -1 "$work/out.txt") != "The manual: MANUAL.txt, in the folder of phonsort.exe" ]]; then
    fail "/? printed: $(cat "$work/out.txt")"
fi
cp "$work/out.txt" "$work/slash.txt"
run --help
cmp -s "$work/out.txt" "$work/slash.txt" || fail "--help and /? differ"
run "café-Ω-𝄞"
[[ $(<"$work/status") == 2 && $(cat "$work/err.txt") == "phonsort: unexpected argument 'café-Ω-𝄞'; try 'phonsort --help'" ]] ||
    fail "a non-ASCII argument (status $(<"$work/status")) came back as: $(cat "$work/err.txt")"
[[ $(ls -A "$work" | grep -c BRIXEL) == 0 ]] || fail "the command line touched BRIXEL.FON"

# The packer refuses a text that would not become Windows text by its conversion.
mkdir -p "$work/source/packaging/windows" "$work/source/doc"
cp "$source_dir/doc/phonsort.1" "$work/source/doc/"
cp "$source_dir/packaging/windows/README.txt" "$work/source/packaging/windows/"
for bad in $'MIT License\r\n' $'\xef\xbb\xbfMIT License\n' 'MIT License' $'MIT \xe9\n'; do
    printf '%s' "$bad" >"$work/source/LICENSE"
    if bash "$source_dir/packaging/windows/make_zip.sh" "$built_exe" "$work/source" "$version" "$work/bad.zip" 2>/dev/null ||
        [[ -e $work/bad.zip ]]; then
        fail "the packer took a LICENSE of $(printf '%s' "$bad" | od -An -c | head -1)"
    fi
done

if ((failures > 0)); then exit 1; fi
echo "windows zip: $folder with its four files as Windows text, the version resource and the manifest, /? and UTF-8 arguments under Wine"
