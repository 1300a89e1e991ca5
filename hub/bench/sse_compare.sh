#!/usr/bin/env bash
# Decodes the same 100 MiB event stream with the hub's decoder and with the eventsource-parser
# npm package, in one run, and prints both throughputs (MB/s of wall-clock time on both sides, and
# ns per event) and their ratio, for SSE_ROUNDS rounds (default 5) alternating the two, and the
# median ratio. Neither side parses the JSON of the events. The npm package is the version pinned
# in hub/tests/peers (installed there by scripts/setup); nothing is installed at run time.
#
# Usage: hub/bench/sse_compare.sh [path/to/bench_sse_decode]
# scripts/bench sse_compare.sh builds the optimised binary (build-rel) and runs this.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
bench="${1:-}"
if [[ -z "$bench" ]]; then
  for candidate in "$root/build-rel/hub/bench/bench_sse_decode" "$root/build-bench/hub/bench/bench_sse_decode" "$root/build/hub/bench/bench_sse_decode" \
                   "$root/build-test/hub/bench/bench_sse_decode"; do
    if [[ -x "$candidate" ]]; then bench="$candidate"; break; fi
  done
fi
if [[ -z "$bench" || ! -x "$bench" ]]; then
  echo "sse_compare: no bench_sse_decode binary found; build it first (see the comment at the top)" >&2
  exit 2
fi
command -v node >/dev/null || { echo "sse_compare: node is needed" >&2; exit 2; }
peers="$root/hub/tests/peers"
if [[ ! -f "$peers/node_modules/eventsource-parser/package.json" ]]; then
  echo "sse_compare: eventsource-parser is not installed in hub/tests/peers; run scripts/setup" >&2
  exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$bench" --write-stream="$work/stream.txt"
parser_version="$(node -p "require('$peers/node_modules/eventsource-parser/package.json').version")"

# Both sides: the same bytes in 16 KiB chunks, validated as UTF-8, every event handed to a
# callback that reads its name and data; one warm-up pass, then passes repeated for at least two
# seconds of wall-clock time and the mean taken. Rounds alternate the two so load on the machine
# falls on both.
cat > "$work/decode.mjs" <<'JS'
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const { createParser } = createRequire(process.argv[3])("eventsource-parser");
const bytes = readFileSync(process.argv[2]);
const chunk = 16 * 1024;
let sum = 0;
function once() {
  let events = 0;
  const parser = createParser({
    onEvent(e) {
      events++;
      const data = e.data;
      sum += (e.event ?? "message").length + data.length + (data.length ? data.charCodeAt(0) : 0);
    },
  });
  // A streaming TextDecoder, as a fetch body reader would use, turns the chunks into text.
  const decoder = new TextDecoder("utf-8", { fatal: true });
  for (let off = 0; off < bytes.length; off += chunk) {
    parser.feed(decoder.decode(bytes.subarray(off, off + chunk), { stream: true }));
  }
  parser.feed(decoder.decode());
  return events;
}
let events = once(); // warm-up
let runs = 0;
const start = process.hrtime.bigint();
let seconds = 0;
do {
  events = once();
  runs++;
  seconds = Number(process.hrtime.bigint() - start) / 1e9;
} while (seconds < 2);
if (sum === 0.5) console.error(sum);
process.stdout.write(JSON.stringify({ mbs: (bytes.length / 1e6) * runs / seconds, events }));
JS

bytes="$(stat -c %s "$work/stream.txt")"
rounds="${SSE_ROUNDS:-5}"
echo "eventsource-parser $parser_version; $rounds rounds; $(uptime | sed 's/.*load/load/')"
ratios=()
for round in $(seq 1 "$rounds"); do
  ours="$("$bench" --benchmark_filter='^BM_SseDecode/' --benchmark_format=json 2>/dev/null \
    | node -e '
    let s = ""; process.stdin.on("data", d => s += d).on("end", () => {
      const b = JSON.parse(s).benchmarks[0];
      process.stdout.write(JSON.stringify({ mbs: b["MB/s"], events: b.events }));
    });')"
  theirs="$(node "$work/decode.mjs" "$work/stream.txt" "$peers/package.json")"
  line="$(node -e '
    const [ours, theirs] = process.argv.slice(1, 3).map(JSON.parse);
    const bytes = Number(process.argv[3]);
    const ns = r => (bytes / (r.mbs * 1e6)) * 1e9 / r.events;
    if (ours.events !== theirs.events) console.error(`event counts differ: ${ours.events} vs ${theirs.events}`);
    console.log(`round ${process.argv[4]}: vindo ${ours.mbs.toFixed(0)} MB/s ${ns(ours).toFixed(1)} ns/event | ` +
      `eventsource-parser ${theirs.mbs.toFixed(0)} MB/s ${ns(theirs).toFixed(1)} ns/event | ratio ${(ours.mbs / theirs.mbs).toFixed(2)}`);
    console.log((ours.mbs / theirs.mbs).toFixed(3));
  ' "$ours" "$theirs" "$bytes" "$round")"
  echo "${line%$'\n'*}"
  ratios+=("${line##*$'\n'}")
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END { printf "median ratio (vindo / eventsource-parser): %.2f\n", r[int((NR + 1) / 2)] }'
