// The official SDK client driving one stdio MCP server, for comparison benchmarks: it connects,
// prints "ready", then for every line "call <tool> <json arguments>" on standard input calls the
// tool once and prints "ok" (or "error <message>", also for a tool result marked as an error).
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';

const [command, ...args] = process.argv.slice(2);
const client = new Client({ name: 'sdk-bench', version: '1.0.0' });
// The server sees the SDK's default environment, plus the knowledge token when one is set.
const env = getDefaultEnvironment();
if (process.env.VINDO_KNOWLEDGE_TOKEN) env.VINDO_KNOWLEDGE_TOKEN = process.env.VINDO_KNOWLEDGE_TOKEN;
await client.connect(new StdioClientTransport({ command, args, env, stderr: 'ignore' }));
process.stdout.write('ready\n');
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const [, name, json] = line.match(/^call (\S+) (.*)$/) || [];
  if (!name) continue;
  try {
    const result = await client.callTool({ name, arguments: JSON.parse(json) });
    if (result.isError) throw new Error(result.content?.[0]?.text ?? 'the tool failed');
    process.stdout.write('ok\n');
  } catch (e) {
    process.stdout.write(`error ${String(e.message).replace(/\n/g, ' ')}\n`);
  }
}
await client.close();
