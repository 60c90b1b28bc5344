// The page shim over a fake WebKit message handler, and the page-side bridge module over the shim.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { BridgeError, CHANNEL_PREFIX, Channel, invoke, isDesktopWebview, listen } from '../../../../ui/src/bridge.js';

const SHIM_SOURCE = readFileSync(new URL('../../../../src/framework/gtk/page_shim.js', import.meta.url), 'utf8');
const KEY = '0123456789abcdef'.repeat(2);
const SHIM = SHIM_SOURCE.replace('@LH_INVOKE_KEY@', KEY);
const FRAME = /^([0-9a-f]{32}):([1-9][0-9]*):(?:=|\+([0-9]+):)/;

// As WebKit hands the native side's answer to the page: its reply text as the message of an
// error; a call the native side let go of unanswered is fulfilled with undefined.
const delivered = (text) => (text === undefined ? undefined : Promise.reject(new Error(text)));

// Runs the shim in a fresh global whose "native side" reads the frames as the backend does and
// answers each whole call with the given function (pieces with an empty reply, or `piece`'s).
function shimmed(native, piece = () => 'onull') {
  const posted = [];
  const frames = [];
  const partial = new Map();
  const window = {
    console: { error: () => {} },
    TextDecoder,
    webkit: {
      messageHandlers: {
        lanternhook: {
          postMessage(frame) {
            frames.push(frame);
            const [head, key, call, total] = FRAME.exec(frame);
            assert.equal(key, KEY);
            const text = (partial.get(call) ?? '') + frame.slice(head.length);
            if (total !== undefined) {
              partial.set(call, text);
              return Promise.resolve(piece(frames.length)).then(delivered);
            }
            partial.delete(call);
            const message = JSON.parse(text);
            posted.push(message);
            return Promise.resolve(native(message)).then(delivered);
          },
        },
      },
    },
  };
  window.window = window;
  vm.runInNewContext(SHIM, window);
  return { window, posted, frames };
}

const ok = (value) => 'o' + JSON.stringify(value);
const refused = (error) => 'e' + JSON.stringify(error);

test('without the native handler there is no marker and every call rejects with a BridgeError', async () => {
  const window = { console };
  window.window = window;
  vm.runInNewContext(SHIM, window);
  assert.equal(isDesktopWebview(window), false);
  await assert.rejects(invoke('api_site_state', {}, window), BridgeError);
  await assert.rejects(listen('site-return', () => {}, window), BridgeError);
  assert.throws(() => new Channel(() => {}, window), BridgeError);
});

