// Multi-factor verification as a small state machine over the command client.
// Every transition takes a new serial; answers and timers of an older serial are dropped.

export const MFA_TEXTS = Object.freeze({
  mfaDeviceTitle: 'Approve on your phone',
  mfaDeviceSubtitle: 'Open lanternhook on your phone and tap the matching number:',
  mfaDeviceWaiting: 'Waiting for approval on your device\u2026',
  mfaTitle: 'Two-factor code',
  mfaSubtitle: 'Enter the 6-digit code from your authenticator app, or a recovery code.',
  mfaSubmit: 'Verify',
  mfaBusy: 'Verifying\u2026',
  mfaInvalid: 'That code isn\u2019t right. Check it and try again.',
  mfaExpired: 'This sign-in step expired. Start again.',
  mfaDeviceDenied: 'Sign-in was denied on your phone.',
  enrolContinue: 'Continue',
  errors: Object.freeze({
    rateLimited: 'Too many attempts. Wait a while before trying again.',
    server: 'We couldn\u2019t sign you in just now. Try again in a moment.',
  }),
});

export const MFA_UNCONFIRMED = "We couldn't confirm this sign-in. Start again.";
export const MFA_CONTINUATION = 'You are signed in, but the workspace could not open. Continue to try opening it again.';

export const DEVICE_WINDOW_MS = 120000;
export const FIRST_PROOF_MS = 15000;
export const READ_INTERVAL_MS = 1000;
export const MAX_PROOFS = 8;
const RATE_LIMIT_DEFAULT_SEC = 60;

const defaultTimers = Object.freeze({
  schedule: (fn, ms) => setTimeout(fn, ms),
  unschedule: (handle) => clearTimeout(handle),
});

