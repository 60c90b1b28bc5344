import test from 'node:test';
import assert from 'node:assert/strict';
import {
  ApiError,
  NETWORK_MESSAGE,
  STATUS_MESSAGES,
  errorFromResult,
  parseRetryAfter,
  staleError,
  unpackEnvelope,
} from '../../../../ui/src/errors.js';

const NOW = Date.UTC(2026, 11, 14, 9, 0, 0);

test('Retry-After values, on a fixed clock', () => {
  const cases = [
    ['120', 120],
    ['0.2', 1],
    ['7200', 3600],
    ['  45  ', 45],
    ['0', 0],
    ['Mon, 14 Dec 2026 09:10:00 GMT', 600],
    ['Mon, 14 Dec 2026 09:00:00 GMT', 0],
    ['Sun, 13 Dec 2026 09:00:00 GMT', 0],
    ['Monday, 14-Dec-26 09:01:00 GMT', 60],
    ['Mon Dec 14 09:00:30 2026', 30],
    ['Mon, 14 Dec 2026 12:00:00 GMT', 3600],
    ['-5', null],
    ['+5', null],
    ['1e3', null],
    ['soon', null],
    ['', null],
    ['2026-12-14T09:10:00Z', null],
    ['Mon, 31 Feb 2026 09:10:00 GMT', null],
    ['Mon, 14 Dec 2026 09:10:00 PST', null],
    [120, null],
    [null, null],
  ];
  for (const [value, expected] of cases) {
    assert.equal(parseRetryAfter(value, NOW), expected, JSON.stringify(value));
  }
});

test('ApiError keeps its fields within bounds', () => {
  const e = new ApiError('m', { status: '401', code: 'x'.repeat(150), requestId: '', retryAfterSec: -1, retryable: 'yes' });
  assert.equal(e.name, 'ApiError');
  assert.ok(e instanceof Error);
  assert.deepEqual([e.status, e.code.length, e.requestId, e.retryAfterSec, e.retryable], [0, 100, null, null, false]);
  const d = new ApiError('m', { code: '' });
  assert.equal(d.code, 'request_failed');
  assert.equal(new ApiError('m', { retryAfterSec: Infinity }).retryAfterSec, null);
});

test('errorFromResult chooses the sentence by status', () => {
  const body = (message, extra = {}) => ({ ok: false, requestId: 'req-1', error: { code: 'E', message, ...extra } });
  const cases = [
    [{ status: 400, body: body('x'.repeat(600)) }, STATUS_MESSAGES[400]],
    [{ status: 400, body: body('  Pick\u0000 a\nname  ') }, 'Pick  a name'],
    [{ status: 422, body: body('') }, 'The request could not be completed.'],
    [{ status: 422, body: body('   ') }, 'The request could not be completed.'],
    [{ status: 401, body: body('Token bad') }, 'Your session has expired. Sign in again.'],
    [{ status: 402, body: body('plan') }, STATUS_MESSAGES[402]],
    [{ status: 409, body: body('y'.repeat(300)) }, 'y'.repeat(240)],
    [{ status: 0, body: null }, NETWORK_MESSAGE],
    [{ status: 418, body: null }, 'The request could not be completed.'],
    [{ status: 503, body: 'oops' }, 'The service is temporarily unavailable.'],
  ];
  for (const [result, message] of cases) {
    assert.equal(errorFromResult(result, NOW).message, message, JSON.stringify(result).slice(0, 80));
  }
});

test('errorFromResult fields: code, request id, retry time and retryable', () => {
  const e = errorFromResult({ status: 429, body: { requestId: 'r9', error: { code: 'RATE', retryAfterSec: 30 } }, retryAfter: 'later' }, NOW);
  assert.deepEqual([e.status, e.code, e.requestId, e.retryAfterSec, e.retryable], [429, 'RATE', 'r9', 30, true]);
  const header = errorFromResult({ status: 429, body: { error: { retryAfterSec: 30 } }, retryAfter: '12' }, NOW);
  assert.equal(header.retryAfterSec, 12);
  const textual = errorFromResult({ status: 429, body: { error: { retryAfterSec: '7' } }, retryAfter: null }, NOW);
  assert.equal(textual.retryAfterSec, 7);
  const none = errorFromResult({ status: 400, body: { error: { code: 7 } } }, NOW);
  assert.deepEqual([none.code, none.requestId, none.retryAfterSec, none.retryable], ['request_failed', null, null, false]);
  const siteSays = errorFromResult({ status: 500, body: { error: { retryable: false } } }, NOW);
  assert.equal(siteSays.retryable, false);
  for (const status of [0, 408, 429, 500, 502, 503, 504]) assert.equal(errorFromResult({ status, body: {} }).retryable, true);
  for (const status of [400, 401, 404, 422]) assert.equal(errorFromResult({ status, body: {} }).retryable, false);
});

test('unpackEnvelope', () => {
  assert.deepEqual(unpackEnvelope({ status: 200, body: { ok: true, data: { a: 1 }, requestId: 'r' } }), { data: { a: 1 }, requestId: 'r' });
  assert.deepEqual(unpackEnvelope({ status: 200, body: { ok: true, requestId: '' } }), {});
  assert.deepEqual(unpackEnvelope({ status: 201, body: { plain: true } }), { plain: true });
  assert.deepEqual(unpackEnvelope({ status: 204, body: null }), {});
  const failures = [
    [{ status: '200', body: { ok: true } }, 'invalid_response'],
    [null, 'invalid_response'],
    [{ status: 200.5, body: {} }, 'invalid_response'],
    [{ status: 200, body: { ok: false, error: { code: 'NOPE', message: 'No.' } } }, 'NOPE'],
    [{ status: 200, body: { ok: 'yes' } }, 'request_failed'],
    [{ status: 404, body: { ok: true, data: {} } }, 'request_failed'],
  ];
  for (const [result, code] of failures) {
    assert.throws(() => unpackEnvelope(result), (e) => e instanceof ApiError && e.code === code, JSON.stringify(result));
  }
  assert.throws(() => unpackEnvelope({ status: '200' }), { message: 'The CRM service returned an invalid response.' });
});

test('the stale error', () => {
  const e = staleError();
  assert.deepEqual([e.message, e.code, e.status, e.retryable], [
    'The workspace or session changed. Retry in the current workspace.',
    'stale_session',
    0,
    false,
  ]);
});
