#!/usr/bin/env bash
# Start-up to the listening line: the hub on a fresh home and on a home it opened before, with the
# login-shell capture (as a desktop start runs it) and without (VINDO_HUB_INHERIT_ENV=1). Beside it,
# from the same run:
#   nginx            nginx started on the same machine until its port is open;
#   same_libraries   a trivial program linked against exactly the shared libraries vindo-hub
#                    names (its NEEDED entries), so the cost of loading them is visible;
#   hub_help         the hub's own executable answering --help: loading, relocation and static
#                    initialisers, no home, no database;
#   bin_true         /bin/true, the cost of one fork and exec on this machine.
# Prints the median and the range of ROUNDS starts of each, as wall time and as CPU time (for the
# hub and nginx, the main thread's until the line or the pid file; for the others, the whole run),
# and how many shared objects each loads. On a loaded machine the CPU figures are the steadier.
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

# Sets the named variable to bash's own clock in microseconds: reading it starts no process, so an
# interval holds only what it measures.
stamp() { local -n into=$1; local t=${EPOCHREALTIME/[.,]/}; into=$((10#$t)); }
# Microseconds a running process's main thread has run so far (exec included).
cpu_us() { local ns _; read -r ns _ < "/proc/$1/schedstat"; echo $((ns / 1000)); }

# One start: microseconds from exec to the listening line; the hub is stopped in order after.
hub_start() {
  local home=$1 inherit=$2 t0 t1 line
  stamp t0
  if [ "$inherit" = 1 ]; then
    coproc HUB { VINDO_HUB_INHERIT_ENV=1 exec "$HUB" --home "$home" --port 0 2>/dev/null; }
  else
    coproc HUB { exec env -u VINDO_HUB_INHERIT_ENV "$HUB" --home "$home" --port 0 2>/dev/null; }
  fi
  local pid=$HUB_PID
  while IFS= read -r line <&"${HUB[0]}"; do
    if [[ $line == *'"listening"'* ]]; then break; fi
  done
  stamp t1
  local cpu
  cpu=$(cpu_us "$pid")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$((t1 - t0)) $cpu"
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
  stamp t0
  "$NGINX" -p "$dir" -c "$dir/nginx.conf" 2>/dev/null &
  local pid=$!
  # nginx writes its pid file once its listening socket is open; polling it costs no fork.
  until [ -s "$dir/nginx.pid" ]; do :; done
  stamp t1
  local cpu
  cpu=$(cpu_us "$pid")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$dir/nginx.pid"
  echo "$((t1 - t0)) $cpu"
}

# Microseconds to run a command to its end, and the CPU it used (user and system).
run_once() {
  local t0 t1 cpu TIMEFORMAT='%3U %3S'
  stamp t0
  cpu=$( { time "$@" >/dev/null 2>&1 || true; } 2>&1 )
  stamp t1
  echo "$((t1 - t0)) $(awk '{ printf "%d", ($1 + $2) * 1000000 }' <<<"$cpu")"
}

# The peer that loads what the hub loads and does nothing: linked against the same files the hub's
# NEEDED entries resolve to, kept even when unused.
same_libraries=$work/same-libraries
needed=()
while read -r path; do needed+=("$path"); done < <(
  ldd "$HUB" | awk '/=> \// { print $1, $3 }' | while read -r soname path; do
    if readelf -d "$HUB" | grep -q "NEEDED.*\[$soname\]"; then echo "$path"; fi
  done)
echo 'int main(void) { return 0; }' > "$work/same-libraries.c"
${CC:-cc} -O1 -o "$same_libraries" "$work/same-libraries.c" -Wl,--no-as-needed "${needed[@]}"

objects() { LD_TRACE_LOADED_OBJECTS=1 "$1" 2>/dev/null | grep -c '=>\|ld-linux' || true; }

declare -A wall cpu
record() {
  local key=$1 w c
  read -r w c <<<"$2"
  wall[$key]+="$w "
  cpu[$key]+="$c "
}
for ((i = 0; i < ROUNDS; i++)); do
  home=$work/home-$i
  record fresh_no_capture "$(hub_start "$home" 1)"
  record again_no_capture "$(hub_start "$home" 1)"
  record again_with_capture "$(hub_start "$home" 0)"
  record nginx "$(nginx_start)"
  record same_libraries "$(run_once "$same_libraries")"
  record hub_help "$(run_once "$HUB" --help)"
  record bin_true "$(run_once /bin/true)"
done

summary() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { printf "%7.1f ms (%6.1f – %6.1f)", v[int((NR + 1) / 2)] / 1000, v[1] / 1000, v[NR] / 1000 }'; }

echo "$ROUNDS rounds; vindo-hub loads $(objects "$HUB") shared objects ($((${#needed[@]})) named directly), nginx $(objects "$NGINX")"
printf '%-20s %-30s %s\n' "" "wall, median (range)" "CPU, median (range)"
for key in fresh_no_capture again_no_capture again_with_capture nginx same_libraries hub_help bin_true; do
  printf '%-20s %-30s %s\n' "$key" "$(summary <<<"${wall[$key]}")" "$(summary <<<"${cpu[$key]}")"
done
