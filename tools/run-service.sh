#!/usr/bin/env bash
# Sets up the machine, builds the service program, and starts the service with
# its shipped defaults: the shipped model bundle and gestures, language "en",
# three gestures, and a socket in a fresh temporary folder. Once the service
# listens it prints the client command to try next; the folder is removed when
# the service stops (Ctrl-C, or a TERM signal to this script).
set -euo pipefail
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo_root"

readonly usage="usage: tools/run-service.sh (no arguments): set up, build and run the service with its shipped defaults until Ctrl-C"
if [ "$#" -gt 0 ]; then
  case "$1" in
    -h|--help) echo "$usage"; exit 0 ;;
    *) echo "run-service.sh: takes no arguments, got: $*" >&2; echo "$usage" >&2; exit 2 ;;
  esac
fi

readonly started_prefix="UnixSocketServer started at path: "
readonly sample_face=/usr/lib/python3/dist-packages/skimage/data/astronaut.png

# The set-up builds the model bundle; only the program is built here (the
# test command builds the tests, benchmarks and fuzz drivers), in the release
# tree that tools/build.sh release uses.
tools/setup.sh
cmake -S "$repo_root" -B "$repo_root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$repo_root/build" -j "${VEXMIRA_JOBS:-$(nproc)}" --target vexmiraServer

socket_dir="$(mktemp -d -t vexmira.XXXXXX)"
chmod 755 "$socket_dir"
socket_path="$socket_dir/vexmira.sock"
service_output="$socket_dir/output"
server_pid=""
echoer_pid=""
stop_requested=0

remove_socket_dir() { rm -rf "$socket_dir"; }
trap remove_socket_dir EXIT

# Background jobs of a script ignore Ctrl-C, so the script passes it on.
stop_service() {
  stop_requested=1
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; fi
}
trap stop_service INT TERM HUP

print_next_step() {
  local socket_word
  printf -v socket_word '%q' "$socket_path"
  cat <<EOF

The service is listening. In a second terminal, from $repo_root:
  tools/vexmira_client.py $socket_word --camera 0 --show
or, without a camera, with a still face (it cannot do the gestures, so it ends "not alive"):
  tools/vexmira_client.py $socket_word --images $sample_face --repeat 600 --save-dir answers
One challenge runs until the service stops: restart it (Ctrl-C here, then tools/run-service.sh) to try again.

EOF
}

# Passes the service's output through and prints the next step after its
# start-up line.
echo_service_output() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line"
    if [[ "$line" == "$started_prefix"* ]]; then print_next_step; fi
  done
}

echo "Socket: $socket_path"
mkfifo -m 600 "$service_output"
echo_service_output <"$service_output" &
echoer_pid=$!
build/vexmira/vexmiraServer models/face_landmarker.task gestures en "$socket_path" 3 >"$service_output" &
server_pid=$!
# A signal that came before the service's process id was known.
if [ "$stop_requested" -eq 1 ]; then stop_service; fi

# A trapped signal ends the first wait early; the second collects the exit.
status=0
wait "$server_pid" || status=$?
if kill -0 "$server_pid" 2>/dev/null; then
  status=0
  wait "$server_pid" || status=$?
fi
wait "$echoer_pid" || true
# Stopped as asked is a normal end; otherwise the service's own status.
if [ "$stop_requested" -eq 1 ]; then exit 0; fi
exit "$status"
