#!/usr/bin/env bash
# Prints through a real CUPS spooler: a private cupsd with a queue whose device is a file,
# so the job's bytes can be compared. A disabled, a rejecting and a missing queue, a queue
# whose printer ran out of paper and a spooler that is gone must give the printer statuses.
set -Eeuo pipefail
# Tools such as lpadmin and cupsd live in /usr/sbin, outside a normal user's PATH; and a
# command that fails says what it was before the script ends.
PATH=$PATH:/usr/sbin:/sbin
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR

driver=${PRINT_THROUGH_PORT:-${BUILD_DIR:?}/tests/print_through_port}
if [[ ! -x $driver ]]; then
    echo "FAIL: no test driver at $driver" >&2
    exit 1
fi

find_cupsd() { command -v cupsd || true; }
cupsd_bin=$(find_cupsd)
if [[ -z $cupsd_bin ]] || ! command -v lpadmin >/dev/null || ! command -v cupsdisable >/dev/null; then
    source_dir=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
    if ! "$source_dir/scripts/install-deps.sh" --no-prompt spooler; then
        # Exit status 77: CTest counts the script as skipped, for the reason printed here.
        echo "skipped: need the CUPS spooler (cups, cups-client, cups-bsd), which could not be installed: as root, run scripts/install-deps.sh spooler"
        exit 77
    fi
    cupsd_bin=$(find_cupsd)
    if [[ -z $cupsd_bin ]]; then
        echo "FAIL: cups is installed, but there is no cupsd in $PATH" >&2
        exit 1
    fi
fi
command -v tmux >/dev/null || { echo "FAIL: tmux is missing (scripts/install-deps.sh test installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-cups.XXXXXX")
cupsd_pid=
stop_cupsd() {
    if [[ -n $cupsd_pid ]]; then
        kill "$cupsd_pid" 2>/dev/null || true
        wait "$cupsd_pid" 2>/dev/null || true
        cupsd_pid=
    fi
}
finish() {
    local status=$?
    stop_cupsd
    if [[ $status -ne 0 && -f $work/log/error_log ]]; then
        echo "--- cupsd error_log (last lines)" >&2
        tail -n 60 "$work/log/error_log" >&2
    fi
    rm -rf "$work"
}
trap finish EXIT

# The filters run as the spooler's user, who must reach the filter in here.
chmod 755 "$work"
mkdir -p "$work"/{conf/ppd,conf/ssl,spool,cache,state,tmp,log,home}
# The filters (a PDF printer's, as the spooler's user) make their files in here.
chmod 1777 "$work/tmp"
if [[ $(id -u) -eq 0 ]]; then
    run_user=lp run_group=lp system_group=root
else
    run_user=$(id -un) run_group=$(id -gn) system_group=$(id -gn)
fi
socket=$work/cups.sock
output=$work/printed.out

cat >"$work/conf/cups-files.conf" <<EOF
FileDevice Yes
ServerRoot $work/conf
RequestRoot $work/spool
CacheDir $work/cache
StateDir $work/state
TempDir $work/tmp
AccessLog $work/log/access_log
ErrorLog $work/log/error_log
PageLog $work/log/page_log
Printcap $work/state/printcap
User $run_user
Group $run_group
SystemGroup $system_group
EOF
cat >"$work/conf/cupsd.conf" <<EOF
LogLevel debug
Listen $socket
Browsing No
BrowseLocalProtocols none
DefaultAuthType None
WebInterface No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF

# The queue's only filter passes the document through unchanged; with the marker file in
# place it also reports that the printer ran out of paper.
cat >"$work/passthrough" <<EOF
#!/bin/sh
[ -e "$work/media-empty" ] && echo "STATE: +media-empty-error" >&2
if [ -n "\$6" ]; then exec cat "\$6"; fi
exec cat
EOF
chmod 755 "$work/passthrough"
cat >"$work/queue.ppd" <<EOF
*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "PHONSORT.PPD"
*Manufacturer: "phonsort"
*Product: "(phonsort test printer)"
*ModelName: "phonsort test printer"
*ShortNickName: "phonsort test printer"
*NickName: "phonsort test printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*cupsVersion: 2.4
*cupsFilter: "text/plain 0 $work/passthrough"
*OpenUI *PageSize: PickOne
*DefaultPageSize: A4
*PageSize A4/A4: ""
*CloseUI: *PageSize
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
EOF

# Clients talk only to the private spooler and read no one's lpoptions.
export CUPS_SERVER=$socket CUPS_SERVERROOT=$work/conf HOME=$work/home
unset PRINTER LPDEST

