#!/usr/bin/env bash
# Sets up, builds what the service needs and runs it in the foreground:
# `qmesh serve --headless`, with this script's arguments added.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QMESH_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
# The service and the programs it starts beside itself; no test program.
bash "$root/scripts/build.sh" --target qmesh_service
port=9876
for ((i = 1; i <= $#; i++)); do
  case ${!i} in
    --port=*) port=${!i#--port=} ;;
    --port) j=$((i + 1)); port=${!j:-$port} ;;
  esac
done
echo "run: the service listens on https://127.0.0.1:$port (or the next free port up to 4 above)," \
  "GET /health answers when it is up; stop it with Ctrl-C or kill $$ (SIGTERM)" >&2
exec "$build/bin/qmesh" serve --headless "$@"
