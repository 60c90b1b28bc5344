// The desktop command client: the page's only way to the native side.
import { APPROVED_API_ORIGINS } from './config.js';
import { ApiError, NETWORK_MESSAGE, isPlainObject, staleError, unpackEnvelope } from './errors.js';

const CONTROL = /[\u0000-\u001f\u007f]/;
const DESTINATION_FORBIDDEN = /[\u0000-\u0020\u007f\\#]/;
const SIGN_IN_ACTIONS = ['continue', 'register', 'send_link', 'resend_registration'];
const PASSWORDLESS_ACTIONS = ['continue', 'send_link', 'resend_registration'];
const SITE_ENTRIES = ['signin', 'create', 'forgot', 'provider'];
const ENTRY_PROVIDERS = ['apple', 'microsoft', 'linkedin'];
const ACCOUNT_LINKS = ['terms', 'privacy', 'forgot', 'signin', 'create', 'approval'];

const EXPIRED_MESSAGE = 'This sign-in step expired. Start again.';
const UNCERTAIN_MESSAGE = "We couldn't confirm this sign-in. Start again.";
const SITE_OPEN_MESSAGE = 'The website could not be opened. Check your connection and try again.';
const SITE_ENTRY_MESSAGE = 'The website sign-in could not be opened. Check your connection and try again.';
const MFA_STATE_MESSAGE = 'The sign-in state could not be confirmed. Start again.';

function validationError(message) {
  return new ApiError(message, { code: 'validation_error' });
}

function expiredError() {
  return new ApiError(EXPIRED_MESSAGE, { status: 401, code: 'CHALLENGE_EXPIRED' });
}

// A command that refused with a sentence keeps that sentence; only a missing bridge or a failed
// transport (an Error, not a text) is a connection problem.
export function invokeFailure(reason) {
  if (typeof reason === 'string') {
    const text = reason.replace(/[\u0000-\u001f\u007f]/g, ' ').trim().slice(0, 500);
    if (text !== '') return new ApiError(text, { code: 'command_refused', retryable: false });
  }
  return new ApiError(NETWORK_MESSAGE, { code: 'network_error', retryable: true });
}

function isChallenge(value) {
  return typeof value === 'string' && value !== '' && value.length <= 4096;
}

function safeDestination(destination) {
  if (typeof destination !== 'string' || destination.length > 2048) return null;
  if (!destination.startsWith('/') || destination[1] === '/' || destination[1] === '\\') return null;
  return DESTINATION_FORBIDDEN.test(destination) ? null : destination;
}

function checkOrigin(origin, approved) {
  let url;
  try {
    if (typeof origin !== 'string') throw new TypeError('origin');
    url = new URL(origin);
  } catch {
    throw new ApiError('Choose a valid CRM API environment.', { code: 'invalid_api_origin' });
  }
  const bare =
    url.protocol === 'https:' && !url.username && !url.password && !url.port && url.pathname === '/' && !url.search && !url.hash;
  if (!bare || !approved.includes(url.origin)) {
    throw new ApiError('This CRM API environment is not approved.', { code: 'invalid_api_origin' });
  }
  return url.origin;
}

function deviceStateValid(answer) {
  if (!isPlainObject(answer)) return false;
  const keys = Object.keys(answer).sort();
  if (keys.length !== 3 || keys[0] !== 'denied' || keys[1] !== 'phase' || keys[2] !== 'remainingMs') return false;
  const { phase, remainingMs, denied } = answer;
  if (typeof denied !== 'boolean') return false;
  switch (phase) {
    case 'device':
      return Number.isInteger(remainingMs) && remainingMs >= 1 && remainingMs <= 120000 && denied === false;
    case 'code':
      return remainingMs === null;
    case 'committed':
      return remainingMs === null && denied === false;
    case 'expired':
      return remainingMs === 0 && denied === false;
    default:
      return false;
  }
}

export function createDesktopApiClient(origin, invoke, approved = APPROVED_API_ORIGINS) {
  const apiOrigin = checkOrigin(origin, approved);
  let sessionGeneration = 0;
  let authMutationObservation = 0;

  const send = (cmd, args = {}) => {
    try {
      return Promise.resolve(invoke(cmd, { apiOrigin, ...args }));
    } catch (error) {
      return Promise.reject(error);
    }
  };

  // Runs synchronously, before the caller's first await, so a screen sees the counter move at once.
  const beginAccountStep = () => {
    if (authMutationObservation >= Number.MAX_SAFE_INTEGER) throw staleError();
    authMutationObservation += 1;
    return authMutationObservation;
  };

  const verify = async (args) => {
    const step = beginAccountStep();
    const generation = sessionGeneration;
    const changed = () => generation !== sessionGeneration || step !== authMutationObservation;
    let result;
    try {
      result = await send('api_sign_in_mfa', args);
    } catch (reason) {
      if (changed()) throw staleError();
      if (reason === 'MFA_CHALLENGE_EXPIRED') throw expiredError();
      if (reason === 'MFA_RESULT_UNCERTAIN') throw new ApiError(UNCERTAIN_MESSAGE, { status: 0, code: 'MFA_RESULT_UNCERTAIN' });
      throw invokeFailure(reason);
    }
    if (changed()) throw staleError();
    const unpacked = unpackEnvelope(result);
    sessionGeneration += 1;
    return { ...(isPlainObject(unpacked.data) ? unpacked.data : {}), requestId: unpacked.requestId ?? null };
  };

  return Object.freeze({
    get origin() {
      return apiOrigin;
    },
    get authMutationObservation() {
      return authMutationObservation;
    },
    get sessionGeneration() {
      return sessionGeneration;
    },

    async siteState() {
      const failure = () =>
        new ApiError('The app could not check its website session. Retry, or sign in again.', {
          code: 'site_state_unavailable',
          retryable: true,
        });
      let answer;
      try {
        answer = await send('api_site_state');
      } catch {
        throw failure();
      }
      if (
        !isPlainObject(answer) ||
        (answer.mode !== 'hosted' && answer.mode !== 'legacy') ||
        typeof answer.signedIn !== 'boolean' ||
        typeof answer.reachable !== 'boolean'
      ) {
        throw failure();
      }
      return { mode: answer.mode, signedIn: answer.signedIn, reachable: answer.reachable };
    },

    async openSite({ destination = null, mfaHandle = null } = {}) {
      const withHandle = mfaHandle !== null && mfaHandle !== undefined;
      if (withHandle && (typeof mfaHandle !== 'string' || mfaHandle === '' || mfaHandle.length > 4096 || CONTROL.test(mfaHandle))) {
        throw validationError('This sign-in continuation is unavailable.');
      }
      const args = { destination: safeDestination(destination) };
      if (withHandle) args.mfaHandle = mfaHandle;
      const generation = sessionGeneration;
      const observation = authMutationObservation;
      const changed = () => generation !== sessionGeneration || observation !== authMutationObservation;
      const openFailed = () => new ApiError(SITE_OPEN_MESSAGE, { code: 'site_open_failed', retryable: true });
      let answer;
      try {
        answer = await send('api_open_site', args);
      } catch (reason) {
        if (changed()) throw staleError();
        if (withHandle && reason === 'MFA_CHALLENGE_EXPIRED') throw expiredError();
        if (reason === 'site_session_missing') {
          throw new ApiError('Your sign-in could not be confirmed. Sign in again.', { code: 'site_session_missing' });
        }
        throw openFailed();
      }
      if (changed()) throw staleError();
      if (!isPlainObject(answer) || answer.opened !== true) throw openFailed();
      sessionGeneration += 1;
      return { opened: true };
    },

    async openSiteEntry(entry, provider = null) {
      const needsProvider = entry === 'provider';
      const providerOk = needsProvider ? ENTRY_PROVIDERS.includes(provider) : provider === null || provider === undefined;
      if (!SITE_ENTRIES.includes(entry) || !providerOk) throw validationError('Choose a supported sign-in option.');
      let answer;
      try {
        answer = await send('api_open_site_entry', { entry, provider: needsProvider ? provider : null });
      } catch {
        answer = null;
      }
      if (!isPlainObject(answer) || answer.opened !== true) {
        throw new ApiError(SITE_ENTRY_MESSAGE, { code: 'site_open_failed', retryable: true });
      }
      return { opened: true };
    },

    async openEmailLink(link) {
      const trimmed = typeof link === 'string' ? link.trim() : '';
      if (typeof link !== 'string' || link.length > 2048 || trimmed === '' || CONTROL.test(trimmed)) {
        throw validationError('Paste the complete link from your LanternHook email.');
      }
      let answer;
      try {
        answer = await send('api_open_email_link', { link: trimmed });
      } catch {
        answer = null;
      }
      if (!isPlainObject(answer) || answer.opened !== true) {
        throw new ApiError("That link can't be opened here. Paste the complete link from your LanternHook email.", {
          code: 'email_link_invalid',
        });
      }
      return { opened: true };
    },

    async openAccountLink(destination) {
      if (!ACCOUNT_LINKS.includes(destination)) throw validationError('Choose a valid account link.');
      let answer;
      try {
        answer = await send('api_open_account_link', { destination });
      } catch {
        answer = null;
      }
      if (!isPlainObject(answer) || answer.opened !== true) {
        throw new ApiError('The page could not be opened in your browser. Try again.', {
          code: 'account_link_failed',
          retryable: true,
        });
      }
      return { opened: true };
    },

    async signIn(email, password, action = null) {
      const act = action ?? null;
      if (act !== null && !SIGN_IN_ACTIONS.includes(act)) throw validationError('Choose a valid account action.');
      const passwordOptional = PASSWORDLESS_ACTIONS.includes(act);
      if (typeof email !== 'string' || email.trim() === '' || typeof password !== 'string' || (password === '' && !passwordOptional)) {
        throw validationError('Enter your email and password.');
      }
      beginAccountStep();
      const generation = sessionGeneration;
      const args = { email: email.trim(), password };
      if (act !== null) args.action = act;
      let result;
      try {
        result = await send('api_sign_in', args);
      } catch (reason) {
        if (generation !== sessionGeneration) throw staleError();
        throw invokeFailure(reason);
      }
      if (generation !== sessionGeneration) throw staleError();
      const { data, requestId } = unpackEnvelope(result);
      const field = (key) => (isPlainObject(data) ? data[key] : undefined);

      if (field('status') === 'check_email') {
        const { email: address, sent, isNew } = data;
        if (typeof address !== 'string' || address.length > 320 || (typeof sent !== 'boolean' && sent !== null) || typeof isNew !== 'boolean') {
          throw new ApiError('The email confirmation response was incomplete. Try again.', { code: 'invalid_response' });
        }
        return { status: 'check_email', email: address, sent, isNew };
      }
      if (field('mfaEnrolRequired') || field('status') === 'mfa_enrol_required') {
        return { mfaEnrolRequired: true };
      }
      if (field('mfaRequired') || field('mfa_required')) {
        const challenge = field('challenge');
        if (typeof challenge !== 'string' || challenge === '') {
          throw new ApiError('The sign-in response was incomplete. Try again.', { code: 'invalid_response' });
        }
        const outcome = { mfaRequired: true, challenge, requestId: requestId ?? null };
        const mfa = field('mfa');
        if (
          isPlainObject(mfa) &&
          Array.isArray(mfa.methods) &&
          mfa.methods.includes('device') &&
          Number.isInteger(mfa.matchNumber) &&
          mfa.matchNumber >= 10 &&
          mfa.matchNumber <= 99
        ) {
          outcome.device = { matchNumber: mfa.matchNumber };
        }
        return outcome;
      }
      sessionGeneration += 1;
      return { ...(isPlainObject(data) ? data : {}), requestId: requestId ?? null };
    },

    async completeMfa(challenge, code) {
      if (!isChallenge(challenge) || typeof code !== 'string' || CONTROL.test(code) || code.trim() === '' || code.trim().length > 64) {
        throw validationError('Enter an authenticator or recovery code.');
      }
      return verify({ challenge, code: code.trim() });
    },

    async completeDeviceMfa(challenge) {
      if (!isChallenge(challenge)) throw staleError();
      return verify({ challenge, method: 'device' });
    },

    async useMfaCode(challenge) {
      if (!isChallenge(challenge)) throw staleError();
      const step = beginAccountStep();
      const answer = await send('api_mfa_use_code', { challenge });
      if (step !== authMutationObservation || answer !== true) throw staleError();
      return true;
    },

    async mfaDeviceState(challenge) {
      if (!isChallenge(challenge) || CONTROL.test(challenge)) throw staleError();
      const generation = sessionGeneration;
      const observation = authMutationObservation;
      const changed = () => generation !== sessionGeneration || observation !== authMutationObservation;
      const unavailable = () => new ApiError(MFA_STATE_MESSAGE, { code: 'mfa_state_unavailable' });
      let answer;
      try {
        answer = await send('api_mfa_device_state', { challenge });
      } catch {
        throw changed() ? staleError() : unavailable();
      }
      if (changed()) throw staleError();
      if (!deviceStateValid(answer)) throw unavailable();
      return { phase: answer.phase, remainingMs: answer.remainingMs, denied: answer.denied };
    },

    async cancelMfa(challenge) {
      if (!isChallenge(challenge)) throw staleError();
      beginAccountStep();
      return send('api_cancel_mfa', { challenge });
    },
  });
}
