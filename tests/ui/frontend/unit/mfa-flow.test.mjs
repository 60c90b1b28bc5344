// The verification flow over the real command client, a fake native side and a fake clock.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createDesktopApiClient } from '../../../../ui/src/client.js';
import { MFA_CONTINUATION, MFA_TEXTS, MFA_UNCONFIRMED, createMfaFlow } from '../../../../ui/src/mfa-flow.js';

const flush = () => new Promise((resolve) => setImmediate(resolve));

function fakeClock() {
  let now = 0;
  let nextId = 0;
  const timers = new Map();
  return {
    get now() {
      return now;
    },
    schedule(fn, ms) {
      nextId += 1;
      timers.set(nextId, { at: now + ms, fn });
      return nextId;
    },
    unschedule(id) {
      timers.delete(id);
    },
    pending: () => timers.size,
    async advance(ms) {
      const end = now + ms;
      await flush();
      for (;;) {
        let due = null;
        for (const [id, timer] of timers) if (timer.at <= end && (!due || timer.at < due[1].at)) due = [id, timer];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
        await flush();
      }
      now = end;
      await flush();
    },
  };
}

const pending = (status = 400, code = 'PENDING', extra = {}) => ({
  status,
  body: { ok: false, error: { code, message: 'Not yet.', ...extra } },
  retryAfter: null,
});
const verified = (destination = null) => ({ status: 200, body: { ok: true, data: { mfaHandle: 'ch-1', destination }, requestId: 'r' } });

// The native side of one challenge: a 120 s device window on the fake clock; proofs answer PENDING
// unless a test says otherwise. An answer may be a value, a function of the call, or { hold: true }.
function fakeNative(clock, answers = {}) {
  const calls = [];
  const held = [];
  const invoke = (cmd, args) => {
    calls.push({ cmd, args, at: clock.now });
    const rule = answers[cmd];
    let answer;
    if (typeof rule === 'function') answer = rule(args, calls.filter((c) => c.cmd === cmd).length);
    else if (rule !== undefined) answer = rule;
    else if (cmd === 'api_mfa_device_state') {
      const remainingMs = Math.max(0, 120000 - clock.now);
      answer = remainingMs > 0 ? { phase: 'device', remainingMs, denied: false } : { phase: 'expired', remainingMs: 0, denied: false };
    } else if (cmd === 'api_sign_in_mfa') answer = args.method === 'device' ? pending() : verified();
    else if (cmd === 'api_open_site') answer = { opened: true };
    else answer = true;
    if (answer && answer.hold) return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
    if (answer && answer.reject !== undefined) return Promise.reject(answer.reject);
    return Promise.resolve(answer);
  };
  const of = (cmd) => calls.filter((c) => c.cmd === cmd);
  return { invoke, calls, held, of };
}

function setup(answers) {
  const clock = fakeClock();
  const native = fakeNative(clock, answers);
  const client = createDesktopApiClient('https://localhost', native.invoke);
  const states = [];
  let flow;
  const opened = [];
  flow = createMfaFlow({
    getClient: () => client,
    onState: (state) => states.push(state),
    // As the page does: open the site, then reset the screen, which cancels the flow.
    onApproved: async (approved) => {
      opened.push(approved);
      await client.openSite({ destination: approved.destination, mfaHandle: approved.mfaHandle ?? null });
      await flow.cancel();
    },
    timers: clock,
  });
  return { clock, native, client, flow, states, opened, last: () => states.at(-1) };
}

test('a phone that never answers: proofs every 15 s from 15 s, then the expiry ends the step', async () => {
  const t = setup();
  t.flow.start('ch-1', { matchNumber: 42 });
  assert.deepEqual(t.last(), { phase: 'device', busy: false, matchNumber: 42, message: '' });
  await t.clock.advance(130000);
  const proofs = t.native.of('api_sign_in_mfa');
  assert.deepEqual(proofs.map((p) => p.at), [15000, 30000, 45000, 60000, 75000, 90000, 105000]);
  assert.ok(proofs.every((p) => p.args.method === 'device' && p.args.challenge === 'ch-1'));
  const reads = t.native.of('api_mfa_device_state');
  assert.ok(reads.length >= 120 && reads.length <= 130, `about one read a second, got ${reads.length}`);
  assert.deepEqual(t.last(), { phase: 'ended', busy: false, matchNumber: null, message: MFA_TEXTS.mfaExpired });
  assert.equal(t.native.of('api_cancel_mfa').length, 1);
  assert.equal(t.clock.pending(), 0, 'no timer left behind');
});

test('rate limits delay the next proof', async () => {
  const cases = [
    [null, 75000],
    [20, 35000],
    [5, 30000],
  ];
  for (const [retryAfterSec, nextAt] of cases) {
    const t = setup({
      api_sign_in_mfa: (args, n) => (n === 1 ? pending(429, 'RATE_LIMITED', retryAfterSec === null ? {} : { retryAfterSec }) : { hold: true }),
    });
    t.flow.start('ch-1', { matchNumber: 42 });
    await t.clock.advance(16000);
    assert.equal(t.last().message, 'Waiting for approval on your device\u2026');
    assert.equal(t.last().phase, 'device');
    await t.clock.advance(80000);
    assert.deepEqual(t.native.of('api_sign_in_mfa').map((p) => p.at), [15000, nextAt], String(retryAfterSec));
  }
});