"$cupsd_bin" -f -c "$work/conf/cupsd.conf" -s "$work/conf/cups-files.conf" \
    </dev/null >"$work/log/cupsd.out" 2>&1 &
cupsd_pid=$!
for _ in $(seq 100); do
    [[ -S $socket ]] && lpstat -r >/dev/null 2>&1 && break
    kill -0 "$cupsd_pid" 2>/dev/null || { cat "$work/log/cupsd.out" >&2; echo "FAIL: cupsd did not start" >&2; exit 1; }
    sleep 0.1
done
lpstat -r | grep -q "is running" || { echo "FAIL: cupsd does not answer" >&2; exit 1; }

# quietly COMMAND...: runs the command; its output (lpadmin warns on every call that printer
# drivers are deprecated) is shown only when it fails, with what failed.
quietly() {
    local out status=0
    out=$("$@" 2>&1) || status=$?
    if [[ $status -ne 0 ]]; then
        echo "FAIL: $* (exit status $status):" >&2
        printf '%s\n' "$out" >&2
        exit 1
    fi
}

queue=phonsort-file
quietly lpadmin -p "$queue" -E -v "file://$output" -P "$work/queue.ppd"

failures=0
check() {  # check WHAT EXPECTED ACTUAL
    if [[ $2 == "$3" ]]; then
        echo "ok: $1"
    else
        echo "FAIL: $1"
        echo "  expected: $(printf '%q' "$2")"
        echo "  actual:   $(printf '%q' "$3")"
        failures=$((failures + 1))
    fi
}

# print SETTING FILE: sends the file through the port; the setting "unset" leaves PHONSORT_LPT1 out.
print() {
    if [[ $1 == unset ]]; then
        env -u PHONSORT_LPT1 "$driver" <"$2"
    else
        PHONSORT_LPT1=$1 "$driver" <"$2"
    fi
}

# Waits until the queue has no job left and gives the device file's bytes as hex.
printed_hex() {
    for _ in $(seq 150); do
        [[ -z $(lpstat -o "$queue" 2>/dev/null) ]] && break
        sleep 0.2
    done
    od -An -v -tx1 "$output" 2>/dev/null | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'
}

hex_of() { printf '%b' "$1" | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }

# A listing-like text in code page 437: umlauts, a box line, a NUL, CR LF and form feeds.
# The NUL takes no column on a printer and is left out of the spooled text, and so is the
# line end after the last form feed, which would start an empty sheet.
printf 'M\x81ller, J\x81rgen \xC4\xC4\xC4\r\nStra\xE1e\x00\tend\r\n\x0C\r\n' >"$work/listing.437"
listing_length=$(wc -c <"$work/listing.437")
expected_hex=$(hex_of 'M\xc3\xbcller, J\xc3\xbcrgen \xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\r\nStra\xc3\x9fe\tend\r\n\x0c')

check "no default destination: no printer port" "present 0" "$(print unset "$work/listing.437")"

check "named queue takes every byte and the job" \
    "$(printf 'present 1\nstatus 0x90 x %d\nclose 0x00' "$listing_length")" \
    "$(print "spool:$queue" "$work/listing.437")"
check "the job arrived in UTF-8 with CR LF and form feeds kept" "$expected_hex" "$(printed_hex)"

lpadmin -d "$queue"
rm -f "$output"
check "no setting, default destination: the spooler" \
    "$(printf 'present 1\nstatus 0x90 x %d\nclose 0x00' "$listing_length")" \
    "$(print unset "$work/listing.437")"
check "the job for the default destination arrived" "$expected_hex" "$(printed_hex)"

rm -f "$output"
check "spool: the default destination" \
    "$(printf 'present 1\nstatus 0x90 x %d\nclose 0x00' "$listing_length")" \
    "$(print spool "$work/listing.437")"
check "the job for spool arrived" "$expected_hex" "$(printed_hex)"

# A class is reached under its own resource, not as a printer.
lpadmin -p "$queue" -c phonsort-class 2>/dev/null
cupsenable phonsort-class
cupsaccept phonsort-class
rm -f "$output"
check "a class takes the job" \
    "$(printf 'present 1\nstatus 0x90 x %d\nclose 0x00' "$listing_length")" \
    "$(print spool:phonsort-class "$work/listing.437")"
check "the job for the class arrived" "$expected_hex" "$(printed_hex)"

