#!/usr/bin/env bash
# Throughput of a static file: the hub against nginx with its default static settings, same file,
# same machine, same wrk run parameters. Not a test: run by hand.
#   hub/bench/static_wrk.sh [path/to/vindo-hub]
# Environment: DURATION (default 10s), THREADS (2), CONNECTIONS (32), FILE_KB (16).
set -euo pipefail

HUB=${1:-$(dirname "$0")/../../build/hub/vindo-hub}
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
hub_pid=""; nginx_pid=""
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/web" "$work/home" "$work/nginx/logs"
head -c $((FILE_KB * 1024)) /dev/urandom | base64 > "$work/web/app.js"
echo "<p>bench</p>" > "$work/web/index.html"

# The hub prints its listening line as JSON on standard output.
mkfifo "$work/hub.out"
"$HUB" --home "$work/home" --port 0 --web "$work/web" --detached > "$work/hub.out" 2> "$work/hub.err" &
hub_pid=$!
read -r line < "$work/hub.out"
base=$(printf '%s' "$line" | sed -n 's/.*"listening":"\([^"]*\)".*/\1/p')
[ -n "$base" ] || { echo "hub did not report its address: $line" >&2; exit 1; }
cat "$work/hub.out" > /dev/null &

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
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
"$NGINX" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
sleep 0.5

rps() { wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$@" | awk '/Requests\/sec/ {print $2}'; }
host_port=${base#http://}
hub_rps=$(rps -H "Host: $host_port" "$base/app.js")
nginx_rps=$(rps "http://127.0.0.1:$nginx_port/app.js")

echo "file: ${FILE_KB} KiB, $THREADS threads, $CONNECTIONS connections, $DURATION"
echo "vindo-hub requests/s: $hub_rps"
echo "nginx     requests/s: $nginx_rps"
python3 -c "print('ratio hub/nginx: %.2f' % ($hub_rps / $nginx_rps))"
