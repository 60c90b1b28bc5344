import test from 'node:test';
import assert from 'node:assert/strict';
import { createDesktopApiClient } from '../../../../ui/src/client.js';
import { ApiError, NETWORK_MESSAGE } from '../../../../ui/src/errors.js';
import { BridgeError } from '../../../../ui/src/bridge.js';

const ORIGIN = 'https://localhost';

// A fake bridge: every call is recorded and answered by the handler for its command, or left pending.
function fakeInvoke(handlers = {}) {
  const calls = [];
  const pending = [];
  const invoke = (cmd, args) => {
    calls.push({ cmd, args });
    const handler = handlers[cmd];
    if (handler) return handler(args);
    return new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject }));
  };
  return { invoke, calls, pending };
}

const ok = (data, requestId = 'req-1') => ({ status: 200, body: { ok: true, data, requestId }, retryAfter: null });

async function rejectsWith(promise, expected) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof ApiError, `not an ApiError: ${error}`);
    for (const [key, value] of Object.entries(expected)) assert.equal(error[key], value, key);
    return true;
  });
}

test('origin check at creation', () => {
  assert.equal(createDesktopApiClient('https://localhost/', () => {}).origin, ORIGIN);
  const refused = [
    ['not a url', 'Choose a valid CRM API environment.'],
    [42, 'Choose a valid CRM API environment.'],
    ['http://localhost', 'This CRM API environment is not approved.'],
    ['https://localhost:8443', 'This CRM API environment is not approved.'],
    ['https://user@localhost', 'This CRM API environment is not approved.'],
    ['https://localhost/app', 'This CRM API environment is not approved.'],
    ['https://localhost/?x=1', 'This CRM API environment is not approved.'],
    ['https://localhost/#x', 'This CRM API environment is not approved.'],
    ['https://unknown.example', 'This CRM API environment is not approved.'],
  ];
  for (const [origin, message] of refused) {
    assert.throws(() => createDesktopApiClient(origin, () => {}), { code: 'invalid_api_origin', message }, String(origin));
  }
});

test('siteState sends apiOrigin only and checks the answer', async () => {
  const bridge = fakeInvoke({ api_site_state: async () => ({ mode: 'hosted', signedIn: false, reachable: true, extra: 1 }) });
  const client = createDesktopApiClient(ORIGIN, bridge.invoke);
  assert.deepEqual(await client.siteState(), { mode: 'hosted', signedIn: false, reachable: true });
  assert.deepEqual(bridge.calls, [{ cmd: 'api_site_state', args: { apiOrigin: ORIGIN } }]);
  for (const answer of [null, { mode: 'other', signedIn: true, reachable: true }, { mode: 'hosted', signedIn: 'yes', reachable: true }]) {
    const c = createDesktopApiClient(ORIGIN, async () => answer);
    await rejectsWith(c.siteState(), { code: 'site_state_unavailable', retryable: true });
  }
  const missing = createDesktopApiClient(ORIGIN, () => Promise.reject(new BridgeError('unavailable')));
  await rejectsWith(missing.siteState(), { code: 'site_state_unavailable' });
});

test('openSite destinations: unsafe ones are sent as null without failing', async () => {
  const bridge = fakeInvoke({ api_open_site: async () => ({ opened: true }) });
  const client = createDesktopApiClient(ORIGIN, bridge.invoke);
  const cases = [
    ['/inbox?x=1', '/inbox?x=1'],
    ['/' + 'a'.repeat(2047), '/' + 'a'.repeat(2047)],
    ['/' + 'a'.repeat(2048), null],
    ['//evil.example', null],
    ['/\\evil', null],
    ['/a b', null],
    ['/a#b', null],
    ['/a\\b', null],
    ['/a\u007f', null],
    ['inbox', null],
    [42, null],
    [undefined, null],
  ];
  for (const [destination, sent] of cases) {
    assert.deepEqual(await client.openSite({ destination }), { opened: true });
    assert.deepEqual(bridge.calls.at(-1).args, { apiOrigin: ORIGIN, destination: sent }, String(destination).slice(0, 40));
  }
  assert.equal(client.sessionGeneration, cases.length);
});