cupsdisable "$queue"
check "disabled (paused) queue: I/O error, nothing submitted" \
    "$(printf 'present 1\nstatus 0x08 x 1\nclose 0x00')" "$(print "spool:$queue" "$work/listing.437")"
check "disabled queue holds no job" "" "$(lpstat -o "$queue")"
cupsenable "$queue"

cupsreject "$queue"
check "queue not accepting jobs: I/O error" \
    "$(printf 'present 1\nstatus 0x08 x 1\nclose 0x00')" "$(print "spool:$queue" "$work/listing.437")"
cupsaccept "$queue"

check "missing queue: time-out" \
    "$(printf 'present 1\nstatus 0x01 x 1\nclose 0x00')" "$(print spool:phonsort-no-such-queue "$work/listing.437")"

# A job during which the printer reports that its paper ran out leaves the reason on the queue.
touch "$work/media-empty"
rm -f "$output"
print "spool:$queue" "$work/listing.437" >/dev/null
printed_hex >/dev/null
rm -f "$work/media-empty"
check "the queue shows the printer's reason" "Alerts: media-empty-error" \
    "$(lpstat -l -p "$queue" | grep -o 'Alerts: .*')"
check "printer out of paper: out of paper" \
    "$(printf 'present 1\nstatus 0x28 x 1\nclose 0x00')" "$(print "spool:$queue" "$work/listing.437")"

# A queue that looks ready but refuses to create the job: the hand-over at the end fails.
quietly lpadmin -p phonsort-refusing -E -v "file://$work/refused.out" -P "$work/queue.ppd" \
    -u "deny:$(id -un)"
check "job cannot be created: time-out at the hand-over" \
    "$(printf 'present 1\nstatus 0x90 x %d\nclose 0x01' "$listing_length")" \
    "$(print spool:phonsort-refusing "$work/listing.437")"

# A queue that starts rejecting jobs between the lookup and the hand-over: the reason is the
# spooler's own, with why the queue was closed.
quietly lpadmin -p phonsort-lunch -E -v "file://$work/lunch.out" -P "$work/queue.ppd"
rm -f "$work/hold" "$work/hold.held"
PRINT_THROUGH_PORT_HOLD=$work/hold PHONSORT_LPT1=spool:phonsort-lunch "$driver" <"$work/listing.437" \
    >"$work/held.out" 2>"$work/held.err" &
held_pid=$!
for _ in $(seq 300); do [[ -e $work/hold.held ]] && break; sleep 0.05; done
cupsreject -r "closed for lunch" phonsort-lunch
touch "$work/hold"
wait "$held_pid" || true
check "rejected after the lookup: I/O error at the hand-over" \
    "$(printf 'present 1\nstatus 0x90 x %d\nclose 0x08' "$listing_length")" "$(cat "$work/held.out")"
check "rejected after the lookup: the spooler's words and why" \
    "printer spool:phonsort-lunch: the print spooler at $socket answered server-error-not-accepting-jobs: Destination \"phonsort-lunch\" is not accepting jobs. (closed for lunch)" \
    "$(cat "$work/held.err")"

