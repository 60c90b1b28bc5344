// The sign-in screen: welcome form, e-mail check card, verification step, site entries and links.
import { ApiError } from './errors.js';
import { createMfaFlow, MFA_TEXTS } from './mfa-flow.js';
import { isEmailSignInLink } from './links.js';

export const SIGNIN_TEXTS = Object.freeze({
  welcomeStep: 'WELCOME',
  welcomeTitle: 'Welcome',
  welcomeCopy: 'Enter your email to sign in, or create an account.',
  continue: 'Continue',
  verifyAndSignIn: 'Verify and sign in',
  pleaseWait: 'Please wait\u2026',
  providerNote: 'Google and passkey sign-in are coming to the app. Use email, Apple, Microsoft or LinkedIn for now.',
  websiteSignIn: 'Use the website sign-in',
  accountNotFound: 'There is no account for this email yet. Create an account to continue.',
  passwordNotSet: 'This account uses a sign-in link. Send a link to continue.',
  createAccount: 'Create account',
  sendSignInLink: 'Send a sign-in link',
  notAccepted: 'Email or password was not accepted. Check your details and try again.',
  genericFailure: 'The request could not be completed. Try again.',
  verifyStep: 'TWO-STEP VERIFICATION',
  continuationCopy: 'Your sign-in was completed. Open your workspace to continue.',
  verifiedEnterPassword: 'When your email is verified, enter your password to finish signing in.',
  pasteLinkBelow: 'Paste the sign-in link from your email below to finish in the app.',
  pasteCompleteLink: 'Paste the complete link from your LanternHook email.',
});

const HOSTED_PROVIDERS = ['apple', 'microsoft', 'linkedin'];

export function emailCheckCopy(record) {
  if (record.sent === false) return "We couldn't send the link to " + record.email + '. Try sending a new link.';
  if (record.isNew) {
    return 'Open the verification link in your inbox for ' + record.email + ' to create your account. Then return here to connect this app.';
  }
  return 'Open the sign-in link in your inbox for ' + record.email + '. Then return here to connect this app.';
}

