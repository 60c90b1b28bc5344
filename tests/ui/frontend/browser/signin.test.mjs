// The sign-in screen, its e-mail check card, verification and pasted links, in Chromium.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startBrowser } from '../support/browser.mjs';

const ORIGIN = 'https://localhost';
const SIGNED_OUT = { value: { mode: 'hosted', signedIn: false, reachable: true } };
const result = (status, body) => ({ value: { status, body, retryAfter: null } });
const success = (data) => result(200, { ok: true, data, requestId: 'req-1' });
const refusal = (status, code, message = 'Refused.') => result(status, { ok: false, error: { code, message }, requestId: 'req-2' });

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env.close();
});

async function signInPage(native, body, options = {}) {
  const view = await openPage(env, { native: { api_site_state: SIGNED_OUT, ...native }, ...options });
  try {
    await view.page.locator('#login:not([hidden])').waitFor();
    await body(view);
    assert.deepEqual(await view.violations(), [], 'no policy violation and no page error');
  } finally {
    await view.close();
  }
}

const text = (page, selector) => page.locator(selector).textContent();
const visible = (page, selector) => page.locator(selector).isVisible();
const settled = (page) => page.waitForFunction(() => !document.getElementById('login-submit').hasAttribute('aria-busy'));

async function submit(page, email = 'ada@example.com', password = 'correct horse') {
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.click('#login-submit');
}

test('a submission is busy while it runs and sends the action continue, with an empty password too', async () => {
  await signInPage({ api_sign_in: { hold: true } }, async ({ page, calls }) => {
    await submit(page, ' ada@example.com ', '');
    await page.waitForFunction(() => window.__stub.held.length === 1);
    assert.equal(await text(page, '#login-submit'), 'Please wait\u2026');
    assert.equal(await page.getAttribute('#login-submit', 'aria-busy'), 'true');
    const enabled = await page.$$eval('#login-form button, #login-form input, #account-email-check button', (els) => els.filter((e) => !e.disabled).length);
    assert.equal(enabled, 0, 'every control is disabled while busy');
    assert.deepEqual(await calls('api_sign_in'), [{ apiOrigin: ORIGIN, email: 'ada@example.com', password: '', action: 'continue' }]);
    await page.evaluate(() => window.__stub.answer('api_sign_in', { value: { status: 401, body: { ok: false, error: { code: 'UNAUTHENTICATED' } }, retryAfter: null } }));
    await settled(page);
    assert.equal(await text(page, '#login-alert'), 'Email or password was not accepted. Check your details and try again.');
    assert.equal(await text(page, '#login-submit'), 'Continue\u2192');
    assert.equal(await page.locator('#login-submit').isEnabled(), true);
  });
});

test('refusals: next steps, rejected credentials, native sentences and site texts', async () => {
  const cases = [
    [refusal(404, 'ACCOUNT_NOT_FOUND'), 'There is no account for this email yet. Create an account to continue.', 'Create account'],
    [refusal(400, 'PASSWORD_NOT_SET'), 'This account uses a sign-in link. Send a link to continue.', 'Send a sign-in link'],
    [refusal(422, 'VALIDATION', 'Bad.'), 'Email or password was not accepted. Check your details and try again.', null],
    [refusal(403, 'FORBIDDEN', 'Your workspace is <b>suspended</b>.'), 'Your workspace is <b>suspended</b>.', null],
    [{ error: 'OS credential storage is unavailable' }, 'OS credential storage is unavailable', null],
    [{ error: { not: 'text' } }, 'Could not reach the CRM service. Check your connection and try again.', null],
  ];
  for (const [answer, alert, nextStep] of cases) {
    await signInPage({ api_sign_in: answer }, async ({ page }) => {
      await submit(page);
      await settled(page);
      assert.equal(await text(page, '#login-alert'), alert);
      assert.equal(await page.locator('#login-alert b').count(), 0, 'site text never becomes markup');
      assert.equal(await visible(page, '#account-next-step'), nextStep !== null);
      if (nextStep) assert.equal(await text(page, '#account-next-step'), nextStep);
      assert.equal(await page.inputValue('#email'), 'ada@example.com');
      assert.equal(await page.inputValue('#password'), 'correct horse');
    });
  }
});

