#!/usr/bin/env node
// Request/reply round trips over 16 WebSocket connections at once, with one outside client (the
// `ws` npm package of hub/tests/peers, `npm ci` there) driving both servers: vindo-hub answering
// "hello" and a minimal echo server on the same package (hub/tests/peers/ws_echo_server.mjs).
// Each iteration sends one frame on every connection, then waits for every answer. Rounds
// alternate between the two servers; the medians are printed, with each server's CPU time per
// round trip read from /proc. Not a test: run by hand against a Release build.
//   node hub/bench/ws_roundtrip.mjs [path/to/vindo-hub]
// Environment: ROUNDS (default 5), SECONDS_PER_ROUND (2), CONNECTIONS (16); IDLE and EVENTS (2000) below.
//
// With IDLE=5000 (at most the hub's connection cap are opened) it measures instead what one chat
// event costs the hub while that many idle connections (signed in, following no chat) are open:
// the hub's CPU time per "chat.updated" event that one other connection, following the chat,
// receives, beside a second hub of the same run with no idle connection (rounds alternate between
// the two), and the resident memory an idle connection holds, beside the memory each of as many
// idle connections holds in the echo server (the peer) in the same run.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const peers = join(here, '../tests/peers');
const WebSocket = createRequire(join(peers, 'package.json'))('ws');
const hubPath = process.argv[2] ?? join(here, '../../build-rel/hub/vindo-hub');
const rounds = Number(process.env.ROUNDS ?? 5);
const seconds = Number(process.env.SECONDS_PER_ROUND ?? 2);
const connections = Number(process.env.CONNECTIONS ?? 16);
const idle = Number(process.env.IDLE ?? 0);

function firstLine(child) {
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      const nl = text.indexOf('\n');
      if (nl >= 0) resolve(text.slice(0, nl));
    });
    child.on('exit', (code) => reject(new Error(`exited with ${code} before it listened`)));
  });
}

