#!/usr/bin/env node
// Replays the floods a hostile client (or any sandboxed command, since they share the network)
// can send against a running vindo-hub, and prints for each the hub's peak memory (RSS from /proc)
// and the round trip of another signed-in client's "hello" during and after it. Not a test: run
// by hand against a built hub.
//   node hub/bench/floods.mjs [path/to/vindo-hub]
// Environment: SCALE (default 1) multiplies every flood's size; FLOOD_SECONDS (10) bounds each,
// DRAFT_SECONDS (60) the draft flood. Under a sanitizer build, ASAN_OPTIONS=quarantine_size_mb=0
// keeps freed memory out of the figures.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const hubPath = process.argv[2] ?? join(here, '../../build-rel/hub/vindo-hub');
const scale = Number(process.env.SCALE ?? 1);
const floodSeconds = Number(process.env.FLOOD_SECONDS ?? 10);
const draftSeconds = Number(process.env.DRAFT_SECONDS ?? 60);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- The hub ---------------------------------------------------------------------------------

async function startHub() {
  const work = mkdtempSync(join(tmpdir(), 'vindo-floods-'));
  mkdirSync(join(work, 'web'));
  writeFileSync(join(work, 'web', 'index.html'), '<p>floods</p>');
  const child = spawn(hubPath, ['--home', join(work, 'home'), '--port', '0', '--web', join(work, 'web'), '--detached'], {
    env: { ...process.env, VINDO_HUB_INHERIT_ENV: '1' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      const nl = text.indexOf('\n');
      if (nl >= 0) resolve(text.slice(0, nl));
    });
    child.on('exit', (code) => reject(new Error(`the hub exited with ${code}`)));
  });
  const { listening, login } = JSON.parse(line);
  const port = Number(new URL(listening).port);
  return { child, work, port, login };
}

function rssKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// ---- Raw HTTP and WebSocket ------------------------------------------------------------------

function connect(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: '127.0.0.1', port }, () => resolve(s));
    s.setNoDelay(true);
    s.once('error', reject);
  });
}

async function signIn(port, login) {
  const s = await connect(port);
  const target = new URL(login);
  s.write(`GET ${target.pathname}${target.search} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
  let text = '';
  for await (const d of s) text += d;
  const m = /vindo_hub_session=([0-9a-f]{64})/.exec(text);
  if (!m) throw new Error('sign-in failed: ' + text.split('\r\n')[0]);
  return m[1];
}

function frame(payload) {
  const body = Buffer.from(payload);
  const mask = randomBytes(4);
  let head;
  if (body.length < 126) {
    head = Buffer.from([0x81, 0x80 | body.length]);
  } else if (body.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x81;
    head[1] = 0x80 | 126;
    head.writeUInt16BE(body.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(body.length), 2);
  }
  for (let i = 0; i < body.length; ++i) body[i] ^= mask[i & 3];
  return Buffer.concat([head, mask, body]);
}

// A signed-in WebSocket; `onText` sees every text message.
async function openWs(port, token, onText = () => {}) {
  const s = await connect(port);
  s.write(
    `GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: http://127.0.0.1:${port}\r\n` +
      `Cookie: vindo_hub_session=${token}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n`,
  );
  let buf = Buffer.alloc(0);
  let upgraded = false;
  await new Promise((resolve, reject) => {
    s.on('data', (d) => {
      buf = buf.length ? Buffer.concat([buf, d]) : d;
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString();
        if (!head.startsWith('HTTP/1.1 101')) return reject(new Error('upgrade refused: ' + head.split('\r\n')[0]));
        upgraded = true;
        buf = buf.subarray(end + 4);
        resolve();
      }
      for (;;) {
        if (buf.length < 2) break;
        let len = buf[1] & 0x7f;
        let off = 2;
        if (len === 126) {
          if (buf.length < 4) break;
          len = buf.readUInt16BE(2);
          off = 4;
        } else if (len === 127) {
          if (buf.length < 10) break;
          len = Number(buf.readBigUInt64BE(2));
          off = 10;
        }
        if (buf.length < off + len) break;
        const opcode = buf[0] & 0x0f;
        if (opcode === 1) onText(buf.subarray(off, off + len).toString());
        buf = buf.subarray(off + len);
      }
    });
    s.once('error', reject);
    s.once('close', () => reject(new Error('closed during the upgrade')));
  });
  s.on('error', () => {});
  return s;
}

// ---- The probe: another client's "hello" -----------------------------------------------------

class Probe {
  constructor(port, token) {
    this.port = port;
    this.token = token;
    this.pending = new Map();
    this.rid = 0;
  }
  async open() {
    this.ws = await openWs(this.port, this.token, (text) => {
      const reply = JSON.parse(text);
      const done = this.pending.get(reply.re);
      if (done) done();
    });
  }
  // Milliseconds until the reply, or Infinity after `limit`.
  async hello(limit = 30000) {
    const rid = ++this.rid;
    const started = performance.now();
    const answered = new Promise((resolve) => this.pending.set(rid, resolve));
    this.ws.write(frame(JSON.stringify({ rid, op: 'hello' })));
    const result = await Promise.race([answered.then(() => performance.now() - started), sleep(limit).then(() => Infinity)]);
    this.pending.delete(rid);
    return result;
  }
}