test('openSite failures', async () => {
  const refusing = (reason) => createDesktopApiClient(ORIGIN, () => Promise.reject(reason));
  await rejectsWith(refusing('site_session_missing').openSite(), {
    code: 'site_session_missing',
    message: 'Your sign-in could not be confirmed. Sign in again.',
    retryable: false,
  });
  await rejectsWith(refusing('site_session_failed').openSite(), { code: 'site_open_failed', retryable: true });
  await rejectsWith(refusing('MFA_CHALLENGE_EXPIRED').openSite(), { code: 'site_open_failed' });
  await rejectsWith(refusing('MFA_CHALLENGE_EXPIRED').openSite({ mfaHandle: 'h-1' }), { code: 'CHALLENGE_EXPIRED', status: 401 });
  const closed = createDesktopApiClient(ORIGIN, async () => ({ opened: false }));
  await rejectsWith(closed.openSite(), { code: 'site_open_failed' });
  assert.equal(closed.sessionGeneration, 0);
  for (const handle of ['', 'a\u0001b', 'x'.repeat(4097), 7]) {
    const bridge = fakeInvoke();
    await rejectsWith(createDesktopApiClient(ORIGIN, bridge.invoke).openSite({ mfaHandle: handle }), {
      code: 'validation_error',
      message: 'This sign-in continuation is unavailable.',
    });
    assert.equal(bridge.calls.length, 0);
  }
});

test('openSite overlapping a completed verification is stale even though the window opened', async () => {
  const bridge = fakeInvoke({ api_sign_in_mfa: async () => ok({ mfaHandle: 'h' }) });
  const client = createDesktopApiClient(ORIGIN, bridge.invoke);
  const opening = client.openSite();
  await client.completeMfa('challenge-1', '123456');
  bridge.pending[0].resolve({ opened: true });
  await rejectsWith(opening, { code: 'stale_session' });
});

test('openSiteEntry, openEmailLink and openAccountLink', async () => {
  const bridge = fakeInvoke({
    api_open_site_entry: async () => ({ opened: true }),
    api_open_email_link: async () => ({ opened: true }),
    api_open_account_link: async () => ({ opened: true }),
  });
  const client = createDesktopApiClient(ORIGIN, bridge.invoke);
  await client.openSiteEntry('provider', 'apple');
  await client.openSiteEntry('signin');
  assert.deepEqual(bridge.calls.map((c) => c.args), [
    { apiOrigin: ORIGIN, entry: 'provider', provider: 'apple' },
    { apiOrigin: ORIGIN, entry: 'signin', provider: null },
  ]);
  for (const [entry, provider] of [['provider', undefined], ['signin', 'apple'], ['provider', 'google'], ['home', undefined]]) {
    await rejectsWith(client.openSiteEntry(entry, provider), { code: 'validation_error', message: 'Choose a supported sign-in option.' });
  }
  await client.openEmailLink('  https://localhost/verify/abc  ');
  assert.deepEqual(bridge.calls.at(-1).args, { apiOrigin: ORIGIN, link: 'https://localhost/verify/abc' });
  for (const link of ['   ', 'x'.repeat(2049), 'https://a\u0000b', null]) {
    await rejectsWith(client.openEmailLink(link), { code: 'validation_error', message: 'Paste the complete link from your LanternHook email.' });
  }
  await rejectsWith(client.openAccountLink('admin'), { code: 'validation_error', message: 'Choose a valid account link.' });
  const calls = bridge.calls.length;
  await client.openAccountLink('privacy');
  assert.equal(bridge.calls.length, calls + 1);

  const failing = createDesktopApiClient(ORIGIN, async () => ({ opened: false }));
  await rejectsWith(failing.openSiteEntry('forgot'), {
    code: 'site_open_failed',
    message: 'The website sign-in could not be opened. Check your connection and try again.',
  });
  await rejectsWith(failing.openEmailLink('https://localhost/verify/x'), { code: 'email_link_invalid', retryable: false });
  await rejectsWith(failing.openAccountLink('terms'), { code: 'account_link_failed', retryable: true });
});

test('signIn argument checks and what is sent', async () => {
  const bridge = fakeInvoke({ api_sign_in: async () => ok({ name: 'A' }) });
  const client = createDesktopApiClient(ORIGIN, bridge.invoke);
  await client.signIn(' a@b.example ', '', 'continue');
  assert.deepEqual(bridge.calls[0].args, { apiOrigin: ORIGIN, email: 'a@b.example', password: '', action: 'continue' });
  await client.signIn('a@b.example', ' pw ');
  assert.deepEqual(bridge.calls[1].args, { apiOrigin: ORIGIN, email: 'a@b.example', password: ' pw ' });
  const refused = [
    [['a@b.example', ''], 'Enter your email and password.'],
    [['   ', 'pw'], 'Enter your email and password.'],
    [['a@b.example', '', 'register'], 'Enter your email and password.'],
    [['a@b.example', 'pw', 'delete'], 'Choose a valid account action.'],
  ];
  for (const [args, message] of refused) await rejectsWith(client.signIn(...args), { code: 'validation_error', message });
  assert.equal(bridge.calls.length, 2);
  assert.equal(client.authMutationObservation, 2);
});

