// A scripted ACP agent for the hub's tests: answers "initialize" the way its mode says.
//   ok            protocol version 1, agentInfo naming $AGENT_TOKEN, image support
//   version-float "protocolVersion": 1.0 written as such
//   line <n>      the answer padded so that its line is <n> bytes with the line feed
//   exit          exits at once
//   child <file>  starts a sleeping child in its own process group, writes its pid to <file>
//   ask           before answering, sends a permission request and a notification; the answer
//                 carries the line the hub sent back
//   silent        never answers
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [mode, arg] = process.argv.slice(2);
if (mode === "exit") process.exit(0);

const write = (text) => process.stdout.write(text + "\n");
const answer = (id, result) => write(JSON.stringify({ jsonrpc: "2.0", id, result }));

if (mode === "child") {
  const c = spawn("sleep", ["1000"], { stdio: "ignore" });
  writeFileSync(arg, String(c.pid));
}

let waitingRefusal = null;
const rl = createInterface({ input: process.stdin });
rl.on("line", (line) => {
  const msg = JSON.parse(line);
  if (waitingRefusal && msg.id === "p1") {
    answer(waitingRefusal, { protocolVersion: 1, refusal: msg });
    waitingRefusal = null;
    return;
  }
  if (msg.method !== "initialize") return;
  const id = msg.id;
  switch (mode) {
    case "ok":
      answer(id, {
        protocolVersion: 1,
        agentInfo: { name: "Agent " + (process.env.AGENT_TOKEN || ""), version: "1.2" },
        agentCapabilities: { loadSession: true, promptCapabilities: { image: true, audio: true } },
        params: msg.params,
      });
      break;
    case "version-float":
      write(`{"jsonrpc":"2.0","id":${id},"result":{"protocolVersion":1.0}}`);
      break;
    case "line": {
      const head = `{"jsonrpc":"2.0","id":${id},"result":{"protocolVersion":1,"pad":"`;
      const tail = `"}}`;
      const pad = Number(arg) - 1 - head.length - tail.length;
      process.stdout.write(head + "x".repeat(pad) + tail + "\n");
      break;
    }
    case "child":
      answer(id, { protocolVersion: 1 });
      break;
    case "ask":
      waitingRefusal = id;
      write(JSON.stringify({ jsonrpc: "2.0", method: "session/update", params: {} }));
      write(JSON.stringify({ jsonrpc: "2.0", id: "p1", method: "session/request_permission", params: {} }));
      break;
    case "silent":
    default:
      break;
  }
});