test('replies: a value, a bare refusal, a malformed reply, no answer and a failed transport', async () => {
  const replies = {
    good: async () => ok({ opened: true }),
    refused: async () => refused('site_session_missing'),
    refusedObject: async () => refused({ code: 'x' }),
    malformed: async () => 'o{not json',
    wrongShape: async () => JSON.stringify({ ok: true, value: 1 }),
    empty: async () => '',
    unanswered: async () => undefined,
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
  for (const cmd of ['malformed', 'wrongShape', 'empty', 'unanswered', 'transport']) {
    await assert.rejects(invoke(cmd, {}, window), (error) => error.name === 'BridgeError', cmd);
  }
  await assert.rejects(invoke('good', { big: 10n }, window), (error) => error.name === 'BridgeError');
});

test('the marker cannot be replaced by the page', () => {
  const { window } = shimmed(async () => ok(null));
  const internals = window.__LH_INTERNALS__;
  assert.throws(() => vm.runInNewContext('"use strict"; window.__LH_INTERNALS__ = {}', window));
  assert.equal(window.__LH_INTERNALS__, internals);
  vm.runInNewContext(SHIM, window);
  assert.equal(window.__LH_INTERNALS__, internals, 'a second injection keeps the first');
});

test('events: listen, delivery by the native side, unlisten', async () => {
  const { window, posted } = shimmed(async (message) => ok(message.cmd === 'plugin:event|listen' ? 7 : null));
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
  const { window, posted } = shimmed(async () => ok(null));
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

test('every call carries the key the shim was given, which the page cannot read', async () => {
  const { window, frames } = shimmed(async () => ok(null));
  await invoke('a', { x: 1 }, window);
  await invoke('b', {}, window);
  assert.deepEqual(
    frames.map((f) => f.slice(0, 35)),
    [`${KEY}:1:`, `${KEY}:2:`],
  );
  assert.equal(frames[0], `${KEY}:1:={"cmd":"a","args":{"x":1}}`);
  const visible = Object.getOwnPropertyNames(window).map((n) => String(window[n]));
  assert.equal(visible.some((v) => v.includes(KEY)), false);
  assert.equal(String(window.__LH_INTERNALS__.invoke).includes(KEY), false);
});

test('a long call travels in pieces that join to its text, surrogate pairs kept whole', async () => {
  const { window, posted, frames } = shimmed(async (message) => ok(message.args.text.length));
  const PIECE = 1 << 20;
  // An astral character right across the first piece's end.
  const prefix = '{"cmd":"big","args":{"text":"'.length;
  const text = 'a'.repeat(PIECE - prefix - 1) + '\u{1F600}' + 'b'.repeat(2 * PIECE);
  assert.equal(await invoke('big', { text }, window), text.length);
  assert.equal(posted.length, 1);
  assert.equal(posted[0].args.text, text);
  assert.ok(frames.length >= 3);
  for (const frame of frames) {
    const last = frame.charCodeAt(frame.length - 1);
    assert.ok(!(last >= 0xd800 && last <= 0xdbff), 'no piece ends inside a surrogate pair');
    assert.ok(frame.length <= PIECE + 64);
  }
  const total = JSON.stringify({ cmd: 'big', args: { text } }).length;
  assert.ok(frames.slice(0, -1).every((f) => f.includes(`:+${total}:`)));
});

test('a refused piece ends the call with its refusal', async () => {
  let answered = 0;
  const { window } = shimmed(
    async () => {
      answered += 1;
      return ok(null);
    },
    (n) => (n === 2 ? refused('The command message is too long.') : 'onull'),
  );
  await assert.rejects(
    invoke('big', { text: 'x'.repeat(5 << 20) }, window),
    (reason) => reason === 'The command message is too long.',
  );
  assert.equal(answered, 0);
});

test('byte arrays are written as JSON.stringify writes them, in pieces, and anything else is left to it', async () => {
  const { window, frames } = shimmed(async () => ok(null));
  const texts = [];
  const native = frames;
  const callText = () => {
    const text = native.map((f) => f.slice(FRAME.exec(f)[0].length)).join('');
    native.length = 0;
    return text;
  };
  const bytes = (n, f) => Array.from({ length: n }, (_, i) => f(i));
  const cases = [
    { name: 'file', args: { apiOrigin: 'https://localhost', bytes: bytes(3 << 20, (i) => (i * 2654435761) >>> 24), name: 'a.png' } },
    { name: 'edges', args: { bytes: bytes(5000, (i) => [0, 9, 10, 99, 100, 255, -0][i % 7]) } },
    { name: 'two', args: { a: bytes(4096, () => 7), text: '\u0001 "quoted" \ud83d\ude00', b: bytes(4097, () => 200) } },
    { name: 'not bytes', args: { bytes: bytes(5000, (i) => (i === 4000 ? 256 : 1)) } },
    { name: 'fractions', args: { bytes: bytes(5000, (i) => (i === 10 ? 1.5 : 1)) } },
    { name: 'texts', args: { bytes: bytes(5000, (i) => (i === 10 ? '1' : 1)) } },
    { name: 'hole', args: { bytes: (() => { const a = bytes(5000, () => 1); delete a[3]; return a; })() } },
    { name: 'small', args: { bytes: [1, 2, 3] } },
    { name: 'nested', args: { inner: { bytes: bytes(5000, () => 3) } } },
  ];
  for (const c of cases) {
    await invoke('x', c.args, window);
    texts.push(c.name);
    assert.equal(callText(), JSON.stringify({ cmd: 'x', args: c.args }), c.name);
  }
  assert.equal(texts.length, cases.length);
});

// Arrays whose text ends on, just before or just after a frame's end, whatever the last value's
// width: each crosses whole, with the length every frame announced.
test('a byte array ending at any place around a frame edge crosses whole', async () => {
  const { window, posted, frames } = shimmed(async () => ok(null));
  const PIECE = 1 << 20;
  const head = '{"cmd":"x","args":{"bytes":'.length;
  const failures = [];
  // Two leading values whose texts ("1," "10," "100,") sum to each width modulo 4: with 255s
  // ("255,") after them, the text can end on every unit around an edge.
  const leads = [[1, 1], [1, 10], [1, 100], [10, 100]];
  for (const edge of [PIECE, 2 * PIECE]) {
    for (const lead of leads) {
      for (const last of [7, 42, 255]) {
        const fixed = 1 + lead.reduce((n, v) => n + String(v).length + 1, 0) + String(last).length + 1;
        for (let slack = -8; slack <= 8; slack += 4) {
          const fill = Math.floor((edge + slack - head - fixed) / 4);
          const bytes = new Array(fill + 3).fill(255);
          bytes[0] = lead[0];
          bytes[1] = lead[1];
          bytes[bytes.length - 1] = last;
          const name = `[${lead}, 255 x ${fill}, ${last}]`;
          frames.length = 0;
          posted.length = 0;
          const expected = JSON.stringify({ cmd: 'x', args: { bytes } });
          try {
            await invoke('x', { bytes }, window);
          } catch (error) {
            failures.push(`${name}: ${error.message}`);
            continue;
          }
          const parts = frames.map((f) => FRAME.exec(f));
          const text = frames.map((f, i) => f.slice(parts[i][0].length)).join('');
          if (text !== expected) failures.push(`${name}: the text differs`);
          if (parts.slice(0, -1).some((part) => Number(part[3]) !== expected.length))
            failures.push(`${name}: a frame announced another length`);
        }
      }
    }
  }
  assert.deepEqual(failures, []);
});
