#!/usr/bin/env bash
# Starts the local development service with demo content and the launcher pointed at it, from a copy of the
# built bundle (so a self-update swaps the copy, never the build's own). The launcher keeps its files in a
# demo home under the build folder, never in the user's own data folder.
#   tools/demo/run-demo.sh [build folder] [--offer-update] [launcher options...]
#   --offer-update: the service expects launcher 2.4.3 and serves the build's signed bundle as that version.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
service_args=()
if [ "${1:-}" = "--offer-update" ]; then
    service_args=(--launcher-version 2.4.3 --launcher-bundle "$build/Brindlemoor.app")
    shift
fi
demo="$build/demo"
mkdir -p "$demo/home" "$demo/app"
rm -f "$demo/service.env"
rm -rf "$demo/app/Brindlemoor.app" "$demo/app/Brindlemoor.old.app"
cp -a "$build/Brindlemoor.app" "$demo/app/"

"$build/tools/devservice/brindlemoor-devservice" --folder "$demo" "${service_args[@]}" &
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
echo "Each game start appends how it was started to <server folder>/data/launches.log."
launcher=("$demo/app/Brindlemoor.app/Contents/MacOS/brindlemoor-launcher")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display: running under xvfb-run (nothing visible; see the log)."
    launcher=(xvfb-run -a "${launcher[@]}")
fi
# A self-update ends this process and starts the new bundle on its own; wait until that one has gone too.
"${launcher[@]}" "$@" || true
while pgrep -f "$demo/app/Brindlemoor.app/Contents/MacOS/brindlemoor-launcher" >/dev/null; do sleep 1; done
