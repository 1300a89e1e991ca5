#!/usr/bin/env bash
# Throughput of a static file: the hub against nginx with its default static settings (once with
# one worker, once with a worker per core), same file, same machine, same wrk run parameters.
# Besides requests per second it prints requests per CPU-second of each server, read from /proc.
# Any answer that is not 2xx fails the run, so a refused request is never counted as served.
# Not a test: run by hand.
#   hub/bench/static_wrk.sh [path/to/vindo-hub]
# Environment: DURATION (default 10s), THREADS (2), CONNECTIONS (32), FILE_KB (16).
set -euo pipefail

HUB=${1:-$(dirname "$0")/../../build-rel/hub/vindo-hub}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-32}
FILE_KB=${FILE_KB:-16}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
# mktemp makes the folder 0700; nginx's workers may run as another user and must read the files.
chmod 755 "$work"
hub_pid=""; nginx_pid=""
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/web" "$work/home" "$work/nginx/logs"
chmod 755 "$work/web"
head -c $((FILE_KB * 1024)) /dev/urandom | base64 > "$work/web/app.js"
echo "<p>bench</p>" > "$work/web/index.html"
# The hub keeps a file in memory only once it has been left unchanged for a moment.
sleep 2

# The hub prints its listening line as JSON on standard output.
mkfifo "$work/hub.out"
VINDO_HUB_INHERIT_ENV=1 "$HUB" --home "$work/home" --port 0 --web "$work/web" --detached > "$work/hub.out" 2> "$work/hub.err" &
hub_pid=$!
read -r line < "$work/hub.out"
base=$(printf '%s' "$line" | sed -n 's/.*"listening":"\([^"]*\)".*/\1/p')
[ -n "$base" ] || { echo "hub did not report its address: $line" >&2; exit 1; }
cat "$work/hub.out" > /dev/null &

# CPU seconds (user + system) of a process and its threads, or of several processes summed.
cpu_seconds() {
  local ticks=0 pid
  for pid in "$@"; do
    ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  python3 -c "import os; print($ticks / os.sysconf('SC_CLK_TCK'))"
}

# Prints "requests/s requests-per-CPU-second"; fails on a non-2xx answer or a socket error.
measure() {
  local url=$1; shift
  local pids=("$@") out before after
  before=$(cpu_seconds "${pids[@]}")
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "${WRK_HEADERS[@]}" "$url")
  after=$(cpu_seconds "${pids[@]}")
  if grep -q "Non-2xx or 3xx responses" <<<"$out"; then
    echo "non-2xx answers from $url:" >&2; echo "$out" >&2; exit 1
  fi
  local rps total
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  python3 -c "print('%s %.0f' % ('$rps', $total / max($after - $before, 1e-9)))"
}

# A first request that must be 200, so a misconfigured server stops the run at once.
check_ok() {
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' "$@")
  [ "$code" = 200 ] || { echo "expected 200 from $*, got $code" >&2; exit 1; }
}

host_port=${base#http://}
WRK_HEADERS=(-H "Host: $host_port")
check_ok -H "Host: $host_port" "$base/app.js"
measure "$base/app.js" "$hub_pid" > "$work/hub.result"
read -r hub_rps hub_cpu < "$work/hub.result"

run_nginx() {
  local workers=$1
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
daemon off;
events { }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nginx_port; root $work/web; }
}
CONF
  "$NGINX" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null &
  nginx_pid=$!
  sleep 0.5
  local url="http://127.0.0.1:$nginx_port/app.js"
  check_ok "$url"
  local pids=("$nginx_pid" $(pgrep -P "$nginx_pid"))
  WRK_HEADERS=()
  measure "$url" "${pids[@]}"
  kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}
run_nginx 1 > "$work/one.result"
run_nginx auto > "$work/all.result"
read -r one_rps one_cpu < "$work/one.result"
read -r all_rps all_cpu < "$work/all.result"

echo "file: ${FILE_KB} KiB, $THREADS threads, $CONNECTIONS connections, $DURATION"
printf '%-22s %12s %16s\n' "server" "requests/s" "requests/CPU-s"
printf '%-22s %12s %16s\n' "vindo-hub" "$hub_rps" "$hub_cpu"
printf '%-22s %12s %16s\n' "nginx, 1 worker" "$one_rps" "$one_cpu"
printf '%-22s %12s %16s\n' "nginx, worker per core" "$all_rps" "$all_cpu"
python3 -c "print('ratio hub/nginx 1 worker: %.2f (per CPU-second %.2f)' % ($hub_rps / $one_rps, $hub_cpu / $one_cpu))"
python3 -c "print('ratio hub/nginx per core: %.2f (per CPU-second %.2f)' % ($hub_rps / $all_rps, $hub_cpu / $all_cpu))"