test('a device state that makes no sense ends the step', async () => {
  const cases = [
    [() => ({ phase: 'device', remainingMs: 120001, denied: false }), MFA_UNCONFIRMED],
    [(args, n) => ({ phase: 'device', remainingMs: n === 1 ? 100000 : 110000, denied: false }), MFA_TEXTS.mfaExpired],
    [() => ({ phase: 'expired', remainingMs: 0, denied: false }), MFA_TEXTS.mfaExpired],
    [() => ({ reject: 'Could not read MFA verification state' }), MFA_UNCONFIRMED],
  ];
  for (const [answer, message] of cases) {
    const t = setup({ api_mfa_device_state: answer });
    t.flow.start('ch-1', { matchNumber: 42 });
    await t.clock.advance(3000);
    assert.deepEqual(t.last(), { phase: 'ended', busy: false, matchNumber: null, message });
    assert.equal(t.native.of('api_cancel_mfa').length, 1);
  }
});

test('denial on the phone switches to code entry', async () => {
  const byState = setup({ api_mfa_device_state: { phase: 'code', remainingMs: null, denied: true } });
  byState.flow.start('ch-1', { matchNumber: 42 });
  await byState.clock.advance(2000);
  assert.deepEqual(byState.last(), { phase: 'code', busy: false, matchNumber: null, message: MFA_TEXTS.mfaDeviceDenied });
  assert.equal(byState.native.of('api_mfa_device_state').length, 1, 'reads stop in code entry');

  const byProof = setup({ api_sign_in_mfa: pending(401, 'UNAUTHENTICATED') });
  byProof.flow.start('ch-1', { matchNumber: 42 });
  await byProof.clock.advance(16000);
  assert.deepEqual(byProof.last(), { phase: 'code', busy: false, matchNumber: null, message: MFA_TEXTS.mfaDeviceDenied });

  const switched = setup({ api_mfa_device_state: { phase: 'code', remainingMs: null, denied: false } });
  switched.flow.start('ch-1', { matchNumber: 42 });
  await switched.clock.advance(10);
  assert.equal(switched.last().message, '');
});

test('a proof that fails otherwise leaves the outcome uncertain; going back cancels once', async () => {
  for (const failure of [pending(500, 'SERVER'), { reject: 'MFA_RESULT_UNCERTAIN' }]) {
    const t = setup({ api_sign_in_mfa: failure });
    t.flow.start('ch-1', { matchNumber: 42 });
    await t.clock.advance(20000);
    assert.deepEqual(t.last(), { phase: 'uncertain', busy: false, matchNumber: 42, message: MFA_UNCONFIRMED });
    assert.equal(t.native.of('api_sign_in_mfa').length, 1, 'an uncertain proof is never repeated');
    await t.flow.cancel();
    await t.flow.cancel();
    assert.equal(t.native.of('api_cancel_mfa').length, 1);
  }
});

test('approval while a proof is on its way: committed, then the proof opens the site', async () => {
  const t = setup({
    api_sign_in_mfa: { hold: true },
    api_mfa_device_state: (args, n) => (n <= 16 ? { phase: 'device', remainingMs: 120000 - (n - 1) * 1000, denied: false } : { phase: 'committed', remainingMs: null, denied: false }),
  });
  t.flow.start('ch-1', { matchNumber: 42 });
  await t.clock.advance(17000);
  assert.deepEqual(t.last(), { phase: 'opening', busy: true, matchNumber: null, message: MFA_TEXTS.mfaBusy });
  t.native.held[0].resolve(verified('/inbox'));
  await t.clock.advance(10);
  assert.deepEqual(t.opened, [{ destination: '/inbox', mfaHandle: 'ch-1' }]);
  assert.deepEqual(t.native.of('api_open_site').map((c) => c.args), [{ apiOrigin: 'https://localhost', destination: '/inbox', mfaHandle: 'ch-1' }]);
  assert.equal(t.last().phase, 'idle');
  assert.equal(t.native.of('api_cancel_mfa').length, 1, 'the used challenge is cancelled once by the reset');
});

test('using a code while a proof is in flight ignores the proof', async () => {
  const t = setup({ api_sign_in_mfa: (args) => (args.method === 'device' ? { hold: true } : verified()) });
  t.flow.start('ch-1', { matchNumber: 42 });
  await t.clock.advance(15500);
  assert.equal(t.native.held.length, 1);
  await t.flow.useCode();
  assert.deepEqual(t.last(), { phase: 'code', busy: false, matchNumber: null, message: '' });
  t.native.held[0].resolve(verified());
  await t.clock.advance(5000);
  assert.equal(t.last().phase, 'code');
  assert.deepEqual(t.native.of('api_open_site'), []);
  assert.equal(t.native.of('api_mfa_use_code').length, 1);

  const failing = setup({ api_mfa_use_code: { reject: 'MFA_CHALLENGE_EXPIRED' } });
  failing.flow.start('ch-1', { matchNumber: 42 });
  await failing.flow.useCode();
  assert.deepEqual(failing.last(), { phase: 'ended', busy: false, matchNumber: null, message: MFA_TEXTS.mfaExpired });
});

