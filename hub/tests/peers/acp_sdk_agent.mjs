// An ACP agent for the hub's tests, built on the ACP SDK. What it does with a prompt depends on
// the prompt's first text:
//   secret       streams "key=" + $AGENT_TOKEN, cut in two chunks, and a tool call that shows it
//   pieces <n> [<size>]  streams an answer in <n> chunks (pieceText(i) for i = 0 .. n-1), each
//                padded with "x" to <size> characters when a size is given
//   permission   a tool call that asks for permission, then says which option was chosen
//   many <n>     asks <n> permissions at once and waits for all of them
//   slow         works until it is cancelled, then answers "cancelled"
//   stubborn     never answers, not even to a cancel
//   echo         repeats the prompt's content blocks as JSON
//   number       a tool call whose raw input and output carry $AGENT_PIN as a JSON number
//   zeros <n> <size>  streams <n> bytes of "0" in chunks of <size>, then " end"
//   chunks <json> streams the JSON array's elements in order: a text as a message chunk, an
//                object {"tool": id} as a tool call with that id
//   anything     "Hello from the agent"
// Environment: ACP_IMAGES=1 accepts images, ACP_LOAD=1 offers "loadSession", ACP_LOG names a
// file that gets one JSON line per message received ({"method", "params"}).
import { appendFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const log = (method, params) => {
  if (process.env.ACP_LOG) appendFileSync(process.env.ACP_LOG, JSON.stringify({ method, params }) + "\n");
};
const sessions = new Map();
const newId = () => Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");

const say = (cx, sessionId, text) =>
  cx.notify(acp.methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });

// A short line with characters that JSON escapes and one of two bytes.
const pieceText = (i) => `${String(i).padStart(5, "0")} "q" \\ é\tnext\n`;

const ask = (cx, sessionId, toolCallId) =>
  cx.request(acp.methods.client.session.requestPermission, {
    sessionId,
    toolCall: { toolCallId, title: "Edit config " + toolCallId, kind: "edit", status: "pending" },
    options: [
      { kind: "allow_once", name: "Allow", optionId: "allow" },
      { kind: "reject_once", name: "Skip", optionId: "reject" },
    ],
  });

async function prompt(params, cx) {
  log("session/prompt", params);
  const sessionId = params.sessionId;
  const session = sessions.get(sessionId) ?? { cancelled: null };
  sessions.set(sessionId, session);
  const text = params.prompt.find((b) => b.type === "text")?.text ?? "";
  const [word, arg] = text.trim().split(/\s+/);
  if (word === "secret") {
    const token = process.env.AGENT_TOKEN ?? "";
    const half = Math.floor(token.length / 2);
    await say(cx, sessionId, "key=" + token.slice(0, half));
    await say(cx, sessionId, token.slice(half) + " done");
    await cx.notify(acp.methods.client.session.update, {
      sessionId,
      update: { sessionUpdate: "tool_call", toolCallId: "t1", title: "Read " + token, kind: "read", status: "completed",
        rawInput: { token } },
    });
  } else if (word === "pieces") {
    const size = Number(text.trim().split(/\s+/)[2] ?? 0);
    for (let i = 0; i < Number(arg); i++) await say(cx, sessionId, pieceText(i).padEnd(size, "x"));
  } else if (word === "permission") {
    await cx.notify(acp.methods.client.session.update, {
      sessionId,
      update: { sessionUpdate: "tool_call", toolCallId: "t1", title: "Edit config t1", kind: "edit", status: "pending" },
    });
    const answer = await ask(cx, sessionId, "t1");
    const chosen = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
    await say(cx, sessionId, "chosen: " + chosen);
    if (chosen === "cancelled") return { stopReason: "cancelled" };
  } else if (word === "many") {
    const all = [];
    for (let i = 0; i < Number(arg); i++) all.push(ask(cx, sessionId, "m" + i));
    await Promise.allSettled(all);
  } else if (word === "slow" || word === "stubborn") {
    await say(cx, sessionId, "working");
    if (word === "stubborn") await new Promise(() => {});
    await new Promise((resolve) => (session.cancelled = resolve));
    return { stopReason: "cancelled" };
  } else if (word === "chunks") {
    for (const step of JSON.parse(text.trim().slice("chunks".length))) {
      if (typeof step === "string") await say(cx, sessionId, step);
      else
        await cx.notify(acp.methods.client.session.update, {
          sessionId,
          update: { sessionUpdate: "tool_call", toolCallId: step.tool, title: "Step", kind: "read", status: "completed" },
        });
    }
  } else if (word === "number") {
    const pin = Number(process.env.AGENT_PIN);
    await cx.notify(acp.methods.client.session.update, {
      sessionId,
      update: { sessionUpdate: "tool_call", toolCallId: "n1", title: "Unlock", kind: "execute", status: "completed",
        rawInput: { pin, retries: 3 }, rawOutput: { accepted: true, pin } },
    });
    await say(cx, sessionId, "unlocked");
  } else if (word === "zeros") {
    const size = Number(text.trim().split(/\s+/)[2] ?? 1024);
    for (let left = Number(arg); left > 0; left -= size) await say(cx, sessionId, "0".repeat(Math.min(size, left)));
    await say(cx, sessionId, " end");
  } else if (word === "echo") {
    await say(cx, sessionId, JSON.stringify(params.prompt));
  } else {
    await say(cx, sessionId, "Hello from the agent");
  }
  return { stopReason: "end_turn" };
}

const input = Writable.toWeb(process.stdout);
const output = Readable.toWeb(process.stdin);
acp
  .agent({ name: "vindo-test-agent" })
  .onRequest("initialize", (ctx) => {
    log("initialize", ctx.params);
    return {
      protocolVersion: acp.PROTOCOL_VERSION,
      agentCapabilities: {
        loadSession: process.env.ACP_LOAD === "1",
        promptCapabilities: { image: process.env.ACP_IMAGES === "1" },
      },
    };
  })
  .onRequest("session/new", (ctx) => {
    log("session/new", ctx.params);
    const sessionId = newId();
    sessions.set(sessionId, { cancelled: null });
    return { sessionId };
  })
  .onRequest("session/load", (ctx) => {
    log("session/load", ctx.params);
    sessions.set(ctx.params.sessionId, { cancelled: null });
    return {};
  })
  .onRequest("authenticate", (ctx) => {
    log("authenticate", ctx.params);
    return {};
  })
  .onRequest("session/prompt", (ctx) => prompt(ctx.params, ctx.client))
  .onNotification("session/cancel", (ctx) => {
    log("session/cancel", ctx.params);
    sessions.get(ctx.params.sessionId)?.cancelled?.();
  })
  .connect(acp.ndJsonStream(input, output));
