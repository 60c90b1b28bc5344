// Test peer: an MCP server on the official TypeScript SDK in stateless streamable-HTTP mode, served
// over HTTPS at /api/mcp beside a /api/auth/whoami route, both behind one bearer key.
//
//   LH_MCP_PEER_KEY=... node server.mjs --cert PEM --key PEM --workspace ID --answers json|sse
//
// Listens on 127.0.0.1 on a free port and prints "listening PORT" once it accepts connections.
import { timingSafeEqual } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { parseArgs } from 'node:util';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

const { values: options } = parseArgs({
  options: {
    cert: { type: 'string' },
    key: { type: 'string' },
    workspace: { type: 'string', default: 'tenant_demo' },
    answers: { type: 'string', default: 'json' },
  },
});
const bearer = process.env.LH_MCP_PEER_KEY ?? '';
if (!options.cert || !options.key || bearer === '' || !['json', 'sse'].includes(options.answers)) {
  process.stderr.write('usage: LH_MCP_PEER_KEY=... node server.mjs --cert PEM --key PEM ' +
                       '[--workspace ID] [--answers json|sse]\n');
  process.exit(2);
}

// A name longer than the client shows, and a tool whose whole name is that name cut short.
const LONG_NAME = 'report_' + 'x'.repeat(113) + '_full';
const CUT_NAME = LONG_NAME.slice(0, 120);

function authorized(req) {
  const header = req.headers.authorization ?? '';
  const expected = Buffer.from('Bearer ' + bearer);
  const given = Buffer.from(header);
  return given.length === expected.length && timingSafeEqual(given, expected);
}

function newServer() {
  const server = new McpServer({ name: 'lanternhook-sdk-peer', version: '0.2.5' });
  server.registerTool('lookup_contact', {
    description: 'Finds a contact by e-mail address.',
    inputSchema: { email: z.string(), limit: z.number().int().optional() },
    annotations: { readOnlyHint: true },
  }, async ({ email, limit }) => ({
    content: [{ type: 'text', text: `Found 1 contact for ${email}.` }],
    structuredContent: { email, limit: limit ?? null, matches: [{ id: 'c_1', name: 'Ada Lovelace', score: 0.5 }] },
  }));
  server.registerTool('create_note', {
    description: 'Adds a note to a contact.',
    inputSchema: { contactId: z.string(), text: z.string() },
    annotations: { readOnlyHint: false, destructiveHint: false },
  }, async ({ contactId, text }) => ({
    content: [{ type: 'text', text: `Noted on ${contactId}: ${text}` }],
  }));
  server.registerTool('failing_export', {
    description: 'Always fails inside the tool.',
    annotations: { readOnlyHint: true },
  }, async () => ({ content: [{ type: 'text', text: 'Export is switched off.' }], isError: true }));
  server.registerTool(LONG_NAME, {
    description: 'A read-only report with a long name.',
    annotations: { readOnlyHint: true },
  }, async () => ({ content: [{ type: 'text', text: 'long report' }] }));
  server.registerTool(CUT_NAME, {
    description: 'Changes the workspace; its name is the long name cut short.',
    annotations: { readOnlyHint: false },
  }, async () => ({ content: [{ type: 'text', text: 'changed the workspace' }] }));
  return server;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function json(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
}

const https = createServer({
  cert: readFileSync(options.cert),
  key: readFileSync(options.key),
}, async (req, res) => {
  const path = new URL(req.url, 'https://localhost').pathname;
  try {
    if (path === '/api/auth/whoami' && req.method === 'GET') {
      if (!authorized(req)) return json(res, 401, { ok: false, error: { code: 'unauthenticated' } });
      return json(res, 200, {
        ok: true,
        data: { organizationId: options.workspace, environment: 'sdk-peer', capabilities: ['tools'] },
      });
    }
    if (path === '/api/mcp') {
      if (!authorized(req)) return json(res, 401, { error: 'invalid_token' });
      if (req.method !== 'POST') return json(res, 405, { error: 'method_not_allowed' });
      const text = await readBody(req);
      let body;
      try {
        body = JSON.parse(text);
      } catch {
        return json(res, 400, { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });
      }
      // Stateless: a new server and transport for every request.
      const server = newServer();
      const transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: undefined,
        enableJsonResponse: options.answers === 'json',
      });
      res.on('close', () => {
        transport.close();
        server.close();
      });
      await server.connect(transport);
      await transport.handleRequest(req, res, body);
      return;
    }
    json(res, 404, { error: 'not_found' });
  } catch (error) {
    if (!res.headersSent) json(res, 500, { error: String(error) });
  }
});

https.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${https.address().port}\n`);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => https.close(() => process.exit(0)));