export function createMfaFlow({ getClient, onState = () => {}, onApproved = async () => {}, timers = defaultTimers }) {
  let counter = 0;
  let flow = null;
  let timer = null;
  let state = { phase: 'idle', busy: false, matchNumber: null, message: '' };

  const report = (patch) => {
    state = { ...state, ...patch };
    onState({ ...state });
  };

  const cancelTimer = () => {
    if (timer !== null) {
      timers.unschedule(timer);
      timer = null;
    }
  };

  const isCurrent = (f) => {
    if (!f || f !== flow || f.closed || f.serial !== counter) return false;
    const api = getClient();
    return f.api === api && api.authMutationObservation === f.observation;
  };

  const newSerial = (f) => {
    counter += 1;
    f.serial = counter;
    cancelTimer();
    f.readOwner = null;
  };

  // Sends api_cancel_mfa at most once per flow; its outcome does not matter to the screen.
  const cancelChallenge = (f) => {
    if (f.cancelled) return Promise.resolve();
    f.cancelled = true;
    try {
      return Promise.resolve(f.api.cancelMfa(f.originalAlias)).then(
        () => {},
        () => {},
      );
    } catch {
      return Promise.resolve();
    }
  };

  // Starts one of the flow's own account steps and keeps the counter it moved to.
  const ownCall = (f, call) => {
    let promise;
    try {
      promise = Promise.resolve(call());
    } catch (error) {
      promise = Promise.reject(error);
    }
    f.observation = f.api.authMutationObservation;
    return promise;
  };

  const endFlow = (f, message = MFA_TEXTS.mfaExpired) => {
    newSerial(f);
    f.closed = true;
    cancelChallenge(f);
    report({ phase: 'ended', busy: false, matchNumber: null, message });
  };

  const switchToCode = (f, message = '') => {
    newSerial(f);
    f.device = false;
    f.inflight = false;
    report({ phase: 'code', busy: false, matchNumber: null, message });
  };

  const scheduleRead = (f, ms) => {
    if (!isCurrent(f) || !f.device || f.approved) return;
    cancelTimer();
    timer = timers.schedule(() => {
      timer = null;
      readState(f);
    }, ms);
  };

  const readState = (f) => {
    if (!isCurrent(f) || !f.device || f.approved || f.readOwner) return;
    const owner = {};
    const serial = f.serial;
    f.readOwner = owner;
    let promise;
    try {
      promise = Promise.resolve(f.api.mfaDeviceState(f.alias));
    } catch (error) {
      promise = Promise.reject(error);
    }
    promise.then(
      (answer) => {
        if (f.readOwner === owner) f.readOwner = null;
        if (!isCurrent(f) || f.serial !== serial || f.approved || !f.device) return;
        onDeviceState(f, answer);
      },
      (error) => {
        if (f.readOwner === owner) f.readOwner = null;
        if (!isCurrent(f) || f.serial !== serial || f.approved) return;
        if (error && error.code === 'stale_session') scheduleRead(f, READ_INTERVAL_MS);
        else endFlow(f, MFA_UNCONFIRMED);
      },
    );
  };

  const onDeviceState = (f, answer) => {
    const { phase, remainingMs, denied } = answer || {};
    if (phase === 'committed') {
      // Accepted while a proof was on its way: that proof's answer completes the flow.
      cancelTimer();
      f.device = false;
      report({ phase: 'opening', busy: true, matchNumber: null, message: MFA_TEXTS.mfaBusy });
      return;
    }
    if (phase === 'code' && remainingMs === null) {
      switchToCode(f, denied ? MFA_TEXTS.mfaDeviceDenied : '');
      return;
    }
    if (phase === 'expired' && remainingMs === 0) {
      endFlow(f, MFA_TEXTS.mfaExpired);
      return;
    }
    if (phase !== 'device' || !Number.isInteger(remainingMs) || remainingMs < 1 || remainingMs > DEVICE_WINDOW_MS) {
      endFlow(f, MFA_UNCONFIRMED);
      return;
    }
    const elapsed = DEVICE_WINDOW_MS - remainingMs;
    if (elapsed < f.elapsed) {
      endFlow(f, MFA_TEXTS.mfaExpired);
      return;
    }
    f.elapsed = elapsed;
    if (f.backoff !== null) {
      f.nextProofAt = elapsed + f.backoff;
      f.backoff = null;
    }
    scheduleRead(f, Math.min(READ_INTERVAL_MS, remainingMs));
    if (!f.inflight && f.polls < MAX_PROOFS && elapsed >= f.nextProofAt) sendProof(f);
  };

  const sendProof = (f) => {
    if (!isCurrent(f) || state.phase !== 'device' || f.inflight || f.polls >= MAX_PROOFS) return;
    const serial = f.serial;
    f.inflight = true;
    f.polls += 1;
    f.nextProofAt = Infinity;
    ownCall(f, () => f.api.completeDeviceMfa(f.alias)).then(
      (answer) => {
        f.inflight = false;
        if (isCurrent(f) && f.serial === serial) succeed(f, answer);
      },
      (error) => {
        f.inflight = false;
        if (!isCurrent(f) || f.serial !== serial) return;
        const status = error ? error.status : undefined;
        const code = error ? error.code : undefined;
        if (status === 400 && code === 'PENDING') {
          newSerial(f);
          f.backoff = FIRST_PROOF_MS;
          readState(f);
        } else if (status === 429) {
          const retryAfter = error.retryAfterSec;
          const waitSec = typeof retryAfter === 'number' && Number.isFinite(retryAfter) ? Math.max(1, retryAfter) : RATE_LIMIT_DEFAULT_SEC;
          report({ message: MFA_TEXTS.mfaDeviceWaiting });
          newSerial(f);
          f.backoff = Math.max(FIRST_PROOF_MS, waitSec * 1000);
          readState(f);
        } else if (status === 401 && code === 'CHALLENGE_EXPIRED') {
          endFlow(f, MFA_TEXTS.mfaExpired);
        } else if (status === 401 && code === 'UNAUTHENTICATED') {
          switchToCode(f, MFA_TEXTS.mfaDeviceDenied);
        } else {
          newSerial(f);
          f.device = false;
          report({ phase: 'uncertain', busy: false, message: MFA_UNCONFIRMED });
        }
      },
    );
  };

  const succeed = (f, answer) => {
    newSerial(f);
    f.device = false;
    const data = answer && typeof answer === 'object' ? answer : {};
    f.handle = typeof data.mfaHandle === 'string' ? data.mfaHandle : null;
    f.approved = { destination: typeof data.destination === 'string' ? data.destination : null };
    if (f.handle !== null) f.approved.mfaHandle = f.handle;
    f.alias = null;
    report({ phase: 'approved', busy: false, matchNumber: null, message: '' });
    openSite(f);
  };

  const openSite = (f) => {
    if (!isCurrent(f) || !f.approved || state.busy) return Promise.resolve();
    const serial = f.serial;
    report({ phase: 'opening', busy: true, message: MFA_TEXTS.mfaBusy });
    let opening;
    try {
      opening = Promise.resolve(onApproved(f.approved));
    } catch (error) {
      opening = Promise.reject(error);
    }
    return opening.then(
      () => {
        if (!isCurrent(f) || f.serial !== serial) return;
        flow = null;
        f.closed = true;
        report({ phase: 'idle', busy: false, matchNumber: null, message: '' });
      },
      (error) => {
        if (!isCurrent(f) || f.serial !== serial) return;
        if (error && error.code === 'CHALLENGE_EXPIRED' && error.status === 401) endFlow(f, MFA_TEXTS.mfaExpired);
        else report({ phase: 'continuation', busy: false, message: MFA_CONTINUATION });
      },
    );
  };

  return {
    get state() {
      return { ...state };
    },

    start(challenge, offer = null) {
      if (typeof challenge !== 'string' || challenge === '' || challenge.length > 4096) {
        throw new Error('Invalid native verification alias');
      }
      const api = getClient();
      if (flow && flow.originalAlias === challenge && flow.api === api) {
        onState({ ...state });
        return;
      }
      cancelTimer();
      counter += 1;
      const previous = flow;
      if (previous) {
        previous.closed = true;
        cancelChallenge(previous);
      }
      const match = offer && Number.isInteger(offer.matchNumber) && offer.matchNumber >= 10 && offer.matchNumber <= 99 ? offer.matchNumber : null;
      flow = {
        api,
        serial: counter,
        alias: challenge,
        originalAlias: challenge,
        observation: api.authMutationObservation,
        device: match !== null,
        elapsed: 0,
        nextProofAt: FIRST_PROOF_MS,
        polls: 0,
        inflight: false,
        readOwner: null,
        backoff: null,
        approved: null,
        handle: null,
        closed: false,
        cancelled: false,
      };
      report({ phase: match !== null ? 'device' : 'code', busy: false, matchNumber: match, message: '' });
      if (match !== null) readState(flow);
    },

    useCode() {
      const f = flow;
      if (!f || !f.alias || !isCurrent(f) || state.busy || state.phase !== 'device') return Promise.resolve();
      newSerial(f);
      report({ busy: true });
      return ownCall(f, () => f.api.useMfaCode(f.alias)).then(
        () => {
          if (isCurrent(f)) switchToCode(f, '');
        },
        () => {
          if (isCurrent(f)) endFlow(f, MFA_TEXTS.mfaExpired);
        },
      );
    },

    submit(code) {
      const f = flow;
      if (!f || !f.alias || !isCurrent(f) || state.phase !== 'code' || state.busy) return Promise.resolve();
      report({ busy: true, message: '' });
      return ownCall(f, () => f.api.completeMfa(f.alias, code)).then(
        (answer) => {
          if (isCurrent(f)) succeed(f, answer);
        },
        (error) => {
          if (!isCurrent(f)) return;
          const status = error ? error.status : undefined;
          const code = error ? error.code : undefined;
          if (code === 'MFA_RESULT_UNCERTAIN' && status === 0) {
            report({ phase: 'uncertain', busy: false, message: MFA_UNCONFIRMED });
          } else if (code === 'CHALLENGE_EXPIRED') {
            endFlow(f, MFA_TEXTS.mfaExpired);
          } else if (status === 429) {
            report({ phase: 'code', busy: false, message: MFA_TEXTS.errors.rateLimited });
          } else if (Number.isInteger(status) && status > 0) {
            report({ phase: 'code', busy: false, message: MFA_TEXTS.mfaInvalid });
          } else {
            report({ phase: 'code', busy: false, message: MFA_TEXTS.errors.server });
          }
        },
      );
    },

    resume() {
      const f = flow;
      if (!f || state.phase !== 'continuation') return Promise.resolve();
      return openSite(f);
    },

    cancel() {
      const f = flow;
      counter += 1;
      flow = null;
      cancelTimer();
      if (f) {
        f.closed = true;
        f.readOwner = null;
      }
      report({ phase: 'idle', busy: false, matchNumber: null, message: '' });
      return f ? cancelChallenge(f) : Promise.resolve();
    },
  };
}
