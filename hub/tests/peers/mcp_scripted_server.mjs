// A scripted stdio MCP server for the client's error paths. The mode is the first argument.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';

const mode = process.argv[2] || 'normal';
const arg = Number(process.argv[3] || 0);
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');

if (mode === 'crash') {
  process.stderr.write(`fatal: cannot log in with token ${process.env.SECRET_TOKEN}\n\n`);
  process.exit(1);
}
if (mode === 'ignore-term') {
  process.on('SIGTERM', () => {});
  // The marker lets the test find the grandchild from outside the sandbox's PID namespace.
  spawn('sleep', [process.env.SLEEP_MARKER], { stdio: 'ignore' });
  writeFileSync(process.env.PID_FILE, 'started');
}

let buf = '';
process.stdin.on('data', (d) => {
  buf += d;
  let nl;
  while ((nl = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, nl);
    buf = buf.slice(nl + 1);
    if (line.trim()) handle(JSON.parse(line));
  }
});

function handle(m) {
  if (m.method === 'initialize') {
    const version = mode === 'old' ? '2024-11-05' : '2025-11-25';
    send({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: version, capabilities: { tools: {} }, serverInfo: { name: 'scripted', version: '1' } } });
  } else if (m.method === 'tools/list') {
    if (mode === 'bigline') {
      const base = JSON.stringify({ jsonrpc: '2.0', id: m.id, result: { tools: [], pad: '' } });
      const pad = 'x'.repeat(arg - base.length);
      send({ jsonrpc: '2.0', id: m.id, result: { tools: [], pad } });
    } else if (mode === 'flood') {
      for (let i = 0; i < arg; i++) send({ jsonrpc: '2.0', id: `p${i}`, method: 'ping' });
      send({ jsonrpc: '2.0', id: m.id, result: { tools: [] } });
    } else {
      send({ jsonrpc: '2.0', id: m.id, result: { tools: [{ name: 'echo', inputSchema: { type: 'object' } }] } });
    }
  } else if (m.id !== undefined && m.method) {
    send({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'no' } });
  }
}
