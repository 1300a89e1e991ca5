// Stands between an MCP client and a test server that answers "initialize" with the older protocol
// version "2025-03-26", which the client refuses: it rewrites that one string in the answer to
// "initialize" to "2025-11-25" and passes everything else through unchanged and unbuffered (event
// streams included, so their timing holds).
//
// Usage: node mcp_version_shim.mjs <client executable> [client arguments...] <server url>
// The client is run with the shim's own address in place of the server's.
import { spawn } from 'node:child_process';
import http from 'node:http';

const args = process.argv.slice(2);
const target = new URL(args.pop());
const [client, ...clientArgs] = args;

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    let initialize = false;
    try {
      initialize = req.method === 'POST' && JSON.parse(body.toString('utf8')).method === 'initialize';
    } catch {
      // Not JSON: passed on as it is.
    }
    const headers = { ...req.headers, host: target.host };
    const upstream = http.request(
      { host: target.hostname, port: target.port, method: req.method, path: req.url, headers },
      (answer) => {
        if (!initialize) {
          res.writeHead(answer.statusCode, answer.headers);
          answer.pipe(res);
          return;
        }
        const parts = [];
        answer.on('data', (c) => parts.push(c));
        answer.on('end', () => {
          const text = Buffer.concat(parts).toString('utf8').replace('"2025-03-26"', '"2025-11-25"');
          const out = { ...answer.headers, 'content-length': Buffer.byteLength(text) };
          delete out['transfer-encoding'];
          res.writeHead(answer.statusCode, out);
          res.end(text);
        });
      },
    );
    upstream.on('error', () => res.destroy());
    // A client that goes away ends the upstream exchange with it.
    res.on('close', () => upstream.destroy());
    upstream.end(body);
  });
});

server.listen(0, '127.0.0.1', () => {
  const url = new URL(target);
  url.hostname = '127.0.0.1';
  url.port = String(server.address().port);
  const child = spawn(client, [...clientArgs, url.toString()], { stdio: 'inherit' });
  child.on('exit', (code, signal) => {
    server.close();
    server.closeAllConnections();
    process.exit(code ?? (signal ? 1 : 0));
  });
});