async function startHub() {
  const work = mkdtempSync(join(tmpdir(), 'vindo-wsbench-'));
  mkdirSync(join(work, 'web'));
  writeFileSync(join(work, 'web', 'index.html'), '<p>bench</p>');
  const child = spawn(hubPath, ['--home', join(work, 'home'), '--port', '0', '--web', join(work, 'web'), '--detached'], {
    env: { ...process.env, VINDO_HUB_INHERIT_ENV: '1' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const { listening, login } = JSON.parse(await firstLine(child));
  const res = await fetch(login, { redirect: 'manual' });
  const m = /vindo_hub_session=([0-9a-f]+)/.exec(res.headers.get('set-cookie') ?? '');
  if (!m) throw new Error(`sign-in failed with ${res.status}`);
  const url = listening.replace(/^http/, 'ws') + '/ws';
  const options = { headers: { Cookie: `vindo_hub_session=${m[1]}`, Origin: listening }, perMessageDeflate: false };
  return { child, url, options, stop: () => { child.kill('SIGTERM'); rmSync(work, { recursive: true, force: true }); } };
}

async function startEcho() {
  const child = spawn(process.execPath, [join(peers, 'ws_echo_server.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = Number(await firstLine(child));
  return { child, url: `ws://127.0.0.1:${port}`, options: { perMessageDeflate: false }, stop: () => child.kill('SIGTERM') };
}

// A socket failing after it opened ends the run with a clear message: an error event with no
// listener would end it with an unhandled-event trace instead.
let failure = null;
function failed(error) {
  if (failure) return;
  failure = error;
  console.error(`ws_roundtrip: a connection failed: ${error.message ?? error}`);
  process.exit(1);
}

function open(server) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(server.url, server.options);
    let opened = false;
    ws.on('error', (e) => (opened ? failed(e) : reject(e)));
    ws.once('open', () => { opened = true; resolve(ws); });
    ws.once('unexpected-response', (_, res) => reject(new Error(`upgrade refused: ${res.statusCode}`)));
  });
}

function residentKiB(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

function cpuTimes(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return { user: Number(fields[11]) / 100, system: Number(fields[12]) / 100 }; // clock ticks (USER_HZ)
}

function cpuSeconds(pid) {
  const t = cpuTimes(pid);
  return t.user + t.system;
}

// One round: as many iterations as fit in `seconds`; returns round trips per second and server CPU µs per round trip.
async function round(server, sockets, request) {
  const waiting = new Array(sockets.length);
  sockets.forEach((ws, i) => ws.on('message', () => waiting[i]()));
  const once = () => Promise.all(sockets.map((ws, i) => new Promise((r) => { waiting[i] = r; ws.send(request); })));
  for (let i = 0; i < 200; i++) await once(); // warm-up
  const cpu0 = cpuTimes(server.child.pid);
  const client0 = process.cpuUsage();
  const start = process.hrtime.bigint();
  let trips = 0;
  while (Number(process.hrtime.bigint() - start) < seconds * 1e9) {
    await once();
    trips += sockets.length;
  }
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  const cpu1 = cpuTimes(server.child.pid);
  const cpu = cpu1.user + cpu1.system - cpu0.user - cpu0.system;
  const client = process.cpuUsage(client0);
  sockets.forEach((ws) => ws.removeAllListeners('message'));
  // The client's share of one core: near 1, it is the client that bounds the rate.
  const busy = (client.user + client.system) / 1e6 / elapsed;
  // The kernel's share: the loopback TCP work of both directions is largely paid in system time.
  const system = cpu > 0 ? (cpu1.system - cpu0.system) / cpu : 0;
  return { rate: trips / elapsed, cpuMicros: (cpu * 1e6) / trips, busy, system };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function roundTrips() {
  const hub = await startHub();
  const echo = await startEcho();
  try {
    const hubSockets = await Promise.all(Array.from({ length: connections }, () => open(hub)));
    const echoSockets = await Promise.all(Array.from({ length: connections }, () => open(echo)));
    const request = JSON.stringify({ rid: 1, op: 'hello' });
    const ours = [], theirs = [];
    for (let i = 0; i < rounds; i++) {
      ours.push(await round(hub, hubSockets, request));
      theirs.push(await round(echo, echoSockets, request));
    }
    const summary = (rs) => ({ rate: median(rs.map((r) => r.rate)), cpu: median(rs.map((r) => r.cpuMicros)), busy: median(rs.map((r) => r.busy)), system: median(rs.map((r) => r.system)) });
    const o = summary(ours);
    const t = summary(theirs);
    console.log(`${connections} connections, ${rounds} rounds of ${seconds} s each, medians (client: node ws)`);
    const line = (r) => `${r.rate.toFixed(0)} round trips/s, ${r.cpu.toFixed(1)} µs server CPU per round trip, ${(r.system * 100).toFixed(0)}% of it system (client busy ${(r.busy * 100).toFixed(0)}% of a core)`;
    console.log(`vindo-hub "hello":  ${line(o)}`);
    console.log(`ws echo server:     ${line(t)}`);
    console.log(`ratio hub/ws: ${(o.rate / t.rate).toFixed(2)} by rate, ${(t.cpu / o.cpu).toFixed(2)} by server CPU`);
    [...hubSockets, ...echoSockets].forEach((ws) => ws.terminate());
  } finally {
    hub.stop();
    echo.stop();
  }
}

// A request on `ws` that resolves with its reply's result.
function call(ws, op, params = {}) {
  const rid = Math.floor(Math.random() * 1e9);
  return new Promise((resolve, reject) => {
    const listener = (data) => {
      const msg = JSON.parse(data);
      if (msg.re !== rid) return;
      ws.off('message', listener);
      msg.ok ? resolve(msg.result) : reject(new Error(JSON.stringify(msg.error)));
    };
    ws.on('message', listener);
    ws.send(JSON.stringify({ rid, op, ...params }));
  });
}

// A hub with `count` idle connections (signed in, following no chat) besides one follower of a
// chat of its own; opening stops at the first refusal.
async function idleHub(count) {
  const hub = await startHub();
  const follower = await open(hub);
  await call(follower, 'hello');
  const rss0 = residentKiB(hub.child.pid);
  const idleSockets = [];
  let refused = null;
  for (let i = 0; i < count && !refused; i += 200) {
    const batch = await Promise.allSettled(Array.from({ length: Math.min(200, count - i) }, () => open(hub)));
    for (const r of batch) {
      if (r.status === 'fulfilled') idleSockets.push(r.value);
      else refused ??= r.reason;
    }
  }
  if (refused) console.log(`the hub refused connection ${idleSockets.length + 2}: ${refused.message}`);
  // Every idle connection has been read once (its handshake), so its buffers are in place.
  await call(follower, 'hello');
  const rss1 = residentKiB(hub.child.pid);
  const chat = await call(follower, 'chat.create', { title: 'bench' });
  const chatId = chat.id ?? chat.chat?.id;
  await call(follower, 'subscribe', { topics: [`chat:${chatId}`] });
  const state = { hub, follower, idleSockets, chatId, rss0, rss1, seen: 0, changes: 0 };
  follower.on('message', (d) => { if (String(d).includes('"ev":"chat.updated"')) state.seen++; });
  return state;
}

// One round on one hub: `events` title changes of its followed chat; the hub's CPU time per change
// and its event, and the wall time.
async function eventRound(h, events) {
  const cpu0 = cpuSeconds(h.hub.child.pid);
  const start = process.hrtime.bigint();
  for (let i = 0; i < events; i++) {
    await call(h.follower, 'chat.update', { chatId: h.chatId, fields: { title: `bench ${h.changes++}` } });
  }
  return { cpu: (cpuSeconds(h.hub.child.pid) - cpu0) / events, wall: Number(process.hrtime.bigint() - start) / 1e9 / events };
}

// The peer's memory per idle connection: the echo server with `count` connections open, each
// having sent one frame and had its answer, as the hub's idle connections have been read once.
async function echoIdleMemory(count) {
  const echo = await startEcho();
  const sockets = [];
  try {
    const first = await open(echo);
    await new Promise((done) => { first.once('message', done); first.send('hello'); });
    const rss0 = residentKiB(echo.child.pid);
    for (let i = 0; i < count; i += 200) {
      sockets.push(...(await Promise.all(Array.from({ length: Math.min(200, count - i) }, () => open(echo)))));
    }
    await Promise.all(sockets.map((ws) => new Promise((done) => { ws.once('message', done); ws.send('hello'); })));
    const rss1 = residentKiB(echo.child.pid);
    [first, ...sockets].forEach((ws) => ws.terminate());
    return { rss0, rss1, perIdle: ((rss1 - rss0) * 1024) / Math.max(1, count) };
  } finally {
    echo.stop();
  }
}

// The same work on two hubs side by side, one with no idle connection (the baseline) and one with
// IDLE of them, measured in alternating rounds: what the idle connections cost each event, and the
// memory each holds.
async function idleEvents() {
  const base = await idleHub(0);
  const loaded = await idleHub(idle);
  try {
    const events = Number(process.env.EVENTS ?? 2000);
    const ours = [], baseline = [];
    for (let i = 0; i < rounds; i++) {
      baseline.push(await eventRound(base, events));
      ours.push(await eventRound(loaded, events));
    }
    // An event may follow its change's reply: the last ones get a moment to arrive.
    for (let i = 0; i < 100 && (base.seen < base.changes || loaded.seen < loaded.changes); i++) {
      await new Promise((done) => setTimeout(done, 10));
    }
    const n = loaded.idleSockets.length;
    const perIdle = ((loaded.rss1 - loaded.rss0) * 1024) / Math.max(1, n);
    console.log(`${rounds} alternating rounds of ${events} title changes of one followed chat; medians`);
    console.log(`hub with ${n} idle connections: ${loaded.seen} of ${loaded.changes} "chat.updated" events received; CPU per change and its event ${(median(ours.map((r) => r.cpu)) * 1e6).toFixed(0)} µs, wall ${(median(ours.map((r) => r.wall)) * 1e6).toFixed(0)} µs`);
    console.log(`hub with no idle connection: ${base.seen} of ${base.changes} received; CPU ${(median(baseline.map((r) => r.cpu)) * 1e6).toFixed(0)} µs, wall ${(median(baseline.map((r) => r.wall)) * 1e6).toFixed(0)} µs`);
    console.log(`hub resident memory: ${(loaded.rss0 / 1024).toFixed(1)} MiB with one connection, ${(loaded.rss1 / 1024).toFixed(1)} MiB with ${n} more idle, ${perIdle.toFixed(0)} bytes each; the baseline hub ${(base.rss1 / 1024).toFixed(1)} MiB at the same point`);
    for (const h of [base, loaded]) {
      h.idleSockets.forEach((ws) => ws.terminate());
      h.follower.terminate();
    }
    const peer = await echoIdleMemory(n);
    console.log(`peer (ws echo server) resident memory: ${(peer.rss0 / 1024).toFixed(1)} MiB with one connection, ${(peer.rss1 / 1024).toFixed(1)} MiB with ${n} more idle, ${peer.perIdle.toFixed(0)} bytes each; ratio hub/peer ${(perIdle / Math.max(1, peer.perIdle)).toFixed(2)}`);
  } finally {
    base.hub.stop();
    loaded.hub.stop();
  }
}

await (idle > 0 ? idleEvents() : roundTrips());
process.exit(0);
