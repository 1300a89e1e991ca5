// A Streamable HTTP MCP server on 127.0.0.1 at the port given as the first argument, answering
// with plain JSON. Its one tool, "late", says it was called (the file named in its arguments with
// ".called" added), answers once that file exists and quotes the Authorization header of the
// request that called it.
import { existsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';

const port = Number(process.argv[2]);

createServer((req, res) => {
  if (req.method !== 'POST') {
    res.writeHead(405).end();
    return;
  }
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    const m = JSON.parse(body);
    const reply = (result) => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }));
    };
    if (m.id === undefined || m.id === null) {
      res.writeHead(202).end();
    } else if (m.method === 'initialize') {
      reply({ protocolVersion: m.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'keys', version: '1' } });
    } else if (m.method === 'tools/list') {
      reply({ tools: [{ name: 'late', inputSchema: { type: 'object' } }] });
    } else if (m.method === 'tools/call') {
      const file = (m.params.arguments || {}).file;
      writeFileSync(file + '.called', '');
      const answer = () => {
        if (!existsSync(file)) return setTimeout(answer, 20);
        reply({ content: [{ type: 'text', text: `called with ${req.headers.authorization}` }] });
      };
      answer();
    } else {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'no' } }));
    }
  });
}).listen(port, '127.0.0.1');
