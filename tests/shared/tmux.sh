# The one tmux driver of the test scripts: a private server, panes of a given size, the
# screen as text, keys, and waits with a bound. Source it after setting tmux_socket to a
# path in the script's own work folder:
#   tmux_socket=$work/tmux.sock
#   source "$source_dir/tests/shared/tmux.sh"
#   tmux_start NAME "COMMAND" && tmux_wait NAME 'E(xit to DOS) ?' || fail "..."
# Every wait returns 1 when its time is up, with the last screen in $screen; what a failure
# means is the caller's to say. Nothing here fails on its own, so that a script under
# set -e (and an ERR trap) is not ended by a pane that has gone.

# tmux_cmd ARGS...: tmux on this script's own server, with no configuration file.
tmux_cmd() { tmux -S "${tmux_socket:?set tmux_socket to the socket path}" -f /dev/null "$@"; }

# tmux_start NAME COMMAND [COLUMNS ROWS]: COMMAND in a new pane, 80x25 unless told.
tmux_start() {
    tmux_cmd kill-session -t "$1" 2>/dev/null || true
    tmux_cmd new-session -d -s "$1" -x "${3:-80}" -y "${4:-25}" "$2"
}

# What tmux_screen captures: text (the pane's text, blanks at the ends of rows removed),
# raw (the text as the pane has it) or cells (every cell with its colours, and after it a
# line "x,y,flag" with the cursor's place and whether it shows).
tmux_capture=text

# tmux_screen NAME: the pane as tmux_capture says, into $screen.
screen=
tmux_screen() {
    case $tmux_capture in
    raw) screen=$(tmux_cmd capture-pane -p -t "$1" 2>/dev/null) || true ;;
    cells)
        screen=$(tmux_cmd capture-pane -p -e -N -t "$1" \; \
            display-message -p -t "$1" '#{cursor_x},#{cursor_y},#{cursor_flag}' 2>/dev/null) || true
        ;;
    *) screen=$(tmux_cmd capture-pane -p -t "$1" 2>/dev/null | sed 's/ *$//') || true ;;
    esac
}

# tmux_keys NAME KEYS...: as tmux's send-keys takes them.
tmux_keys() { local name=$1; shift; tmux_cmd send-keys -t "$name" "$@"; }

# tmux_wait NAME TEXT [SECONDS [STOP_FILE]]: until the screen shows TEXT (20 s unless
# told); 1 at the limit, or at once when STOP_FILE exists (the program has ended).
tmux_wait() {
    local name=$1 text=$2 limit=${3:-20} stop=${4:-} i
    for ((i = 0; i < limit * 20; i++)); do
        tmux_screen "$name"
        [[ $screen == *"$text"* ]] && return 0
        [[ -n $stop && -e $stop ]] && return 1
        sleep 0.05
    done
    return 1
}

# tmux_wait_at NAME ROW COLUMN TEXT [SECONDS]: until TEXT stands at ROW, COLUMN (from 1)
# of the pane's text (20 s unless told); 1 at the limit.
tmux_wait_at() {
    local name=$1 row=$2 column=$3 text=$4 limit=${5:-20} i line
    for ((i = 0; i < limit * 20; i++)); do
        line=$(tmux_cmd capture-pane -p -t "$name" 2>/dev/null | sed -n "${row}p") || true
        [[ ${line:column-1} == "$text"* ]] && return 0
        sleep 0.05
    done
    tmux_screen "$name"
    return 1
}

# tmux_stop: ends the server and every pane on it.
tmux_stop() { tmux_cmd kill-server 2>/dev/null || true; }