test('next steps: create an account opens the site, a sign-in link leads to the e-mail check', async () => {
  await signInPage(
    { api_sign_in: [refusal(404, 'ACCOUNT_NOT_FOUND')], api_open_site_entry: { value: { opened: true } } },
    async ({ page, calls }) => {
      await submit(page);
      await settled(page);
      await page.click('#account-next-step');
      await page.waitForFunction(() => window.__stub.callsOf('api_open_site_entry').length === 1);
      assert.deepEqual(await calls('api_open_site_entry'), [{ apiOrigin: ORIGIN, entry: 'create', provider: null }]);
    },
  );
  await signInPage(
    { api_sign_in: [refusal(400, 'PASSWORD_NOT_SET'), success({ status: 'check_email', email: 'ada@example.com', sent: true, isNew: false })] },
    async ({ page, calls }) => {
      await submit(page);
      await settled(page);
      await page.click('#account-next-step');
      await page.locator('#account-email-check:not([hidden])').waitFor();
      assert.deepEqual((await calls('api_sign_in'))[1], { apiOrigin: ORIGIN, email: 'ada@example.com', password: 'correct horse', action: 'send_link' });
      assert.equal(await visible(page, '#login-form'), false);
    },
  );
});

test('the e-mail check card: its four texts, resend and continue', async () => {
  const cases = [
    [{ sent: false, isNew: true }, "We couldn't send the link to ada@example.com. Try sending a new link.", 'resend_registration'],
    [{ sent: true, isNew: true }, 'Open the verification link in your inbox for ada@example.com to create your account. Then return here to connect this app.', 'resend_registration'],
    [{ sent: null, isNew: false }, 'Open the sign-in link in your inbox for ada@example.com. Then return here to connect this app.', 'send_link'],
    [{ sent: true, isNew: false }, 'Open the sign-in link in your inbox for ada@example.com. Then return here to connect this app.', 'send_link'],
  ];
  for (const [record, copy, resendAction] of cases) {
    const answer = success({ status: 'check_email', email: 'ada@example.com', ...record });
    await signInPage({ api_sign_in: answer }, async (view) => {
      const { page, calls } = view;
      await submit(page);
      await page.locator('#account-email-check:not([hidden])').waitFor();
      await settled(page);
      assert.equal(await text(page, '#account-email-copy'), copy);
      assert.equal(await page.inputValue('#password'), record.isNew ? '' : 'correct horse');
      if (record.sent === false) await view.screenshot('signin-email-check');
      await page.click('#account-email-resend');
      await page.waitForFunction(() => window.__stub.callsOf('api_sign_in').length === 2);
      await settled(page);
      const resent = (await calls('api_sign_in'))[1];
      assert.equal(resent.action, resendAction);
      assert.equal(resent.email, 'ada@example.com');
      if (resendAction === 'resend_registration') assert.equal(resent.password, '');

      await page.click('#account-email-continue');
      if (record.isNew) {
        await page.locator('#login-form:not([hidden])').waitFor();
        assert.equal(await page.inputValue('#email'), 'ada@example.com');
        assert.equal(await text(page, '#login-alert'), 'When your email is verified, enter your password to finish signing in.');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
      } else {
        assert.equal(await text(page, '#account-email-alert'), 'Paste the sign-in link from your email below to finish in the app.');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'account-email-link');
        await page.click('#account-email-back');
        await page.locator('#login-form:not([hidden])').waitFor();
        assert.equal(await text(page, '#login-title'), 'Welcome');
        assert.equal(await page.inputValue('#password'), '');
      }
    });
  }
});

test('success opens the site and resets the form; a missing session keeps the typed values', async () => {
  await signInPage({ api_sign_in: success({ destination: '/inbox' }), api_open_site: { value: { opened: true } } }, async ({ page, calls }) => {
    await submit(page);
    await page.waitForFunction(() => window.__stub.callsOf('api_open_site').length === 1);
    assert.deepEqual(await calls('api_open_site'), [{ apiOrigin: ORIGIN, destination: '/inbox' }]);
    await page.waitForFunction(() => document.getElementById('email').value === '');
    assert.equal(await visible(page, '#login-alert'), false);
  });
  await signInPage({ api_sign_in: success({}), api_open_site: { error: 'site_session_missing' } }, async ({ page }) => {
    await submit(page);
    await settled(page);
    assert.equal(await text(page, '#login-alert'), 'Your sign-in could not be confirmed. Sign in again.');
    assert.equal(await page.inputValue('#email'), 'ada@example.com');
    assert.equal(await page.inputValue('#password'), 'correct horse');
  });
});

test('enrolment demanded: the site sign-in opens and the form stays', async () => {
  await signInPage({ api_sign_in: success({ mfaEnrolRequired: true }), api_open_site_entry: { value: { opened: true } } }, async ({ page, calls }) => {
    await submit(page);
    await settled(page);
    assert.deepEqual(await calls('api_open_site_entry'), [{ apiOrigin: ORIGIN, entry: 'signin', provider: null }]);
    assert.equal(await text(page, '#login-title'), 'Welcome');
    assert.equal(await page.inputValue('#password'), 'correct horse');
  });
});

