// The official SDK client driving one stdio MCP server, for comparison benchmarks: it connects,
// prints "ready", then for every line "call <tool> <json arguments>" on standard input calls the
// tool once and prints "ok" (or "error <message>").
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [command, ...args] = process.argv.slice(2);
const client = new Client({ name: 'sdk-bench', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command, args, stderr: 'ignore' }));
process.stdout.write('ready\n');
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const [, name, json] = line.match(/^call (\S+) (.*)$/) || [];
  if (!name) continue;
  try {
    await client.callTool({ name, arguments: JSON.parse(json) });
    process.stdout.write('ok\n');
  } catch (e) {
    process.stdout.write(`error ${String(e.message).replace(/\n/g, ' ')}\n`);
  }
}
await client.close();
