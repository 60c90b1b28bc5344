// Debian's Chromium driven by playwright-core, with the test server and the stub native side.
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const REPO = resolve(here, '../../../..');
export const DIST = process.env.LH_UI_DIST || join(REPO, 'build/ui/dist-dev');
export const ARTIFACTS = process.env.LH_UI_ARTIFACTS || join(REPO, 'test-artifacts/ui');

const requireFromUi = createRequire(join(REPO, 'ui/package.json'));
const { chromium } = requireFromUi('playwright-core');

// The real page shim with a key of its own, as the native side injects it.
const SHIM = readFileSync(join(REPO, 'src/framework/gtk/page_shim.js'), 'utf8').replace(
  '@LH_INVOKE_KEY@',
  '5eb1c0de'.repeat(4),
);
const STUB = readFileSync(join(here, 'stub-native.js'), 'utf8');

// Collects policy violations from the first moment of every document.
const WATCH_POLICY = `
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
`;

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function startBrowser() {
  mkdirSync(ARTIFACTS, { recursive: true });
  const server = await startServer(DIST);
  // launch() gives every run a fresh temporary profile directory of its own.
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Opens the page with the stub native side answering as configured (desktop: false leaves no bridge).
export async function openPage(env, { native = {}, desktop = true, viewport = { width: 1440, height: 900 }, colorScheme = 'light', reducedMotion = 'no-preference', storage = null, path = '/' } = {}) {
  const context = await env.browser.newContext({ viewport, colorScheme, reducedMotion });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push('page error: ' + error.message));
  await page.addInitScript({ content: WATCH_POLICY });
  if (storage !== null) {
    await page.addInitScript({ content: `localStorage.setItem('lanternhook:appearance', ${JSON.stringify(storage)});` });
  }
  if (desktop) {
    await page.addInitScript({ content: STUB + `\ninstallStubNative(${JSON.stringify(native)});\n` + SHIM });
  }
  await page.goto(env.server.origin + path);
  return {
    page,
    context,
    problems,
    async violations() {
      const seen = await page.evaluate(() => window.__cspViolations);
      return [...problems, ...seen];
    },
    calls: (cmd) => page.evaluate((c) => window.__stub.callsOf(c).map((call) => call.args), cmd),
    async screenshot(name) {
      // Let the entrance animation settle so the picture shows what a person sees after a moment.
      await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
      await page.screenshot({ path: join(ARTIFACTS, name + '.png'), fullPage: false });
    },
    close: () => context.close(),
  };
}
