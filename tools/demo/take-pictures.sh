#!/usr/bin/env bash
# Takes the README's pictures from the real program: the login dialog and the main window of the built
# launcher against the development service, on an X display of its own, typed into and clicked with xdotool.
#   tools/demo/take-pictures.sh [build folder] [picture folder, default docs/]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
out=$(mkdir -p "${2:-docs}" && cd "${2:-docs}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/brindlemoor-pictures.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

wait_for() { # seconds command...
    local tries=$(($1 * 10))
    shift
    for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    echo "gave up waiting for: $*" >&2
    return 1
}

"$build/tools/devservice/brindlemoor-devservice" --folder "$work/service" --file-delay-ms 0 >/dev/null &
pids+=($!)
wait_for 20 test -s "$work/service/service.env"
# shellcheck disable=SC1091
source "$work/service/service.env"

for n in $(seq 140 180); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || break
done
Xvfb ":$n" -screen 0 1440x960x24 -nolisten tcp -noreset -br -dpi 96 >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=":$n"
wait_for 20 xdotool getdisplaygeometry

export XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" XDG_CONFIG_HOME="$work/home/config"
export HOME="$work/home" QT_QPA_PLATFORM=xcb
log="$XDG_DATA_HOME/Brindlemoor/launcher.log"
"$build/Brindlemoor.app/Contents/MacOS/brindlemoor-launcher" --no-update >/dev/null 2>&1 &
launcher=$!
pids+=("$launcher")

window() { xdotool search --onlyvisible --name "$1" | tail -1; }
shoot() { # window file
    eval "$(xdotool getwindowgeometry --shell "$1")"
    "$build/tools/screenshot/brindlemoor-screenshot" "$2" "$X" "$Y" "$WIDTH" "$HEIGHT"
    echo "wrote $2"
}
click() { # window x y
    xdotool mousemove --sync --window "$1" "$2" "$3" click 1
    sleep 0.2
}

wait_for 30 window '^Brindlemoor - Login$'
dialog=$(window '^Brindlemoor - Login$')
wait_for 30 grep -q 'updating widget..' "$log"
click "$dialog" 185 235
xdotool type --delay 30 "Alice"
click "$dialog" 185 303
xdotool type --delay 30 "moor"
click "$dialog" 50 338
xdotool mousemove --sync --window "$dialog" 600 100
sleep 0.5
shoot "$dialog" "$out/login-dialog.png"

click "$dialog" 190 370
wait_for 30 window '^Brindlemoor \| 2\.4\.2$'
main=$(window '^Brindlemoor \| 2\.4\.2$')
wait_for 30 test "$(grep -c 'updating widget..' "$log")" -ge 4
# The fourth server selected, and its population in.
click "$main" 80 370
wait_for 30 grep -q 'gameserver selected: "fizzwick"' "$log"
xdotool mousemove --sync --window "$main" 700 300
sleep 1.5
shoot "$main" "$out/main-window.png"
