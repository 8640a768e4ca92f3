#!/usr/bin/env bash
# Starts the local development service with demo content and the launcher pointed at it. The launcher keeps
# its files in a demo home under the build folder, never in the user's own data folder.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
demo="$build/demo"
mkdir -p "$demo/home"
rm -f "$demo/service.env"

"$build/tools/devservice/brindlemoor-devservice" --folder "$demo" &
service=$!
trap 'kill $service 2>/dev/null; wait $service 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    [ -s "$demo/service.env" ] && break
    sleep 0.1
done
[ -s "$demo/service.env" ] || { echo "the development service did not start" >&2; exit 1; }
# shellcheck disable=SC1091
source "$demo/service.env"

export XDG_DATA_HOME="$demo/home/data" XDG_CACHE_HOME="$demo/home/cache"
echo "Demo accounts: any user name, password \"moor\". Launcher files: $XDG_DATA_HOME/Brindlemoor/"
echo "Log: $XDG_DATA_HOME/Brindlemoor/launcher.log"
launcher=("$build/brindlemoor-launcher")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display: running under xvfb-run (nothing visible; see the log)."
    launcher=(xvfb-run -a "${launcher[@]}")
fi
"${launcher[@]}" "${@:2}"
