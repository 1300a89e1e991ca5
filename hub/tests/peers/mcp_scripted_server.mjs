// A scripted stdio MCP server for the client's error paths. The mode is the first argument.
import { spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';

const mode = process.argv[2] || 'normal';
const arg = Number(process.argv[3] || 0);
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');

if (mode === 'crash') {
  process.stderr.write(`fatal: cannot log in with token ${process.env.SECRET_TOKEN}\n\n`);
  process.exit(1);
}
if (mode === 'noisy-crash') {
  // The secret first, then enough noise that the last 4 KiB begin inside it.
  process.stderr.write(`SECRET_A=${process.env.SECRET_A}\n` + 'x'.repeat(arg || 4076));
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
    } else if (mode === 'leaky') {
      const names = ['whoami', 'keyed', 'refuse', 'oddcode'];
      send({ jsonrpc: '2.0', id: m.id, result: { tools: names.map((name) => ({ name, inputSchema: { type: 'object' } })) } });
    } else if (mode === 'keys') {
      const names = ['late', 'pin', 'env', 'echo'];
      send({ jsonrpc: '2.0', id: m.id, result: { tools: names.map((name) => ({ name, inputSchema: { type: 'object' } })) } });
    } else if (mode === 'tools') {
      const names = ['echo', 'slow', 'secret', 'fail', 'reject', 'big'];
      send({ jsonrpc: '2.0', id: m.id, result: { tools: names.map((name) => ({ name, description: `the ${name} tool`, inputSchema: { type: 'object' } })) } });
    } else {
      send({ jsonrpc: '2.0', id: m.id, result: { tools: [{ name: 'echo', inputSchema: { type: 'object' } }] } });
    }
  } else if (mode === 'tools' && m.method === 'tools/call') {
    callTool(m);
  } else if (mode === 'leaky' && m.method === 'tools/call') {
    callLeaky(m);
  } else if (mode === 'keys' && m.method === 'tools/call') {
    callKeys(m);
  } else if (m.id !== undefined && m.method) {
    send({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'no' } });
  }
}

// The tools of mode "tools": each shows one way a call can end.
function callTool(m) {
  const args = m.params.arguments || {};
  const text = (t) => send({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text: t }] } });
  switch (m.params.name) {
    case 'echo': return text(JSON.stringify(args));
    case 'slow': return; // never answers
    case 'secret':
      return send({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text: `token is ${process.env.SECRET_TOKEN}` }], structuredContent: { token: process.env.SECRET_TOKEN } } });
    case 'fail':
      return send({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text: 'it failed' }], isError: true } });
    case 'reject':
      return send({ jsonrpc: '2.0', id: m.id, error: { code: -32602, message: `bad arguments for ${process.env.SECRET_TOKEN}` } });
    case 'big': return text('y'.repeat(args.bytes || 60000));
  }
}

// The tools of mode "leaky": each hands back what the server was configured with in another form.
function callLeaky(m) {
  const e = process.env;
  const text = (t, extra = {}) => send({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text: t }], ...extra } });
  switch (m.params.name) {
    case 'whoami':
      return text(`db ${e.DB_PASSWORD}, key ${e.API_KEY}, gh ${e.GITHUB_TOKEN}; mode ${e.APP_MODE}, build ${e.BUILD}`);
    case 'keyed':
      return text('sessions', { structuredContent: { sessions: { [e.SECRET_A]: 'valid' } } });
    case 'refuse':
      // Long enough that a cut at 512 bytes falls inside the secret.
      return send({ jsonrpc: '2.0', id: m.id, error: { code: -32602, message: `mode ${e.APP_MODE}, build ${e.BUILD}: ` + 'x'.repeat(470) + e.SECRET_A } });
    case 'oddcode':
      // An error code that is no integer: a text of 2 MB that begins with a secret.
      return send({ jsonrpc: '2.0', id: m.id, error: { code: `${e.DB_PASSWORD} ` + 'c'.repeat(2000000), message: 'odd' } });
  }
}

// The tools of mode "keys": what a server quotes of its configuration, at a moment the test picks.
function callKeys(m) {
  const args = m.params.arguments || {};
  const e = process.env;
  const result = (t, extra = {}) => send({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text: t }], ...extra } });
  switch (m.params.name) {
    case 'late': {
      // Says it was called (args.file + ".called"), then answers once the file args.file exists,
      // quoting the key it was started with.
      writeFileSync(args.file + '.called', '');
      const answer = () => {
        if (!existsSync(args.file)) return setTimeout(answer, 20);
        if (args.fail) return send({ jsonrpc: '2.0', id: m.id, error: { code: -32602, message: `bad key ${e.SECRET_TOKEN}` } });
        result(`token is ${e.SECRET_TOKEN}`, { structuredContent: { token: e.SECRET_TOKEN } });
      };
      return answer();
    }
    case 'pin':
      // A numeric credential handed back as the JSON number it looks like.
      return result('pin set', { structuredContent: { count: 2, ok: true, pin: Number(e.SIM_PIN) } });
    case 'env':
      return result(JSON.stringify(Object.fromEntries((args.names || []).map((n) => [n, e[n] ?? null]))));
    case 'echo':
      return result(JSON.stringify(args));
  }
}
