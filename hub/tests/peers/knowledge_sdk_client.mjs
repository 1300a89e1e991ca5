// The official MCP SDK client against `vindo-hub knowledge-mcp` over stdio: connects, lists the
// tools and calls memory_search, then prints one JSON line with the protocol version it asked
// for, the one the server answered, the tool names and the search's tool result.
//   node knowledge_sdk_client.mjs <sdk package> <vindo-hub> <endpoint> <token> [query]
// <sdk package> is "@modelcontextprotocol/sdk" or an alias of another release of it.
const [sdk, hub, endpoint, token, query = 'release'] = process.argv.slice(2);
const { Client } = await import(`${sdk}/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/client/stdio.js`);

const transport = new StdioClientTransport({
  command: hub,
  args: ['knowledge-mcp', '--endpoint', endpoint],
  env: { VINDO_KNOWLEDGE_TOKEN: token },
  stderr: 'inherit',
});
const seen = { asked: null, answered: null };
const send = transport.send.bind(transport);
transport.send = (message, options) => {
  if (message.method === 'initialize') seen.asked = message.params?.protocolVersion ?? null;
  return send(message, options);
};
// The client installs its handler before it starts the transport: wrap it there.
const start = transport.start.bind(transport);
transport.start = () => {
  const inner = transport.onmessage;
  transport.onmessage = (message, extra) => {
    if (message.result?.protocolVersion) seen.answered = message.result.protocolVersion;
    inner?.(message, extra);
  };
  return start();
};

const client = new Client({ name: 'vindo-knowledge-test', version: '1.0.0' });
await client.connect(transport);
const { tools } = await client.listTools();
const search = await client.callTool({ name: 'memory_search', arguments: { query } });
await client.close();
process.stdout.write(JSON.stringify({ ...seen, tools: tools.map((t) => t.name), search }) + '\n');