// Runs `flood` while sampling RSS and the probe's round trip; then measures after it.
async function measure(name, hub, probe, flood) {
  let peak = rssKiB(hub.child.pid);
  let worst = 0;
  let running = true;
  const sampler = (async () => {
    while (running) {
      peak = Math.max(peak, rssKiB(hub.child.pid));
      await sleep(50);
    }
  })();
  const prober = (async () => {
    while (running) {
      worst = Math.max(worst, await probe.hello());
      await sleep(200);
    }
  })();
  const started = performance.now();
  let note = '';
  try {
    note = (await flood()) ?? '';
  } catch (e) {
    note = 'flood ended: ' + e.message;
  }
  const seconds = (performance.now() - started) / 1000;
  await sleep(1000);
  running = false;
  await sampler;
  await prober;
  const after = await probe.hello();
  const ms = (v) => (v === Infinity ? '>30000' : v.toFixed(1));
  console.log(
    `${name.padEnd(22)} ${seconds.toFixed(1).padStart(6)} s  peak RSS ${(peak / 1024).toFixed(0).padStart(6)} MiB` +
      `  hello during ${ms(worst).padStart(8)} ms  after ${ms(after).padStart(7)} ms  ` +
      `RSS after ${(rssKiB(hub.child.pid) / 1024).toFixed(0)} MiB  ${note}`,
  );
}

// ---- The floods ------------------------------------------------------------------------------

// Sends hellos as fast as the socket takes them and never reads a reply; then leaves.
async function neverReadRequests(port, token) {
  const ws = await openWs(port, token);
  ws.pause();
  ws.setMaxListeners(0);
  const total = 600000 * scale;
  const batch = Buffer.concat(Array.from({ length: 1000 }, (_, i) => frame(`{"rid":${i},"op":"hello"}`)));
  const deadline = performance.now() + floodSeconds * 1000;
  let sent = 0;
  while (sent < total && performance.now() < deadline) {
    if (!ws.write(batch)) await Promise.race([new Promise((r) => ws.once('drain', r)), sleep(500)]);
    sent += 1000;
  }
  const held = ws.writableLength;
  ws.destroy();
  return `${sent - Math.ceil(held / batch.length) * 1000} of ${total} hellos taken`;
}

// Opens connections that send nothing and holds them; then closes them all.
async function idleConnections(port) {
  const total = 5000 * scale;
  const sockets = [];
  const deadline = performance.now() + floodSeconds * 1000;
  let refused = 0;
  while (sockets.length + refused < total && performance.now() < deadline) {
    try {
      const s = await connect(port);
      s.on('error', () => {});
      sockets.push(s);
    } catch {
      ++refused;
    }
  }
  await sleep(2000);
  const open = sockets.filter((s) => !s.destroyed && s.readyState === 'open').length;
  for (const s of sockets) s.destroy();
  return `${sockets.length} opened, ${open} still open after 2 s`;
}

// Subscribes to ever more topics, a thousand per request.
async function topicFlood(port, token) {
  let ok = 0;
  let refused = 0;
  let waiting = null;
  const ws = await openWs(port, token, (text) => {
    if (JSON.parse(text).ok) ++ok;
    else ++refused;
    if (waiting) waiting();
  });
  const requests = 3000 * scale;
  const deadline = performance.now() + floodSeconds * 1000;
  let n = 0;
  for (let r = 0; r < requests && performance.now() < deadline; ++r) {
    const topics = Array.from({ length: 1000 }, () => `chat:t${n++}`);
    const answered = new Promise((resolve) => (waiting = resolve));
    ws.write(frame(JSON.stringify({ rid: r, op: 'subscribe', topics })));
    await answered;
  }
  ws.destroy();
  return `${ok} subscriptions taken, ${refused} refused`;
}

// Saves a 500 KB draft again and again while another subscriber of the chat reads nothing; then
// both leave.
async function draftFlood(port, token) {
  let chatId = null;
  let waiting = null;
  let failed = 0;
  const ws = await openWs(port, token, (text) => {
    const m = JSON.parse(text);
    if (m.re === 'create') chatId = m.result?.id ?? m.result?.chat?.id;
    else if (m.re !== undefined && !m.ok) ++failed;
    if (m.re !== undefined && waiting) waiting();
  });
  let answered = new Promise((resolve) => (waiting = resolve));
  ws.write(frame(JSON.stringify({ rid: 'create', op: 'chat.create', title: 'Floods' })));
  await answered;
  if (!chatId) throw new Error('chat.create gave no id');
  const slow = await openWs(port, token);
  slow.write(frame(JSON.stringify({ rid: 1, op: 'subscribe', topics: [`chat:${chatId}`, 'sidebar'] })));
  slow.pause();
  const draft = 'd'.repeat(500 * 1024);
  const saves = 4000 * scale;
  const deadline = performance.now() + draftSeconds * 1000;
  let done = 0;
  for (; done < saves && performance.now() < deadline; ++done) {
    answered = new Promise((resolve) => (waiting = resolve));
    ws.write(frame(JSON.stringify({ rid: done, op: 'chat.update', chatId, draft: draft + done })));
    await answered;
  }
  ws.destroy();
  slow.destroy();
  return `${done} saves (${failed} refused)`;
}

// ---- Main ------------------------------------------------------------------------------------

const hub = await startHub();
try {
  const token = await signIn(hub.port, hub.login);
  const probe = new Probe(hub.port, token);
  await probe.open();
  console.log(`vindo-hub ${hubPath} pid ${hub.child.pid}, RSS at start ${(rssKiB(hub.child.pid) / 1024).toFixed(0)} MiB`);
  await measure('never-read requests', hub, probe, () => neverReadRequests(hub.port, token));
  await measure('idle connections', hub, probe, () => idleConnections(hub.port));
  await measure('topic flood', hub, probe, () => topicFlood(hub.port, token));
  await measure('draft flood', hub, probe, () => draftFlood(hub.port, token));
} finally {
  hub.child.kill('SIGTERM');
  await new Promise((r) => hub.child.once('exit', r));
  rmSync(hub.work, { recursive: true, force: true });
}
