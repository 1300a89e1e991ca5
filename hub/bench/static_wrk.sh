#!/usr/bin/env bash
# Throughput of a static file: the hub against nginx with its default static settings (with one
# worker, and with a worker per core), same file, same machine, same wrk run parameters. The three
# servers run side by side and are measured in turn, ROUNDS times (default 5), so load on the
# machine falls on all of them; the medians are printed. Besides requests per second it prints
# requests per CPU-second of each server, read from /proc. Every answer is checked by a wrk script:
# a status of 400 or more, or a body whose size is not the file's, fails the run, so a refused or
# cut answer is never counted as served. Not a test: run by hand, or as scripts/bench static_wrk.sh.
#   hub/bench/static_wrk.sh [path/to/vindo-hub]     (default: the build-rel that scripts/bench makes)
# Environment: ROUNDS (5), DURATION (default 5s), THREADS (2), CONNECTIONS (32), FILE_KB (16).
set -euo pipefail

HUB=${1:-$(dirname "$0")/../../build-rel/hub/vindo-hub}
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-5s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-32}
FILE_KB=${FILE_KB:-16}

# The peers come from scripts/setup --bench (which scripts/bench runs); nothing is installed here.
command -v wrk >/dev/null || { echo "static_wrk.sh: wrk is not installed; run scripts/setup --bench" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] \
  || { echo "static_wrk.sh: nginx is not installed; run scripts/setup --bench" >&2; exit 1; }
[ -x "$HUB" ] || { echo "static_wrk.sh: no $HUB; build it with scripts/bench" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
# mktemp makes the folder 0700; nginx's workers may run as another user and must read the files.
chmod 755 "$work"
hub_pid=""; nginx_pids=()
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null || true
  for pid in "${nginx_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/web" "$work/home"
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

# Counts, in every wrk thread, the answers with a status of 400 or more and those whose body is
# not the file's size; the totals are printed at the end as "checked BAD CUT".
cat > "$work/check.lua" <<'LUA'
local threads = {}
local expected = tonumber(os.getenv("EXPECT_BYTES"))
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0; cut = 0 end
function response(status, headers, body)
  if status >= 400 then bad = bad + 1 end
  if #body ~= expected then cut = cut + 1 end
end
function done(summary, latency, requests)
  local b, c = 0, 0
  for _, t in ipairs(threads) do b = b + t:get("bad"); c = c + t:get("cut") end
  io.write(string.format("checked %d %d\n", b, c))
end
LUA
export EXPECT_BYTES
EXPECT_BYTES=$(stat -c %s "$work/web/app.js")

# Prints "requests/s requests-per-CPU-second"; fails on an answer the check refuses or a socket error.
measure() {
  local url=$1; shift
  local headers=() pids out before after
  if [ "$1" = "-H" ]; then headers=(-H "$2"); shift 2; fi
  pids=("$@")
  before=$(cpu_seconds "${pids[@]}")
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" -s "$work/check.lua" "${headers[@]}" "$url")
  after=$(cpu_seconds "${pids[@]}")
  local bad cut
  read -r bad cut < <(awk '/^checked/ {print $2, $3}' <<<"$out")
  if [ -z "$bad" ] || [ "$bad" != 0 ] || [ "$cut" != 0 ] || grep -q "Socket errors" <<<"$out"; then
    echo "answers refused by the check from $url (status >= 400: ${bad:-?}, wrong size: ${cut:-?}):" >&2
    echo "$out" >&2; exit 1
  fi
  local rps total
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  python3 -c "print('%s %.0f' % ('$rps', $total / max($after - $before, 1e-9)))"
}

# A first request that must be 200 with the whole file, so a misconfigured server stops the run at once.
check_ok() {
  local answer
  answer=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$@")
  [ "$answer" = "200 $EXPECT_BYTES" ] || { echo "expected 200 and $EXPECT_BYTES bytes from $*, got $answer" >&2; exit 1; }
}

host_port=${base#http://}
check_ok -H "Host: $host_port" "$base/app.js"

# Starts nginx with `workers` workers; prints its port and master pid.
start_nginx() {
  local workers=$1 port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local dir="$work/nginx-$workers"
  mkdir -p "$dir/logs"
  cat > "$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
daemon off;
events { }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  fastcgi_temp_path $dir;
  uwsgi_temp_path $dir;
  scgi_temp_path $dir;
  server { listen 127.0.0.1:$port; root $work/web; }
}
CONF
  "$NGINX" -c "$dir/nginx.conf" -p "$dir" >/dev/null 2>&1 &
  echo "$port $!"
}
read -r one_port one_pid < <(start_nginx 1)
nginx_pids+=("$one_pid")
read -r all_port all_pid < <(start_nginx auto)
nginx_pids+=("$all_pid")
sleep 0.5
check_ok "http://127.0.0.1:$one_port/app.js"
check_ok "http://127.0.0.1:$all_port/app.js"
one_pids=("$one_pid" $(pgrep -P "$one_pid"))
all_pids=("$all_pid" $(pgrep -P "$all_pid"))

: > "$work/hub.results"; : > "$work/one.results"; : > "$work/all.results"
for round in $(seq 1 "$ROUNDS"); do
  measure "$base/app.js" -H "Host: $host_port" "$hub_pid" >> "$work/hub.results"
  measure "http://127.0.0.1:$one_port/app.js" "${one_pids[@]}" >> "$work/one.results"
  measure "http://127.0.0.1:$all_port/app.js" "${all_pids[@]}" >> "$work/all.results"
  echo "round $round: hub $(tail -1 "$work/hub.results") | nginx 1 worker $(tail -1 "$work/one.results") | nginx per core $(tail -1 "$work/all.results")"
done

# The median of column `col` of a results file.
median() {
  sort -g -k"$2","$2" "$1" | awk -v col="$2" '{ v[NR] = $col } END { print v[int((NR + 1) / 2)] }'
}
hub_rps=$(median "$work/hub.results" 1); hub_cpu=$(median "$work/hub.results" 2)
one_rps=$(median "$work/one.results" 1); one_cpu=$(median "$work/one.results" 2)
all_rps=$(median "$work/all.results" 1); all_cpu=$(median "$work/all.results" 2)

echo "file: ${FILE_KB} KiB, $THREADS threads, $CONNECTIONS connections, $DURATION per measure, medians of $ROUNDS rounds; $(uptime | sed 's/.*load/load/')"
printf '%-22s %12s %16s\n' "server" "requests/s" "requests/CPU-s"
printf '%-22s %12s %16s\n' "vindo-hub" "$hub_rps" "$hub_cpu"
printf '%-22s %12s %16s\n' "nginx, 1 worker" "$one_rps" "$one_cpu"
printf '%-22s %12s %16s\n' "nginx, worker per core" "$all_rps" "$all_cpu"
python3 -c "print('ratio hub/nginx 1 worker: %.2f (per CPU-second %.2f)' % ($hub_rps / $one_rps, $hub_cpu / $one_cpu))"
python3 -c "print('ratio hub/nginx per core: %.2f (per CPU-second %.2f)' % ($hub_rps / $all_rps, $hub_cpu / $all_cpu))"
