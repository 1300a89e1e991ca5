#!/usr/bin/env bash
# Decodes the same 100 MiB event stream with the hub's decoder and with the eventsource-parser
# npm package, in one run, and prints both throughputs and their ratio. Neither side parses the
# JSON of the events. The current release of the npm package is installed into a temporary folder
# that is removed afterwards (its version is printed); nothing is written to the repository.
#
# Usage: hub/bench/sse_compare.sh [path/to/bench_sse_decode]
# Build an optimised binary for meaningful numbers:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVINDO_TESTS=OFF && ninja -C build-bench bench_sse_decode
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
bench="${1:-}"
if [[ -z "$bench" ]]; then
  for candidate in "$root/build-bench/hub/bench/bench_sse_decode" "$root/build/hub/bench/bench_sse_decode" \
                   "$root/build-test/hub/bench/bench_sse_decode"; do
    if [[ -x "$candidate" ]]; then bench="$candidate"; break; fi
  done
fi
if [[ -z "$bench" || ! -x "$bench" ]]; then
  echo "sse_compare: no bench_sse_decode binary found; build it first (see the comment at the top)" >&2
  exit 2
fi
command -v node >/dev/null || { echo "sse_compare: node is needed" >&2; exit 2; }
command -v npm >/dev/null || { echo "sse_compare: npm is needed" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$bench" --write-stream="$work/stream.txt"
(cd "$work" && npm init -y >/dev/null && npm install --silent --no-audit --no-fund eventsource-parser@latest >/dev/null)
parser_version="$(node -p "require('$work/node_modules/eventsource-parser/package.json').version")"

ours="$("$bench" --benchmark_format=json 2>/dev/null | node -e '
  let s = ""; process.stdin.on("data", d => s += d).on("end", () => {
    const b = JSON.parse(s).benchmarks[0];
    process.stdout.write(String(b["MB/s"]));
  });')"

cat > "$work/decode.mjs" <<'JS'
import { readFileSync } from "node:fs";
import { createParser } from "eventsource-parser";

const bytes = readFileSync(process.argv[2]);
const chunk = 16 * 1024;
function once() {
  let events = 0;
  const parser = createParser({ onEvent() { events++; } });
  // A streaming TextDecoder, as a fetch body reader would use, turns the chunks into text.
  const decoder = new TextDecoder("utf-8", { fatal: true });
  for (let off = 0; off < bytes.length; off += chunk) {
    parser.feed(decoder.decode(bytes.subarray(off, off + chunk), { stream: true }));
  }
  parser.feed(decoder.decode());
  return events;
}
once(); // warm-up
const runs = 3;
const start = process.hrtime.bigint();
let events = 0;
for (let i = 0; i < runs; i++) events = once();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(String((bytes.length / 1e6) * runs / seconds));
JS
theirs="$(node "$work/decode.mjs" "$work/stream.txt")"

node -e '
  const [ours, theirs] = process.argv.slice(1, 3).map(Number);
  console.log(`vindo sse decoder:  ${ours.toFixed(1)} MB/s`);
  console.log(`eventsource-parser ${process.argv[3]}: ${theirs.toFixed(1)} MB/s`);
  console.log(`ratio (vindo / eventsource-parser): ${(ours / theirs).toFixed(2)}`);
' "$ours" "$theirs" "$parser_version"
