// Connection check at load and on retry, and the return from the site window.
import { DEVELOPMENT_SITE_ORIGIN } from './config.js';

export const CHECK_TEXTS = Object.freeze({
  checking: Object.freeze({ title: 'Checking your connection', copy: 'Confirming your account and workspace...' }),
  unavailable: Object.freeze({
    title: 'Your connection is temporarily unavailable',
    copy: 'Your saved sign-in has been kept. Check your connection and try again.',
  }),
  browserFailed: 'The website sign-in could not be opened. Retry the connection, or sign in another way.',
  sessionEnded: 'Your saved sign-in has ended. Sign in again.',
  openFailed: 'The website could not be opened. Sign in again, or retry later.',
});

export const RETURN_MESSAGES = Object.freeze({
  google_unavailable: 'Google and passkey sign-in are coming to the app. Use email, Apple, Microsoft or LinkedIn for now.',
  sign_in_required: 'Sign in to open that page.',
});

export function returnMessage(payload) {
  const reason = payload !== null && typeof payload === 'object' ? payload.reason : undefined;
  return typeof reason === 'string' && Object.hasOwn(RETURN_MESSAGES, reason) ? RETURN_MESSAGES[reason] : '';
}

export function createBoot({ doc = document, getClient, screen }) {
  const $ = (id) => doc.getElementById(id);
  const el = {
    boot: $('boot'),
    login: $('login'),
    workspace: $('workspace'),
    title: $('connection-check-title'),
    copy: $('connection-check-copy'),
    actions: $('connection-check-actions'),
    retry: $('connection-check-retry'),
    browser: $('connection-check-browser'),
    signin: $('connection-check-signin'),
  };

  function showConnectionCheck(phase) {
    const texts = CHECK_TEXTS[phase];
    el.login.hidden = true;
    el.workspace.hidden = true;
    el.boot.hidden = false;
    el.title.textContent = texts.title;
    el.copy.textContent = texts.copy;
    el.actions.hidden = phase !== 'unavailable';
    el.boot.setAttribute('aria-busy', phase === 'checking' ? 'true' : 'false');
  }

  async function checkSiteMode() {
    showConnectionCheck('checking');
    let state = null;
    try {
      state = await getClient().siteState();
    } catch {
      state = null;
    }
    screen.applyHostedSignIn();
    if (!state || !state.reachable) {
      showConnectionCheck('unavailable');
      return 'unavailable';
    }
    if (!state.signedIn) {
      screen.showSignIn();
      return 'welcome';
    }
    try {
      await getClient().openSite();
    } catch (error) {
      screen.showSignIn(error && error.code === 'site_session_missing' ? CHECK_TEXTS.sessionEnded : CHECK_TEXTS.openFailed);
      return 'welcome';
    }
    screen.showSignIn();
    return 'site';
  }

  function bootPage() {
    if (getClient().origin === DEVELOPMENT_SITE_ORIGIN) {
      doc.title = 'LanternHook Dev';
      doc.querySelectorAll('[data-development-badge]').forEach((badge) => {
        badge.hidden = false;
      });
    }
    return checkSiteMode();
  }

  async function openWebsiteSignIn() {
    try {
      await getClient().openSiteEntry('signin');
    } catch {
      el.copy.textContent = CHECK_TEXTS.browserFailed;
    }
  }

  function handleSiteReturn(event) {
    const payload = event !== null && typeof event === 'object' ? event.payload : undefined;
    screen.showSignIn(returnMessage(payload));
  }

  function wire() {
    el.retry.addEventListener('click', () => checkSiteMode());
    el.browser.addEventListener('click', () => openWebsiteSignIn());
    el.signin.addEventListener('click', () => screen.showSignIn());
  }

  return { wire, bootPage, checkSiteMode, showConnectionCheck, openWebsiteSignIn, handleSiteReturn };
}
