// The one error record of the command client, and the readers of the site's answers.

export const NETWORK_MESSAGE = 'Could not reach the CRM service. Check your connection and try again.';
export const STALE_MESSAGE = 'The workspace or session changed. Retry in the current workspace.';
export const INVALID_RESPONSE_MESSAGE = 'The CRM service returned an invalid response.';

export const STATUS_MESSAGES = Object.freeze({
  400: 'Check the information and try again.',
  401: 'Your session has expired. Sign in again.',
  402: 'Your workspace has reached a plan or usage limit.',
  403: 'You do not have access to this workspace or action.',
  404: 'That item could not be found.',
  409: 'This change conflicts with a newer update. Refresh and try again.',
  429: 'Too many requests. Wait a moment and try again.',
  500: 'The service hit an error. Try again shortly.',
  502: 'The service is temporarily unavailable.',
  503: 'The service is temporarily unavailable.',
});

const SITE_TEXT_STATUSES = new Set([400, 403, 404, 409, 422]);
const RETRYABLE_STATUSES = new Set([0, 408, 429, 500, 502, 503, 504]);
const CONTROL_CHARS = /[\u0000-\u001f\u007f]/g;
const MAX_RETRY_AFTER_SEC = 3600;

export class ApiError extends Error {
  constructor(message, { status = 0, code = 'request_failed', requestId = null, retryAfterSec = null, retryable = false } = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = Number.isInteger(status) ? status : 0;
    this.code = typeof code === 'string' && code !== '' ? code.slice(0, 100) : 'request_failed';
    this.requestId = typeof requestId === 'string' && requestId !== '' ? requestId.slice(0, 200) : null;
    this.retryAfterSec =
      typeof retryAfterSec === 'number' && Number.isFinite(retryAfterSec) && retryAfterSec >= 0 ? retryAfterSec : null;
    this.retryable = retryable === true;
  }
}

export function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function staleError() {
  return new ApiError(STALE_MESSAGE, { status: 0, code: 'stale_session', retryable: false });
}

// HTTP dates are read by hand: the engine's Date.parse accepts far more than the three forms HTTP allows.
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const IMF_FIXDATE = /^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{2}) ([A-Z][a-z]{2}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT$/;
const RFC850_DATE =
  /^(?:Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday), (\d{2})-([A-Z][a-z]{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) GMT$/;
const ASCTIME_DATE = /^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) ([A-Z][a-z]{2}) ([ \d]\d) (\d{2}):(\d{2}):(\d{2}) (\d{4})$/;

function utcMillis(year, monthName, day, hour, minute, second) {
  const month = MONTHS.indexOf(monthName);
  if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return null;
  const ms = Date.UTC(year, month, day, hour, minute, Math.min(second, 59));
  // Reject 31 Feb and the like instead of rolling over into the next month.
  return new Date(ms).getUTCDate() === day ? ms : null;
}

export function parseHttpDate(text, now) {
  let m = IMF_FIXDATE.exec(text);
  if (m) return utcMillis(Number(m[3]), m[2], Number(m[1]), Number(m[4]), Number(m[5]), Number(m[6]));
  m = RFC850_DATE.exec(text);
  if (m) {
    // Two-digit years more than 50 years ahead belong to the previous century.
    const thisYear = new Date(now).getUTCFullYear();
    let year = Math.floor(thisYear / 100) * 100 + Number(m[3]);
    if (year > thisYear + 50) year -= 100;
    return utcMillis(year, m[2], Number(m[1]), Number(m[4]), Number(m[5]), Number(m[6]));
  }
  m = ASCTIME_DATE.exec(text);
  if (m) return utcMillis(Number(m[6]), m[1], Number(m[2].trim()), Number(m[3]), Number(m[4]), Number(m[5]));
  return null;
}

export function parseRetryAfter(value, now = Date.now()) {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  if (/^\d+(?:\.\d+)?$/.test(text)) {
    return Math.min(MAX_RETRY_AFTER_SEC, Math.max(0, Math.ceil(Number(text))));
  }
  const at = parseHttpDate(text, now);
  if (at === null) return null;
  return Math.min(MAX_RETRY_AFTER_SEC, Math.max(0, Math.ceil((at - now) / 1000)));
}

export function errorFromResult(result, now = Date.now()) {
  const status = isPlainObject(result) ? result.status : undefined;
  const body = isPlainObject(result) ? result.body : undefined;
  const error = isPlainObject(body) && isPlainObject(body.error) ? body.error : null;
  const text = error && typeof error.message === 'string' ? error.message : null;

  let message = '';
  if (SITE_TEXT_STATUSES.has(status) && text !== null && text.length <= 500) {
    message = text.replace(CONTROL_CHARS, ' ').trim().slice(0, 240);
  }
  if (message === '') {
    message = STATUS_MESSAGES[status] ?? (status === 0 ? NETWORK_MESSAGE : 'The request could not be completed.');
  }

  let retryAfterSec = parseRetryAfter(isPlainObject(result) ? result.retryAfter : undefined, now);
  if (retryAfterSec === null) {
    const fromBody = error ? error.retryAfterSec : undefined;
    retryAfterSec = parseRetryAfter(fromBody === undefined || fromBody === null ? '' : String(fromBody), now);
  }

  return new ApiError(message, {
    status,
    code: error ? error.code : undefined,
    requestId: isPlainObject(body) ? body.requestId : undefined,
    retryAfterSec,
    retryable: error && typeof error.retryable === 'boolean' ? error.retryable : RETRYABLE_STATUSES.has(status),
  });
}

export function unpackEnvelope(result, now = Date.now()) {
  if (!isPlainObject(result) || !Number.isInteger(result.status)) {
    throw new ApiError(INVALID_RESPONSE_MESSAGE, { code: 'invalid_response' });
  }
  const { status, body } = result;
  if (status < 200 || status >= 300 || (isPlainObject(body) && body.ok === false)) {
    throw errorFromResult(result, now);
  }
  if (isPlainObject(body) && Object.hasOwn(body, 'ok')) {
    if (body.ok !== true) throw errorFromResult(result, now);
    const unpacked = {};
    if (Object.hasOwn(body, 'data')) unpacked.data = body.data;
    if (body.requestId !== undefined && body.requestId !== null && body.requestId !== '') unpacked.requestId = body.requestId;
    return unpacked;
  }
  return body ?? {};
}
