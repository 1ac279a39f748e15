#!/usr/bin/env bash
# Sets up the machine, builds, and starts the service with its shipped
# defaults: the shipped model bundle and gestures, language "en", three
# gestures, and a socket in a fresh temporary folder.
set -euo pipefail
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo_root"

tools/setup.sh
tools/build.sh release

if [ ! -x build/vexmira/vexmiraServer ]; then
  echo "The service's program entry is not built yet: there is nothing to run." >&2
  exit 1
fi

socket_dir="$(mktemp -d -t vexmira.XXXXXX)"
chmod 755 "$socket_dir"
socket_path="$socket_dir/vexmira.sock"
echo "Socket: $socket_path"
exec build/vexmira/vexmiraServer models/face_landmarker.task gestures en "$socket_path" 3