export function createSignInScreen({ doc = document, getClient, timers } = {}) {
  const $ = (id) => doc.getElementById(id);
  const el = {
    boot: $('boot'),
    workspace: $('workspace'),
    login: $('login'),
    form: $('login-form'),
    step: $('login-step'),
    title: $('login-title'),
    copy: $('login-copy'),
    alert: $('login-alert'),
    nextStep: $('account-next-step'),
    options: $('browser-signin-options'),
    providerNote: $('signin-provider-note'),
    emailField: $('email-field'),
    email: $('email'),
    passwordField: $('password-field'),
    password: $('password'),
    passwordToggle: $('password-toggle'),
    mfaField: $('mfa-field'),
    mfaCode: $('mfa-code'),
    mfaDevice: $('mfa-device'),
    matchNumber: $('mfa-match-number'),
    useCode: $('mfa-use-code'),
    submit: $('login-submit'),
    forgot: $('forgot'),
    accountCreate: $('account-create'),
    accountSignin: $('account-signin'),
    mfaBack: $('mfa-back'),
    browserSignin: $('browser-signin'),
    emailCheck: $('account-email-check'),
    emailCopy: $('account-email-copy'),
    emailAlert: $('account-email-alert'),
    emailContinue: $('account-email-continue'),
    emailResend: $('account-email-resend'),
    emailBack: $('account-email-back'),
    linkField: $('account-email-link-field'),
    link: $('account-email-link'),
    linkOpen: $('account-email-link-open'),
  };

  let attempt = 0;
  let busy = false;
  let emailRecord = null;
  let nextStepAction = null;
  let challengeId = '';

  const show = (node) => {
    node.hidden = false;
  };
  const hide = (node) => {
    node.hidden = true;
  };
  const currentAlert = () => (emailRecord ? el.emailAlert : el.alert);

  const setSubmitContent = (label) => {
    const arrow = doc.createElement('span');
    arrow.setAttribute('aria-hidden', 'true');
    arrow.textContent = '\u2192';
    el.submit.replaceChildren(doc.createTextNode(label), arrow);
  };

  const setAlertText = (alert, text) => {
    alert.textContent = text;
    alert.hidden = text === '';
  };

  function showAlert(alert, error) {
    alert.hidden = false;
    alert.textContent = error instanceof Error ? error.message : SIGNIN_TEXTS.genericFailure;
  }

  function setSignInBusy(flag) {
    busy = flag === true;
    el.form.querySelectorAll('button, input').forEach((control) => {
      control.disabled = busy;
    });
    el.emailCheck.querySelectorAll('button').forEach((control) => {
      control.disabled = busy;
    });
  }

  const resetPasswordInput = () => {
    el.password.type = 'password';
    el.password.required = false;
    el.password.minLength = 1;
    el.password.maxLength = 4096;
    el.password.autocomplete = 'current-password';
    el.passwordToggle.textContent = 'Show';
    el.passwordToggle.setAttribute('aria-pressed', 'false');
  };

  const ignoreFailure = (promise) => Promise.resolve(promise).catch(() => {});

  function renderVerification(state) {
    if (state.phase === 'idle') return;
    if (state.phase === 'ended') {
      el.password.value = '';
      el.mfaCode.value = '';
      showSignIn(state.message);
      return;
    }
    setSignInBusy(state.busy);
    const phase = state.phase;
    el.mfaField.hidden = phase !== 'code';
    el.mfaDevice.hidden = phase !== 'device';
    el.submit.hidden = phase !== 'code' && phase !== 'continuation';
    if (phase === 'code') {
      setSubmitContent(MFA_TEXTS.mfaSubmit);
      el.submit.disabled = state.busy || el.mfaCode.value.trim() === '';
    } else if (phase === 'continuation') {
      setSubmitContent(MFA_TEXTS.enrolContinue);
    }
    if (phase === 'device') {
      el.title.textContent = MFA_TEXTS.mfaDeviceTitle;
      el.copy.textContent = MFA_TEXTS.mfaDeviceSubtitle;
    } else if (phase === 'continuation') {
      el.title.textContent = MFA_TEXTS.enrolContinue;
      el.copy.textContent = SIGNIN_TEXTS.continuationCopy;
    } else {
      el.title.textContent = MFA_TEXTS.mfaTitle;
      el.copy.textContent = MFA_TEXTS.mfaSubtitle;
    }
    el.matchNumber.textContent = state.matchNumber === null ? '' : String(state.matchNumber);
    show(el.mfaBack);
    el.mfaBack.disabled = phase === 'opening';
    setAlertText(el.alert, state.message);
    if (phase === 'code' && !state.busy) el.mfaCode.focus();
  }

  // The approval callback: hands the verified session to the site window, then resets the screen.
  async function openVerifiedSite(approved) {
    await getClient().openSite({ destination: approved.destination, mfaHandle: approved.mfaHandle ?? null });
    el.form.reset();
    challengeId = '';
    showSignIn();
  }

  const flow = createMfaFlow({ getClient, onState: renderVerification, onApproved: openVerifiedSite, timers });

  function applyHostedSignIn() {
    el.options.querySelectorAll('button[data-provider]').forEach((button) => {
      button.hidden = !HOSTED_PROVIDERS.includes(button.getAttribute('data-provider'));
    });
    el.providerNote.textContent = SIGNIN_TEXTS.providerNote;
    show(el.providerNote);
    el.browserSignin.textContent = SIGNIN_TEXTS.websiteSignIn;
    show(el.linkField);
  }

  function showSignIn(message = '') {
    attempt += 1;
    busy = false;
    ignoreFailure(flow.cancel());
    emailRecord = null;
    nextStepAction = null;
    challengeId = '';
    show(el.form);
    hide(el.emailCheck);
    el.step.textContent = SIGNIN_TEXTS.welcomeStep;
    el.title.textContent = SIGNIN_TEXTS.welcomeTitle;
    el.copy.textContent = SIGNIN_TEXTS.welcomeCopy;
    hide(el.nextStep);
    hide(el.accountSignin);
    hide(el.mfaBack);
    show(el.accountCreate);
    resetPasswordInput();
    el.form.querySelectorAll('button, input').forEach((control) => {
      control.disabled = false;
    });
    el.emailCheck.querySelectorAll('button').forEach((control) => {
      control.disabled = false;
    });
    [el.emailField, el.passwordField, el.submit, el.forgot, el.browserSignin, el.options].forEach(show);
    hide(el.mfaField);
    hide(el.mfaDevice);
    setSubmitContent(SIGNIN_TEXTS.continue);
    el.submit.removeAttribute('aria-busy');
    hide(el.boot);
    hide(el.workspace);
    show(el.login);
    setAlertText(el.alert, typeof message === 'string' ? message : '');
    el.email.focus();
  }

  function showWelcomeForm() {
    if (busy) return;
    ignoreFailure(flow.cancel());
    attempt += 1;
    emailRecord = null;
    nextStepAction = null;
    challengeId = '';
    hide(el.emailCheck);
    show(el.form);
    hide(el.nextStep);
    hide(el.alert);
    el.title.textContent = SIGNIN_TEXTS.welcomeTitle;
    el.copy.textContent = SIGNIN_TEXTS.welcomeCopy;
    show(el.accountCreate);
    hide(el.accountSignin);
    resetPasswordInput();
    el.password.value = '';
    el.email.focus();
  }

  function showEmailCheck(answer) {
    emailRecord = { email: answer.email, sent: answer.sent, isNew: answer.isNew };
    if (emailRecord.isNew) el.password.value = '';
    hide(el.form);
    show(el.emailCheck);
    hide(el.emailAlert);
    el.emailCopy.textContent = emailCheckCopy(emailRecord);
  }

  function beginVerification(challenge, device) {
    challengeId = challenge;
    el.mfaCode.value = '';
    el.step.textContent = SIGNIN_TEXTS.verifyStep;
    el.title.textContent = MFA_TEXTS.mfaTitle;
    el.copy.textContent = MFA_TEXTS.mfaSubtitle;
    [el.emailField, el.passwordField, el.forgot, el.browserSignin, el.accountCreate, el.accountSignin, el.nextStep, el.options].forEach(hide);
    show(el.mfaField);
    show(el.mfaBack);
    setSubmitContent(SIGNIN_TEXTS.verifyAndSignIn);
    flow.start(challenge, device);
  }

  async function handleAnswer(answer, mine) {
    if (answer.status === 'check_email') {
      showEmailCheck(answer);
    } else if (answer.mfaEnrolRequired) {
      await getClient().openSiteEntry('signin');
    } else if (answer.mfaRequired) {
      beginVerification(answer.challenge, answer.device);
    } else {
      await getClient().openSite({ destination: typeof answer.destination === 'string' ? answer.destination : null });
      if (attempt !== mine) return;
      el.form.reset();
      challengeId = '';
      showSignIn();
    }
  }

  function handleError(error, alert) {
    const apiError = error instanceof ApiError;
    if (!emailRecord && apiError && (error.code === 'ACCOUNT_NOT_FOUND' || error.code === 'PASSWORD_NOT_SET')) {
      const register = error.code === 'ACCOUNT_NOT_FOUND';
      nextStepAction = register ? 'register' : 'send_link';
      el.nextStep.textContent = register ? SIGNIN_TEXTS.createAccount : SIGNIN_TEXTS.sendSignInLink;
      show(el.nextStep);
      setAlertText(alert, register ? SIGNIN_TEXTS.accountNotFound : SIGNIN_TEXTS.passwordNotSet);
    } else if (apiError && (error.status === 401 || error.status === 422)) {
      setAlertText(alert, SIGNIN_TEXTS.notAccepted);
    } else {
      showAlert(alert, error);
    }
  }

  async function submitSignIn(action = 'continue') {
    if (busy) return;
    if (flow.state.phase === 'continuation') {
      await flow.resume();
      return;
    }
    if (challengeId) {
      await flow.submit(el.mfaCode.value);
      return;
    }
    attempt += 1;
    const mine = attempt;
    const alert = currentAlert();
    hide(alert);
    nextStepAction = null;
    hide(el.nextStep);
    const email = emailRecord ? emailRecord.email : el.email.value;
    setSignInBusy(true);
    el.submit.disabled = true;
    el.submit.setAttribute('aria-busy', 'true');
    el.submit.replaceChildren(doc.createTextNode(SIGNIN_TEXTS.pleaseWait));
    try {
      const answer = await getClient().signIn(email, action === 'resend_registration' ? '' : el.password.value, action);
      if (attempt === mine) await handleAnswer(answer, mine);
    } catch (error) {
      if (attempt === mine) handleError(error, alert);
    } finally {
      if (attempt === mine) {
        setSignInBusy(false);
        el.submit.disabled = false;
        el.submit.removeAttribute('aria-busy');
        if (!el.submit.hidden && el.submit.textContent === SIGNIN_TEXTS.pleaseWait) {
          setSubmitContent(challengeId ? SIGNIN_TEXTS.verifyAndSignIn : SIGNIN_TEXTS.continue);
        }
        if (challengeId) renderVerification(flow.state);
      }
    }
  }

  async function openEntry(entry, provider = null) {
    const alert = currentAlert();
    await flow.cancel();
    challengeId = '';
    try {
      await getClient().openSiteEntry(entry, provider);
    } catch (error) {
      showAlert(alert, error);
    }
  }

  async function openPastedEmailLink() {
    const value = el.link.value;
    if (!isEmailSignInLink(getClient().origin, value)) {
      setAlertText(el.emailAlert, SIGNIN_TEXTS.pasteCompleteLink);
      el.link.focus();
      return;
    }
    try {
      await getClient().openEmailLink(value);
      el.link.value = '';
      hide(el.emailAlert);
    } catch (error) {
      showAlert(el.emailAlert, error);
    }
  }

  async function openLegalLink(destination) {
    try {
      await getClient().openAccountLink(destination);
    } catch (error) {
      showAlert(currentAlert(), error);
    }
  }

  function wire() {
    el.form.addEventListener('submit', (event) => {
      event.preventDefault();
      submitSignIn('continue');
    });
    el.nextStep.addEventListener('click', () => {
      if (!nextStepAction || busy) return;
      if (nextStepAction === 'register') openEntry('create');
      else submitSignIn('send_link');
    });
    el.accountCreate.addEventListener('click', () => openEntry('create'));
    el.browserSignin.addEventListener('click', () => openEntry('signin'));
    el.options.querySelectorAll('button[data-provider]').forEach((button) => {
      button.addEventListener('click', () => {
        const provider = button.getAttribute('data-provider');
        if (HOSTED_PROVIDERS.includes(provider)) openEntry('provider', provider);
        else setAlertText(el.alert, SIGNIN_TEXTS.providerNote);
      });
    });
    el.forgot.addEventListener('click', async () => {
      el.forgot.disabled = true;
      try {
        await getClient().openSiteEntry('forgot');
      } catch (error) {
        showAlert(el.alert, error);
      } finally {
        el.forgot.disabled = false;
      }
    });
    el.passwordToggle.addEventListener('click', () => {
      const reveal = el.password.type === 'password';
      el.password.type = reveal ? 'text' : 'password';
      el.passwordToggle.textContent = reveal ? 'Hide' : 'Show';
      el.passwordToggle.setAttribute('aria-pressed', reveal ? 'true' : 'false');
    });
    el.mfaCode.addEventListener('input', () => {
      if (flow.state.phase === 'code') el.submit.disabled = busy || el.mfaCode.value.trim() === '';
    });
    el.useCode.addEventListener('click', () => flow.useCode());
    el.mfaBack.addEventListener('click', () => {
      if (!challengeId) return;
      el.password.value = '';
      el.mfaCode.value = '';
      showSignIn();
    });
    el.emailContinue.addEventListener('click', () => {
      if (!emailRecord || busy) return;
      if (emailRecord.isNew) {
        const address = emailRecord.email;
        showWelcomeForm();
        el.email.value = address;
        setAlertText(el.alert, SIGNIN_TEXTS.verifiedEnterPassword);
        el.password.focus();
      } else {
        setAlertText(el.emailAlert, SIGNIN_TEXTS.pasteLinkBelow);
        el.link.focus();
      }
    });
    el.emailResend.addEventListener('click', () => {
      if (!emailRecord) return;
      submitSignIn(emailRecord.isNew ? 'resend_registration' : 'send_link');
    });
    el.emailBack.addEventListener('click', () => showWelcomeForm());
    el.linkOpen.addEventListener('click', () => openPastedEmailLink());
    el.link.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      openPastedEmailLink();
    });
    el.login.querySelectorAll('[data-account-link]').forEach((button) => {
      button.addEventListener('click', () => openLegalLink(button.getAttribute('data-account-link')));
    });
  }

  return {
    flow,
    wire,
    applyHostedSignIn,
    showSignIn,
    showWelcomeForm,
    showEmailCheck,
    submitSignIn,
    openEntry,
    setSignInBusy,
    showAlert,
    beginVerification,
    renderVerification,
    openPastedEmailLink,
    get challengeId() {
      return challengeId;
    },
  };
}