test('a return from the site during a submission drops its late answer', async () => {
  await signInPage({ api_sign_in: { hold: true } }, async ({ page }) => {
    await submit(page);
    await page.waitForFunction(() => window.__stub.held.length === 1);
    await page.evaluate(() => window.__stub.emit('site-return', { reason: 'signed_out' }));
    await page.waitForFunction(() => !document.getElementById('login-submit').disabled);
    await page.evaluate(() => window.__stub.answer('api_sign_in', { value: { status: 404, body: { ok: false, error: { code: 'ACCOUNT_NOT_FOUND' } }, retryAfter: null } }));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await visible(page, '#login-alert'), false);
    assert.equal(await visible(page, '#account-next-step'), false);
    assert.equal(await text(page, '#login-submit'), 'Continue\u2192');
    assert.equal(await page.locator('#login-submit').isEnabled(), true);
  });
});

test('site entries, forgot password, password toggle and legal links', async () => {
  await signInPage(
    {
      api_open_site_entry: [{ value: { opened: true } }, { value: { opened: true } }, { error: 'site_open_failed' }],
      api_open_account_link: [{ value: { opened: true } }, { error: 'No browser' }],
    },
    async ({ page, calls }) => {
      await page.click('[data-provider="apple"]');
      await page.click('#browser-signin');
      await page.click('#forgot');
      await page.waitForFunction(() => window.__stub.callsOf('api_open_site_entry').length === 3);
      assert.deepEqual((await calls('api_open_site_entry')).map((a) => [a.entry, a.provider]), [['provider', 'apple'], ['signin', null], ['forgot', null]]);
      await page.waitForFunction(() => !document.getElementById('login-alert').hidden);
      assert.equal(await text(page, '#login-alert'), 'The website sign-in could not be opened. Check your connection and try again.');
      assert.equal(await page.locator('#forgot').isEnabled(), true);

      await page.fill('#password', 'secret');
      await page.click('#password-toggle');
      assert.equal(await page.getAttribute('#password', 'type'), 'text');
      assert.deepEqual([await text(page, '#password-toggle'), await page.getAttribute('#password-toggle', 'aria-pressed')], ['Hide', 'true']);
      await page.click('#password-toggle');
      assert.equal(await page.getAttribute('#password', 'type'), 'password');

      await page.click('#login-form [data-account-link="terms"]');
      await page.click('#login-form [data-account-link="privacy"]');
      await page.waitForFunction(() => window.__stub.callsOf('api_open_account_link').length === 2);
      assert.deepEqual((await calls('api_open_account_link')).map((a) => a.destination), ['terms', 'privacy']);
      await page.waitForFunction(() => document.getElementById('login-alert').textContent.startsWith('The page could not'));
      assert.equal(await text(page, '#login-alert'), 'The page could not be opened in your browser. Try again.');
    },
  );
});

test('pasted e-mail links', async () => {
  const token = 'Tok3n_value-with.allowed~chars';
  const cases = [
    [`  ${ORIGIN}/verify/${token}  `, `${ORIGIN}/verify/${token}`],
    [`${ORIGIN}/api/auth/verify?token=abc&next=%2Finbox`, `${ORIGIN}/api/auth/verify?token=abc&next=%2Finbox`],
    [`${ORIGIN}/verify/${'a'.repeat(19)}`, null],
    [`${ORIGIN}/verify/${'a'.repeat(513)}`, null],
    [`${ORIGIN}/verify/${'a'.repeat(19)}%21`, null],
    [`${ORIGIN}/api/auth/verify?token=`, null],
    [`https://localhost:8443/verify/${token}`, null],
    [`http://localhost/verify/${token}`, null],
    [`https://ada@localhost/verify/${token}`, null],
    [`https://evil.example/verify/${token}`, null],
  ];
  await signInPage(
    {
      api_sign_in: success({ status: 'check_email', email: 'ada@example.com', sent: true, isNew: false }),
      api_open_email_link: [{ value: { opened: true } }, { value: { opened: true } }, { error: 'Paste the complete link from your LanternHook email.' }],
    },
    async ({ page, calls }) => {
      await submit(page);
      await page.locator('#account-email-check:not([hidden])').waitFor();
      await settled(page);
      let sent = 0;
      for (const [link, expected] of cases) {
        await page.fill('#account-email-link', link);
        await page.press('#account-email-link', 'Enter');
        if (expected === null) {
          await page.waitForFunction(() => !document.getElementById('account-email-alert').hidden);
          assert.equal(await text(page, '#account-email-alert'), 'Paste the complete link from your LanternHook email.', link);
          assert.equal(await page.inputValue('#account-email-link'), link, 'the input keeps its text');
          assert.equal(await page.evaluate(() => document.activeElement.id), 'account-email-link');
        } else {
          sent += 1;
          await page.waitForFunction((n) => window.__stub.callsOf('api_open_email_link').length === n, sent);
          assert.deepEqual((await calls('api_open_email_link')).at(-1), { apiOrigin: ORIGIN, link: expected });
          await page.waitForFunction(() => document.getElementById('account-email-link').value === '');
          assert.equal(await visible(page, '#account-email-alert'), false);
        }
        await page.evaluate(() => {
          document.getElementById('account-email-alert').hidden = true;
        });
      }
      assert.equal((await calls('api_open_email_link')).length, 2, 'refused links never reach the native side');
      await page.fill('#account-email-link', `${ORIGIN}/verify/${token}`);
      await page.click('#account-email-link-open');
      await page.waitForFunction(() => !document.getElementById('account-email-alert').hidden);
      assert.equal(await text(page, '#account-email-alert'), "That link can't be opened here. Paste the complete link from your LanternHook email.");
      assert.equal(await page.inputValue('#account-email-link'), `${ORIGIN}/verify/${token}`);
    },
  );
});

