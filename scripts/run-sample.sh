#!/usr/bin/env bash
# Makes a scratch folder with a sample BRIXEL.FON and starts phonsort there. When phonsort
# ends (it clears the screen), says where the folder is and what the run did to it.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
dir=${PHONSORT_SAMPLE_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/phonsort-sample.XXXXXX")}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
directory=$dir/BRIXEL.FON
"$build/make_sample_directory" "$directory"
before=$(mktemp "${TMPDIR:-/tmp}/phonsort-before.XXXXXX")
trap 'rm -f "$before"' EXIT
cp "$directory" "$before"

# A first listing lands in a file beside the directory, unless the user named a printer.
listing=
if [[ -z ${PHONSORT_LPT1+set} ]]; then
    listing=$dir/LISTING.PRN
    export PHONSORT_LPT1=$listing
    printer_note="PHONSORT_LPT1 is not set, so the printer is the file $listing"
else
    printer_note="The printer is what PHONSORT_LPT1 names: $PHONSORT_LPT1"
    case $PHONSORT_LPT1 in
        "" | none | spool | spool:*) ;;
        *) path=$(cd "$dir" && realpath -m -- "$PHONSORT_LPT1")
           [[ -e $path && ! -f $path ]] || listing=$path ;;
    esac
fi
listing_size_before=0
[[ -n $listing && -f $listing ]] && listing_size_before=$(stat -c %s -- "$listing")

echo "Sample directory: $directory"
echo "$printer_note"
status=0
(cd "$dir" && "$build/phonsort") || status=$?

echo
echo "phonsort has ended (exit status $status). The sample folder is"
echo "    $dir"
if cmp -s "$directory" "$before"; then
    echo "  BRIXEL.FON is as it was: no sort was run (or it was in order already)."
else
    echo "  BRIXEL.FON was sorted and rewritten in place."
fi
if [[ -n $listing && -f $listing ]] && [[ $(stat -c %s -- "$listing") -gt $listing_size_before ]]; then
    echo "  The listing was printed to the file"
    echo "    $listing"
    echo "  (CR LF line ends, a form feed after each page; less shows them as ^M and ^L)."
elif [[ -n $listing ]]; then
    echo "  No listing was printed (Y at the hardcopy question prints one)."
else
    echo "  A listing, if one was printed, went to PHONSORT_LPT1=$PHONSORT_LPT1."
fi
exit "$status"
