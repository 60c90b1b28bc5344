// The page shim over a fake WebKit message handler, and the page-side bridge module over the shim.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { BridgeError, CHANNEL_PREFIX, Channel, invoke, isDesktopWebview, listen } from '../../../../ui/src/bridge.js';

const SHIM = readFileSync(new URL('../../../../src/framework/gtk/page_shim.js', import.meta.url), 'utf8');

// Runs the shim in a fresh global whose "native side" answers postMessage with the given function.
function shimmed(native) {
  const posted = [];
  const window = {
    console: { error: () => {} },
    webkit: {
      messageHandlers: {
        lanternhook: {
          postMessage(text) {
            posted.push(JSON.parse(text));
            return native(JSON.parse(text));
          },
        },
      },
    },
  };
  window.window = window;
  vm.runInNewContext(SHIM, window);
  return { window, posted };
}

test('without the native handler there is no marker and every call rejects with a BridgeError', async () => {
  const window = { console };
  window.window = window;
  vm.runInNewContext(SHIM, window);
  assert.equal(isDesktopWebview(window), false);
  await assert.rejects(invoke('api_site_state', {}, window), BridgeError);
  await assert.rejects(listen('site-return', () => {}, window), BridgeError);
  assert.throws(() => new Channel(() => {}, window), BridgeError);
});

test('replies: a value, a bare refusal, a malformed reply and a failed transport', async () => {
  const replies = {
    good: async () => JSON.stringify({ ok: true, value: { opened: true } }),
    refused: async () => JSON.stringify({ ok: false, error: 'site_session_missing' }),
    refusedObject: async () => JSON.stringify({ ok: false, error: { code: 'x' } }),
    malformed: async () => 'not json',
    wrongShape: async () => JSON.stringify({ value: 1 }),
    transport: async () => {
      throw new Error('the page went away');
    },
  };
  const { window, posted } = shimmed((message) => replies[message.cmd]());
  assert.equal(isDesktopWebview(window), true);
  const plain = (value) => JSON.parse(JSON.stringify(value));
  assert.deepEqual(plain(await invoke('good', { apiOrigin: 'https://localhost' }, window)), { opened: true });
  assert.deepEqual(plain(posted[0]), { cmd: 'good', args: { apiOrigin: 'https://localhost' } });
  await assert.rejects(invoke('refused', {}, window), (reason) => reason === 'site_session_missing');
  await assert.rejects(invoke('refusedObject', {}, window), (reason) => reason.code === 'x');
  for (const cmd of ['malformed', 'wrongShape', 'transport']) {
    await assert.rejects(invoke(cmd, {}, window), (error) => error.name === 'BridgeError', cmd);
  }
  await assert.rejects(invoke('good', { big: 10n }, window), (error) => error.name === 'BridgeError');
});

test('the marker cannot be replaced by the page', () => {
  const { window } = shimmed(async () => JSON.stringify({ ok: true, value: null }));
  const internals = window.__LH_INTERNALS__;
  assert.throws(() => vm.runInNewContext('"use strict"; window.__LH_INTERNALS__ = {}', window));
  assert.equal(window.__LH_INTERNALS__, internals);
  vm.runInNewContext(SHIM, window);
  assert.equal(window.__LH_INTERNALS__, internals, 'a second injection keeps the first');
});

test('events: listen, delivery by the native side, unlisten', async () => {
  const { window, posted } = shimmed(async (message) =>
    JSON.stringify({ ok: true, value: message.cmd === 'plugin:event|listen' ? 7 : null }),
  );
  const seen = [];
  const unlisten = await listen('site-return', (event) => seen.push(event.payload), window);
  const { handler } = posted[0].args;
  assert.equal(posted[0].cmd, 'plugin:event|listen');
  assert.equal(posted[0].args.event, 'site-return');
  window.__LH_INTERNALS__.runCallback(handler, { event: 'site-return', id: 7, payload: { reason: 'signed_out' } });
  assert.deepEqual(seen, [{ reason: 'signed_out' }]);
  await unlisten();
  assert.deepEqual(posted[1], { cmd: 'plugin:event|unlisten', args: { event: 'site-return', eventId: 7 } });
  window.__LH_INTERNALS__.runCallback(handler, { event: 'site-return', id: 7, payload: { reason: 'x' } });
  assert.equal(seen.length, 1, 'no delivery after unlisten');
});

test('channels travel as text and deliver their messages in order', async () => {
  const { window, posted } = shimmed(async () => JSON.stringify({ ok: true, value: null }));
  const received = [];
  const channel = new Channel((message) => received.push(message), window);
  assert.equal(JSON.stringify({ onEvent: channel }), JSON.stringify({ onEvent: CHANNEL_PREFIX + channel.id }));
  await invoke('stream', { onEvent: channel }, window);
  assert.equal(posted[0].args.onEvent, CHANNEL_PREFIX + channel.id);
  const deliver = (index, message) => window.__LH_INTERNALS__.runCallback(channel.id, { index, message });
  deliver(1, 'b');
  assert.deepEqual(received, []);
  deliver(0, 'a');
  deliver(0, 'again');
  deliver(3, 'd');
  deliver(2, 'c');
  assert.deepEqual(received, ['a', 'b', 'c', 'd']);
});
