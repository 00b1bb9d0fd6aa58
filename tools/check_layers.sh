#!/usr/bin/env bash
# Fails when a file includes a layer above its own. Layers, bottom up:
#   base/      includes nothing of ours but base/
#   platform/  base/ and platform/
#   core/      base/, the port headers of platform/ and core/
#   host/      everything below it; never a chosen implementation (platform/sim, platform/linux)
#   app/       everything
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
check() { # folder, pattern of forbidden include paths, reason
  local folder=$1 pattern=$2 reason=$3 hits
  hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<](${pattern})" "$folder" \
           --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' || true)
  if [[ -n "$hits" ]]; then
    echo "layers: $reason:" >&2
    echo "$hits" >&2
    status=1
  fi
}

check base     'core/|host/|platform/|app/' 'base/ includes a layer above it'
check platform 'core/|host/|app/'           'platform/ includes a layer above it'
check core     'host/|app/|platform/(sim|linux)/' 'core/ includes a layer above it or a chosen platform implementation'
check host     'app/|platform/(sim|linux)/' 'host/ includes app/ or a chosen platform implementation'

((status == 0)) && echo "layers: every include stays within its layer"
exit "$status"