# The real program in a terminal (tmux), its listing spooled to a queue of its own.
{
    listing_queue=phonsort-listing
    listing_output=$work/listing.out
    quietly lpadmin -p "$listing_queue" -E -v "file://$listing_output" -P "$work/queue.ppd"

    # A sample directory of 199 records and one more whose name holds a code page 437 u-umlaut.
    sample=$work/sample
    mkdir -p "$sample"
    "${SAMPLE_TOOL:?}" --entries 8 --empty 190 --seed 7 "$sample/BRIXEL.FON" >/dev/null
    printf '\x0eM\x81ller Mailbox           \x08555-0188      \xb0\x04\x08\x00\x01\x00\x00' >>"$sample/BRIXEL.FON"
    # And one whose name holds NUL, control codes and an OSC sequence, none of which takes a
    # column on a printer.
    printf '\x16Ctl\x00\x01\x1b]52;c;QUJD\x07 Line   \x08555-0177      \xb0\x04\x08\x00\x01\x00\x00' >>"$sample/BRIXEL.FON"
    # The entry names as the listing must show them in UTF-8: every name but the empty slots'.
    mapfile -t entry_names < <(
        for ((n = 0; n < 200; n++)); do
            dd if="$sample/BRIXEL.FON" bs=48 skip=$n count=1 status=none | head -c 26 | tail -c 25
            echo
        done 2>/dev/null | LC_ALL=C grep -a -v -e '-----' -e '^Ctl' | LC_ALL=C sed 's/ *$//' | iconv -f CP437 -t UTF-8)

    tmux_socket=$work/tmux.sock
    source "${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}/tests/shared/tmux.sh"
    screen_line() { tmux_cmd capture-pane -p -t phonsort | sed -n "${1}p"; }
    # wait_for ROW COLUMN TEXT: polls the screen for up to 15 seconds.
    wait_for() {
        tmux_wait_at phonsort "$1" "$2" "$3" 15 && return 0
        echo "FAIL: \"$3\" never stood at row $1, column $2; the screen was:" >&2
        echo "$screen" >&2
        return 1
    }
    # run_phonsort [SETTING [FOLDER]]: starts the program on the sample (or in FOLDER) in an
    # 80x25 pane, printing to spool:QUEUE (or SETTING); its status goes to a file.
    run_phonsort() {
        rm -f "$work/phonsort.status"
        cat >"$work/run-phonsort.sh" <<EOF
cd "${2:-$sample}" || exit 97
env -u PRINTER -u LPDEST PHONSORT_LPT1="${1:-spool:$listing_queue}" CUPS_SERVER="$socket" \
    CUPS_SERVERROOT="$work/conf" HOME="$work/home" LANG=C.UTF-8 "${PHONSORT_BINARY:?}"
echo \$? >"$work/phonsort.status"
exec sleep 300
EOF
        tmux_start phonsort "exec /bin/sh $work/run-phonsort.sh"
    }
    wait_for_exit() {
        for _ in $(seq 150); do
            [[ -s $work/phonsort.status ]] && { cat "$work/phonsort.status"; return 0; }
            sleep 0.1
        done
        echo "none"
    }
    stop_tmux() { tmux_stop; }
    # The server's own clean-up still sees the script's status.
    trap 'status=$?; set +e; stop_tmux; (exit "$status"); finish' EXIT

    # sort_and_answer [SETTING [FOLDER]]: sorts by name, asks for the hardcopy and readies the printer.
    sort_and_answer() {
        run_phonsort "$@"
        wait_for 9 1 "SELECT:" || return 1
        tmux_keys phonsort n
        wait_for 17 12 "Do you want hardcopy output ?" || return 1
        tmux_keys phonsort y
        wait_for 18 12 "Place printer at top of form and press any key." || return 1
        tmux_keys phonsort Space
    }

    if sort_and_answer; then
        check "the program's spooled run ends" 0 "$(wait_for_exit)"
        for _ in $(seq 150); do
            [[ -z $(lpstat -o "$listing_queue" 2>/dev/null) && -s $listing_output ]] && break
            sleep 0.2
        done
        printed=$(cat "$listing_output" 2>/dev/null || true)
        for text in "Dialing Directory for BRIXEL" "PAGE 1 ." "Dial #  Name" "${entry_names[@]}"; do
            check "the spooled listing holds \"$text\"" yes "$([[ $printed == *"$text"* ]] && echo yes || echo no)"
        done
        check "the sample holds nine entries" 9 "${#entry_names[@]}"
        check "the code page 437 name arrived in UTF-8" yes \
            "$([[ $printed == *"Müller Mailbox"* ]] && echo yes || echo no)"
        check "no code page 437 byte reached the printer" 0 "$(LC_ALL=C grep -a -c $'\x81' "$listing_output" || true)"
        lines=$(tr -cd '\n' <"$listing_output" | wc -c)
        check "every line of the spooled listing ends in CR LF" "$lines" \
            "$(LC_ALL=C grep -a -c $'\r$' "$listing_output" || true)"
        check "the control codes in a name are left out of the spooled text" yes \
            "$([[ $printed == *"Ctl]52;c;QUJD Line"* ]] && echo yes || echo no)"
        check "no control code but CR, LF, FF and tab reached the spooler" 0 \
            "$(LC_ALL=C tr -d '\t\n\f\r' <"$listing_output" | LC_ALL=C tr -cd '\000-\037' | wc -c)"
        check "the spooled listing ends at its last form feed" "0d 0a 0c" \
            "$(tail -c 3 "$listing_output" | od -An -tx1 | sed 's/^ //')"
    else
        failures=$((failures + 1))
    fi
    stop_tmux

    # Sheets as a PDF printer makes them: Debian's cups-pdf driver (its PPD), on A4 and on
    # Letter, with its own margins and with half-inch ones. The PostScript the queue's device
    # gets is made a PDF as the cups-pdf backend makes it (Ghostscript), and its pages counted:
    # one sheet per listing page, none empty after the last.
    pdf_ppd=/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd
    if [[ -r $pdf_ppd ]] && command -v gs >/dev/null && command -v pdfinfo >/dev/null; then
        sed -e 's|^\*ImageableArea A4/A4: .*|*ImageableArea A4/A4: "36 36 559 806"|' \
            -e 's|^\*ImageableArea Letter/US Letter: .*|*ImageableArea Letter/US Letter: "36 36 576 756"|' \
            "$pdf_ppd" >"$work/half-inch.ppd"
        quietly lpadmin -p pdf -E -v "file://$work/pdf.ps" -P "$pdf_ppd"
        quietly lpadmin -p pdf-margins -E -v "file://$work/pdf-margins.ps" -P "$work/half-inch.ppd"
        long=$work/long
        mkdir -p "$long"
        "${SAMPLE_TOOL:?}" --entries 200 --empty 0 --seed 9 "$long/BRIXEL.FON" >/dev/null
        # sheets SETTING QUEUE: the pages and the first page's size of the listing's PDF.
        sheets() {
            rm -f "$work/$2.ps" "$work/$2.pdf"
            if ! sort_and_answer "$1" "$long" || [[ $(wait_for_exit) != 0 ]]; then
                echo "no run"
                return
            fi
            stop_tmux
            for _ in $(seq 150); do
                [[ -z $(lpstat -o "$2" 2>/dev/null) && -s $work/$2.ps ]] && break
                sleep 0.2
            done
            gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="$work/$2.pdf" "$work/$2.ps" 2>/dev/null
            pdfinfo "$work/$2.pdf" 2>/dev/null | awk '/^Pages:/ { pages = $2 } /^Page size:/ { size = $3 "x" $5 }
                END { print pages " " size }'
        }
        check "cups-pdf, A4: four sheets" "4 595x842" "$(sheets spool:pdf pdf)"
        lpoptions -p pdf -o media=Letter >/dev/null
        check "cups-pdf, Letter by the user's lpoptions: four sheets" "4 612x792" "$(sheets spool:pdf pdf)"
        lpoptions -p pdf -r media
        lpoptions -p pdf/letter -o media=Letter >/dev/null
        check "cups-pdf, an instance set to Letter: four sheets" "4 612x792" "$(sheets spool:pdf/letter pdf)"
        check "cups-pdf, A4 with half-inch margins: four sheets" "4 595x842" "$(sheets spool:pdf-margins pdf-margins)"
        lpoptions -p pdf-margins -o media=Letter >/dev/null
        check "cups-pdf, Letter with half-inch margins: four sheets" "4 612x792" \
            "$(sheets spool:pdf-margins pdf-margins)"
        # A picture of the first sheet, for a person to look at.
        if [[ -n ${PHONSORT_PICTURE_DIR:-} ]] && command -v pdftoppm >/dev/null; then
            mkdir -p "$PHONSORT_PICTURE_DIR"
            pdftoppm -png -r 100 -f 1 -l 1 "$work/pdf-margins.pdf" "$PHONSORT_PICTURE_DIR/listing-letter-half-inch"
            cp "$work/pdf-margins.pdf" "$PHONSORT_PICTURE_DIR/listing-letter-half-inch.pdf"
        fi
    else
        echo "skipped: the cups-pdf sheets (need printer-driver-cups-pdf, ghostscript and poppler-utils)"
    fi

    cupsdisable "$listing_queue"
    rm -f "$listing_output"
    if sort_and_answer && wait_for 20 12 "TURN YOUR PRINTER ON PLEASE!!!!"; then
        check "disabled queue: the printer message at row 20, column 12" "TURN YOUR PRINTER ON PLEASE!!!!" \
            "$(screen_line 20 | cut -c12- | sed 's/ *$//')"
        check "disabled queue: the run ends" 0 "$(wait_for_exit)"
        check "disabled queue: no job was queued" "" "$(lpstat -o "$listing_queue")"
        check "disabled queue: nothing printed" no "$([[ -e $listing_output ]] && echo yes || echo no)"
    else
        failures=$((failures + 1))
    fi
    stop_tmux
    cupsenable "$listing_queue"
}

stop_cupsd
check "spooler gone: time-out" \
    "$(printf 'present 1\nstatus 0x01 x 1\nclose 0x00')" "$(print "spool:$queue" "$work/listing.437")"
check "spooler gone, no setting: no printer port" "present 0" "$(print unset "$work/listing.437")"

if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all spooler checks passed"