const mfaAnswer = (matchNumber) =>
  success({ mfaRequired: true, challenge: 'ch-1', mfa: { methods: matchNumber ? ['code', 'device'] : ['code'], matchNumber } });

test('verification: device approval, then code entry', async () => {
  await signInPage(
    {
      api_sign_in: mfaAnswer(42),
      api_mfa_device_state: { value: { phase: 'device', remainingMs: 110000, denied: false } },
      api_mfa_use_code: { value: true },
      api_sign_in_mfa: { value: { status: 400, body: { ok: false, error: { code: 'INVALID_CODE' } }, retryAfter: null } },
      api_cancel_mfa: { value: true },
    },
    async (view) => {
      const { page, calls } = view;
      await submit(page);
      await page.locator('#mfa-device:not([hidden])').waitFor();
      assert.equal(await text(page, '#mfa-match-number'), '42');
      assert.equal(await text(page, '#login-step'), 'TWO-STEP VERIFICATION');
      assert.equal(await text(page, '#login-title'), 'Approve on your phone');
      assert.equal(await text(page, '#login-copy'), 'Open lanternhook on your phone and tap the matching number:');
      assert.equal(await visible(page, '#login-submit'), false);
      assert.equal(await visible(page, '#email-field'), false);
      assert.equal(await visible(page, '#mfa-back'), true);
      await view.screenshot('verification-device');

      await page.click('#mfa-use-code');
      await page.locator('#mfa-field:not([hidden])').waitFor();
      assert.equal(await text(page, '#login-title'), 'Two-factor code');
      assert.equal(await text(page, '#login-copy'), 'Enter the 6-digit code from your authenticator app, or a recovery code.');
      assert.equal(await text(page, '#login-submit'), 'Verify\u2192');
      assert.equal(await page.locator('#login-submit').isEnabled(), false, 'disabled while the code is blank');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'mfa-code');
      await page.fill('#mfa-code', ' 123456 ');
      assert.equal(await page.locator('#login-submit').isEnabled(), true);
      await page.press('#mfa-code', 'Enter');
      await page.waitForFunction(() => !document.getElementById('login-alert').hidden);
      assert.equal(await text(page, '#login-alert'), 'That code isn\u2019t right. Check it and try again.');
      assert.deepEqual((await calls('api_sign_in_mfa')).at(-1), { apiOrigin: ORIGIN, challenge: 'ch-1', code: '123456' });
      await view.screenshot('verification-code');

      await page.click('#mfa-back');
      await page.locator('#email-field:not([hidden])').waitFor();
      assert.equal(await text(page, '#login-title'), 'Welcome');
      assert.equal(await page.inputValue('#password'), '');
      await page.waitForFunction(() => window.__stub.callsOf('api_cancel_mfa').length === 1);
      assert.deepEqual(await calls('api_cancel_mfa'), [{ apiOrigin: ORIGIN, challenge: 'ch-1' }]);
    },
  );
});

test('verification by code opens the site with the handle and resets the screen', async () => {
  await signInPage(
    {
      api_sign_in: mfaAnswer(null),
      api_sign_in_mfa: success({ mfaHandle: 'ch-1', destination: '/tasks' }),
      api_open_site: { value: { opened: true } },
      api_cancel_mfa: { value: false },
    },
    async ({ page, calls }) => {
      await submit(page);
      await page.locator('#mfa-field:not([hidden])').waitFor();
      await page.fill('#mfa-code', '654321');
      await page.click('#login-submit');
      await page.waitForFunction(() => window.__stub.callsOf('api_open_site').length === 1);
      assert.deepEqual(await calls('api_open_site'), [{ apiOrigin: ORIGIN, destination: '/tasks', mfaHandle: 'ch-1' }]);
      await page.locator('#email-field:not([hidden])').waitFor();
      assert.equal(await page.inputValue('#email'), '');
      await page.waitForFunction(() => window.__stub.callsOf('api_cancel_mfa').length === 1);
    },
  );
});