test('signIn outcomes', async () => {
  const answer = (data) => createDesktopApiClient(ORIGIN, async () => ok(data));
  assert.deepEqual(await answer({ status: 'check_email', email: 'a@b.example', sent: null, isNew: true }).signIn('a@b.example', 'pw'), {
    status: 'check_email',
    email: 'a@b.example',
    sent: null,
    isNew: true,
  });
  await rejectsWith(answer({ status: 'check_email', email: 'a@b.example', isNew: true }).signIn('a@b.example', 'pw'), {
    code: 'invalid_response',
    message: 'The email confirmation response was incomplete. Try again.',
  });
  assert.deepEqual(await answer({ status: 'mfa_enrol_required' }).signIn('a@b.example', 'pw'), { mfaEnrolRequired: true });
  const device = await answer({ mfaRequired: true, challenge: 'c1', mfa: { methods: ['code', 'device'], matchNumber: 42 } }).signIn('a@b.example', 'pw');
  assert.deepEqual(device, { mfaRequired: true, challenge: 'c1', requestId: 'req-1', device: { matchNumber: 42 } });
  for (const matchNumber of [9, 100, 42.5, '42']) {
    const codeOnly = await answer({ mfa_required: true, challenge: 'c1', mfa: { methods: ['device'], matchNumber } }).signIn('a@b.example', 'pw');
    assert.equal(codeOnly.device, undefined, String(matchNumber));
  }
  await rejectsWith(answer({ mfaRequired: true, challenge: '' }).signIn('a@b.example', 'pw'), {
    code: 'invalid_response',
    message: 'The sign-in response was incomplete. Try again.',
  });
  const success = answer({ destination: '/inbox', requestId: 'inner' });
  assert.deepEqual(await success.signIn('a@b.example', 'pw'), { destination: '/inbox', requestId: 'req-1' });
  assert.equal(success.sessionGeneration, 1);
  const refusedBySite = createDesktopApiClient(ORIGIN, async () => ({
    status: 404,
    body: { ok: false, error: { code: 'ACCOUNT_NOT_FOUND', message: 'No account.' } },
    retryAfter: null,
  }));
  await rejectsWith(refusedBySite.signIn('a@b.example', 'pw'), { code: 'ACCOUNT_NOT_FOUND', status: 404, message: 'No account.' });
});

test('native refusals keep their sentence; a missing bridge or failed transport is a network error', async () => {
  const refusal = 'This app can connect only to its configured LanternHook website';
  await rejectsWith(createDesktopApiClient(ORIGIN, () => Promise.reject(refusal)).signIn('a@b.example', 'pw'), {
    message: refusal,
    code: 'command_refused',
    status: 0,
    retryable: false,
  });
  await rejectsWith(createDesktopApiClient(ORIGIN, () => Promise.reject('OS credential storage is unavailable')).completeMfa('c', '1'), {
    message: 'OS credential storage is unavailable',
    retryable: false,
  });
  for (const reason of [new BridgeError('gone'), new TypeError('x'), '', { code: 1 }]) {
    await rejectsWith(createDesktopApiClient(ORIGIN, () => Promise.reject(reason)).signIn('a@b.example', 'pw'), {
      message: NETWORK_MESSAGE,
      code: 'network_error',
      retryable: true,
    });
  }
  const thrower = createDesktopApiClient(ORIGIN, () => {
    throw new BridgeError('sync');
  });
  await rejectsWith(thrower.completeDeviceMfa('c'), { code: 'network_error' });
});

