// Serves the assembled front end the way the program does: exact paths, the page for anything
// else, and the content security policy header on the page.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

export const ASSET_PATHS = Object.freeze({
  '/index.html': 'text/html',
  '/assets/index-D8Ldxkex.css': 'text/css',
  '/assets/index-SOOxo4-g.js': 'text/javascript',
  '/assets/favicon-DZq99acr.svg': 'image/svg+xml',
});
export const SCRIPT_PATH = '/assets/index-SOOxo4-g.js';
export const BRIDGE_ORIGIN = 'http://ipc.localhost';

export function scriptHashSource(distDir) {
  const digest = createHash('sha256').update(readFileSync(join(distDir, SCRIPT_PATH))).digest('base64');
  return "'sha256-" + digest + "'";
}

export function contentSecurityPolicy(distDir) {
  return [
    "default-src 'self'",
    "script-src 'self' " + scriptHashSource(distDir),
    "style-src 'self'",
    "img-src 'self' data: https:",
    "font-src 'self' data:",
    "media-src 'self' https:",
    "connect-src 'self' ipc: " + BRIDGE_ORIGIN,
    "object-src 'none'",
    "base-uri 'self'",
    "frame-ancestors 'none'",
  ].join('; ');
}

export function startServer(distDir) {
  const files = new Map(Object.keys(ASSET_PATHS).map((path) => [path, readFileSync(join(distDir, path))]));
  const policy = contentSecurityPolicy(distDir);
  const server = createServer((request, response) => {
    let path;
    try {
      path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    } catch {
      path = '/';
    }
    if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
    const name = path === '/' || path === '' ? 'index.html' : path.slice(1);
    const candidates = ['/' + name, '/' + name + '.html', '/' + name + '/index.html', '/index.html'];
    const served = candidates.find((candidate) => files.has(candidate));
    const headers = { 'Content-Type': ASSET_PATHS[served], 'Cache-Control': 'no-store' };
    if (served.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    response.writeHead(200, headers);
    response.end(files.get(served));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ origin: 'http://127.0.0.1:' + port, policy, close: () => new Promise((done) => server.close(done)) });
    });
  });
}