test('code entry: every error text', async () => {
  const cases = [
    [pending(400, 'INVALID_CODE'), 'code', MFA_TEXTS.mfaInvalid],
    [pending(401, 'UNAUTHENTICATED'), 'code', 'That code isn\u2019t right. Check it and try again.'],
    [pending(429, 'RATE_LIMITED'), 'code', 'Too many attempts. Wait a while before trying again.'],
    [pending(401, 'CHALLENGE_EXPIRED'), 'ended', MFA_TEXTS.mfaExpired],
    [{ reject: 'MFA_CHALLENGE_EXPIRED' }, 'ended', MFA_TEXTS.mfaExpired],
    [{ reject: 'MFA_RESULT_UNCERTAIN' }, 'uncertain', MFA_UNCONFIRMED],
    [{ reject: 'OS credential storage is unavailable' }, 'code', 'We couldn\u2019t sign you in just now. Try again in a moment.'],
    [{ reject: new Error('transport') }, 'code', MFA_TEXTS.errors.server],
    [pending(0, 'X'), 'code', MFA_TEXTS.errors.server],
  ];
  for (const [answer, phase, message] of cases) {
    const t = setup({ api_sign_in_mfa: answer });
    t.flow.start('ch-1');
    assert.deepEqual(t.last(), { phase: 'code', busy: false, matchNumber: null, message: '' });
    const sending = t.flow.submit(' 123456 ');
    assert.equal(t.last().busy, true);
    await sending;
    assert.deepEqual([t.last().phase, t.last().message, t.last().busy], [phase, message, false], JSON.stringify(answer).slice(0, 60));
    assert.deepEqual(t.native.of('api_sign_in_mfa')[0].args, { apiOrigin: 'https://localhost', challenge: 'ch-1', code: '123456' });
  }
});

test('verified, but the site does not open: continuation retries with the same handle', async () => {
  const t = setup({ api_open_site: (args, n) => (n === 1 ? { reject: 'site_session_failed' } : { opened: true }) });
  t.flow.start('ch-1', { matchNumber: 9 });
  assert.equal(t.last().phase, 'code', 'a match number outside 10 to 99 means code entry');
  await t.flow.submit('123456');
  await t.clock.advance(10);
  assert.deepEqual(t.last(), { phase: 'continuation', busy: false, matchNumber: null, message: MFA_CONTINUATION });
  await t.flow.resume();
  await t.clock.advance(10);
  const opens = t.native.of('api_open_site').map((c) => c.args.mfaHandle);
  assert.deepEqual(opens, ['ch-1', 'ch-1']);
  assert.equal(t.last().phase, 'idle');
  assert.equal(t.native.of('api_cancel_mfa').length, 1);

  const expired = setup({ api_open_site: { reject: 'MFA_CHALLENGE_EXPIRED' } });
  expired.flow.start('ch-1');
  await expired.flow.submit('123456');
  await expired.clock.advance(10);
  assert.deepEqual(expired.last(), { phase: 'ended', busy: false, matchNumber: null, message: MFA_TEXTS.mfaExpired });
});

test('an account step begun elsewhere makes the flow stale', async () => {
  const t = setup({ api_sign_in_mfa: { hold: true } });
  t.flow.start('ch-1');
  const sending = t.flow.submit('123456');
  const before = t.states.length;
  await t.client.signIn('a@b.example', 'pw').catch(() => {});
  t.native.held[0].resolve(verified());
  await sending;
  assert.equal(t.states.length, before, 'the late answer changes nothing');
  assert.deepEqual(t.native.of('api_open_site'), []);
});

test('starting the same challenge twice only repeats the state; another challenge replaces it', async () => {
  const t = setup();
  t.flow.start('ch-1', { matchNumber: 42 });
  await t.clock.advance(10);
  const reads = t.native.of('api_mfa_device_state').length;
  t.flow.start('ch-1', { matchNumber: 42 });
  assert.deepEqual(t.states.at(-1), t.states.at(-2));
  assert.equal(t.native.of('api_mfa_device_state').length, reads);
  assert.throws(() => t.flow.start(''), { message: 'Invalid native verification alias' });
  t.flow.start('ch-2');
  await t.clock.advance(10);
  assert.deepEqual(t.native.of('api_cancel_mfa').map((c) => c.args.challenge), ['ch-1']);
  await t.flow.cancel();
  assert.deepEqual(t.native.of('api_cancel_mfa').map((c) => c.args.challenge), ['ch-1', 'ch-2']);
  assert.equal(t.last().phase, 'idle');
});