test('verification: bare codes, stale answers and counters', async () => {
  const reject = (reason) => createDesktopApiClient(ORIGIN, () => Promise.reject(reason));
  await rejectsWith(reject('MFA_CHALLENGE_EXPIRED').completeMfa('c', '123456'), {
    code: 'CHALLENGE_EXPIRED',
    status: 401,
    message: 'This sign-in step expired. Start again.',
  });
  await rejectsWith(reject('MFA_RESULT_UNCERTAIN').completeDeviceMfa('c'), {
    code: 'MFA_RESULT_UNCERTAIN',
    status: 0,
    retryable: false,
    message: "We couldn't confirm this sign-in. Start again.",
  });
  for (const [challenge, code] of [['', '1'], ['c', '   '], ['c', 'x'.repeat(65)], ['c', '12\u00003'], ['x'.repeat(4097), '1']]) {
    await rejectsWith(createDesktopApiClient(ORIGIN, () => {}).completeMfa(challenge, code), {
      code: 'validation_error',
      message: 'Enter an authenticator or recovery code.',
    });
  }
  await rejectsWith(createDesktopApiClient(ORIGIN, () => {}).completeDeviceMfa(''), { code: 'stale_session' });

  const bridge = fakeInvoke({ api_cancel_mfa: async () => true });
  const client = createDesktopApiClient(ORIGIN, bridge.invoke);
  const verifying = client.completeMfa('c', ' 123456 ');
  assert.equal(client.authMutationObservation, 1, 'the counter moves before the first await');
  assert.deepEqual(bridge.calls[0].args, { apiOrigin: ORIGIN, challenge: 'c', code: '123456' });
  assert.equal(await client.cancelMfa('c'), true);
  bridge.pending[0].resolve(ok({ mfaHandle: 'c' }));
  await rejectsWith(verifying, { code: 'stale_session' });
  assert.equal(client.sessionGeneration, 0);

  const again = fakeInvoke();
  const c2 = createDesktopApiClient(ORIGIN, again.invoke);
  const first = c2.completeMfa('c', '1');
  const second = c2.signIn('a@b.example', 'pw');
  again.pending[0].reject('MFA_CHALLENGE_EXPIRED');
  await rejectsWith(first, { code: 'stale_session' });
  again.pending[1].resolve(ok({ mfaHandle: 'c', destination: '/x' }));
  assert.deepEqual(await second, { mfaHandle: 'c', destination: '/x', requestId: 'req-1' });

  const device = fakeInvoke({ api_sign_in_mfa: async () => ok({ mfaHandle: 'c' }) });
  const c3 = createDesktopApiClient(ORIGIN, device.invoke);
  assert.deepEqual(await c3.completeDeviceMfa('c'), { mfaHandle: 'c', requestId: 'req-1' });
  assert.deepEqual(device.calls[0].args, { apiOrigin: ORIGIN, challenge: 'c', method: 'device' });
  assert.equal(c3.sessionGeneration, 1);
});

test('mfaDeviceState answer shapes', async () => {
  const read = (answer) => createDesktopApiClient(ORIGIN, async () => answer).mfaDeviceState('c');
  const good = [
    { phase: 'device', remainingMs: 1, denied: false },
    { phase: 'device', remainingMs: 120000, denied: false },
    { phase: 'code', remainingMs: null, denied: true },
    { phase: 'committed', remainingMs: null, denied: false },
    { phase: 'expired', remainingMs: 0, denied: false },
  ];
  for (const answer of good) assert.deepEqual(await read(answer), answer);
  const bad = [
    { phase: 'device', remainingMs: 120001, denied: false },
    { phase: 'device', remainingMs: 5000, denied: true },
    { phase: 'device', remainingMs: 0, denied: false },
    { phase: 'device', remainingMs: 10.5, denied: false },
    { phase: 'expired', remainingMs: null, denied: false },
    { phase: 'committed', remainingMs: null, denied: true },
    { phase: 'code', remainingMs: 5, denied: false },
    { phase: 'code', remainingMs: null, denied: 'no' },
    { phase: 'device', remainingMs: 5000, denied: false, extra: 1 },
    { phase: 'device', remainingMs: 5000 },
    null,
  ];
  for (const answer of bad) {
    await rejectsWith(read(answer), { code: 'mfa_state_unavailable', message: 'The sign-in state could not be confirmed. Start again.' });
  }
  await rejectsWith(createDesktopApiClient(ORIGIN, () => Promise.reject('x')).mfaDeviceState('c'), { code: 'mfa_state_unavailable' });
  await rejectsWith(createDesktopApiClient(ORIGIN, () => {}).mfaDeviceState('c\u0001'), { code: 'stale_session' });

  const bridge = fakeInvoke({ api_mfa_use_code: async () => true });
  const client = createDesktopApiClient(ORIGIN, bridge.invoke);
  const reading = client.mfaDeviceState('c');
  assert.equal(await client.useMfaCode('c'), true);
  bridge.pending[0].resolve({ phase: 'code', remainingMs: null, denied: false });
  await rejectsWith(reading, { code: 'stale_session' });
  assert.equal(client.authMutationObservation, 1, 'a state read begins no account step');
});

test('useMfaCode and cancelMfa pass rejections on unchanged', async () => {
  const reason = 'This verification is unavailable';
  await assert.rejects(createDesktopApiClient(ORIGIN, () => Promise.reject(reason)).useMfaCode('c'), (e) => e === reason);
  await assert.rejects(createDesktopApiClient(ORIGIN, () => Promise.reject(reason)).cancelMfa('c'), (e) => e === reason);
  await rejectsWith(createDesktopApiClient(ORIGIN, async () => 'true').useMfaCode('c'), { code: 'stale_session' });
  assert.equal(await createDesktopApiClient(ORIGIN, async () => false).cancelMfa('c'), false);
});
