#!/usr/bin/env bash
# Start-up to the listening line: the hub on a fresh home and on a home it opened before, with the
# login-shell capture (as a desktop start runs it) and without (VINDO_HUB_INHERIT_ENV=1), beside
# nginx started on the same machine until its port is open, and the floor of loading the hub's
# executable at all (--help). Prints the median of ROUNDS starts.
# Not a test: run by hand.
#   hub/bench/startup.sh [path/to/vindo-hub]
# Environment: ROUNDS (default 9).
set -euo pipefail

HUB=${1:-$(dirname "$0")/../../build-rel/hub/vindo-hub}
ROUNDS=${ROUNDS:-9}
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

now_us() { echo $(( $(date +%s%N) / 1000 )); }

# One start: microseconds from exec to the listening line; the hub is stopped in order after.
hub_start() {
  local home=$1 inherit=$2 t0 t1 line
  t0=$(now_us)
  if [ "$inherit" = 1 ]; then
    coproc HUB { VINDO_HUB_INHERIT_ENV=1 exec "$HUB" --home "$home" --port 0 2>/dev/null; }
  else
    coproc HUB { exec env -u VINDO_HUB_INHERIT_ENV "$HUB" --home "$home" --port 0 2>/dev/null; }
  fi
  local pid=$HUB_PID
  while IFS= read -r line <&"${HUB[0]}"; do
    if [[ $line == *'"listening"'* ]]; then break; fi
  done
  t1=$(now_us)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo $((t1 - t0))
}

nginx_start() {
  local dir=$work/nginx port t0 t1
  mkdir -p "$dir/logs"
  port=$(( 20000 + RANDOM % 20000 ))
  cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 64; }
http { access_log off; server { listen 127.0.0.1:$port; root $dir; } }
CONF
  t0=$(now_us)
  "$NGINX" -p "$dir" -c "$dir/nginx.conf" 2>/dev/null &
  local pid=$!
  # nginx writes its pid file once its listening socket is open; polling it costs no fork.
  until [ -s "$dir/nginx.pid" ]; do :; done
  t1=$(now_us)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$dir/nginx.pid"
  echo $((t1 - t0))
}

# The floor: loading the same executable and its libraries, answering --help and leaving.
exec_floor() {
  local t0 t1
  t0=$(now_us)
  "$HUB" --help >/dev/null 2>&1 || true
  t1=$(now_us)
  echo $((t1 - t0))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A results
for ((i = 0; i < ROUNDS; i++)); do
  home=$work/home-$i
  results[fresh_no_capture]+="$(hub_start "$home" 1) "
  results[again_no_capture]+="$(hub_start "$home" 1) "
  results[again_with_capture]+="$(hub_start "$home" 0) "
  results[nginx]+="$(nginx_start) "
  results[exec_floor]+="$(exec_floor) "
done
for key in fresh_no_capture again_no_capture again_with_capture nginx exec_floor; do
  ms=$(tr ' ' '\n' <<<"${results[$key]}" | grep . | median)
  printf '%-22s median %6.1f ms\n' "$key" "$(awk -v u="$ms" 'BEGIN { print u / 1000 }')"
done
