// The connection check, the return from the site, appearance, motion and layout, in Chromium.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { openPage, REPO, startBrowser } from '../support/browser.mjs';

const ORIGIN = 'https://localhost';
const GOOGLE_MESSAGE = 'Google and passkey sign-in are coming to the app. Use email, Apple, Microsoft or LinkedIn for now.';
const state = (signedIn, reachable) => ({ value: { mode: 'hosted', signedIn, reachable } });

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env.close();
});

async function withPage(options, body) {
  const view = await openPage(env, options);
  try {
    await body(view);
    assert.deepEqual(await view.violations(), [], 'no policy violation and no page error');
  } finally {
    await view.close();
  }
}

const visible = (page, selector) => page.locator(selector).isVisible();
const text = (page, selector) => page.locator(selector).textContent();

async function expectSignIn(page, alert) {
  await page.locator('#login:not([hidden])').waitFor();
  assert.equal(await visible(page, '#boot'), false);
  if (alert === null) assert.equal(await visible(page, '#login-alert'), false);
  else assert.equal(await text(page, '#login-alert'), alert);
}

test('reachable without a session: sign-in screen, hosted set-up, development marks, subscription', async () => {
  await withPage({ native: { api_site_state: state(false, true) } }, async ({ page, calls }) => {
    await expectSignIn(page, null);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'email');
    assert.equal(await page.title(), 'LanternHook Dev');
    const first = await page.evaluate(() => window.__stub.calls.find((c) => c.cmd === 'api_site_state'));
    assert.equal(first.title, 'LanternHook Dev', 'the title changes before the first command');
    assert.deepEqual(first.args, { apiOrigin: ORIGIN });
    assert.equal(await visible(page, '[data-development-badge]'), true);
    const providers = await page.$$eval('#browser-signin-options [data-provider]', (buttons) =>
      buttons.filter((b) => !b.hidden && getComputedStyle(b).display !== 'none').map((b) => b.dataset.provider),
    );
    assert.deepEqual(providers, ['apple', 'microsoft', 'linkedin']);
    assert.equal(await text(page, '#signin-provider-note'), GOOGLE_MESSAGE);
    assert.equal(await text(page, '#browser-signin'), 'Use the website sign-in');
    assert.equal(await page.locator('#account-email-link-field').getAttribute('hidden'), null);
    assert.equal(await page.evaluate(() => window.__stub.listenerCount('site-return')), 1);
    assert.deepEqual(await calls('api_open_site'), []);
  });
});

test('unreachable site: the check offers its actions and retry opens the site when it comes back', async () => {
  await withPage({ native: { api_site_state: state(true, false), api_open_site: { value: { opened: true } } } }, async (view) => {
    const { page, calls } = view;
    await page.locator('#connection-check-actions:not([hidden])').waitFor();
    assert.equal(await text(page, '#connection-check-title'), 'Your connection is temporarily unavailable');
    assert.equal(await text(page, '#connection-check-copy'), 'Your saved sign-in has been kept. Check your connection and try again.');
    assert.equal(await page.getAttribute('#boot', 'aria-busy'), 'false');
    assert.equal(await visible(page, '#login'), false);
    assert.deepEqual(await calls('api_open_site'), []);
    await view.screenshot('connection-check-light');

    await page.evaluate(() => window.__stub.setAnswer('api_site_state', { hold: true }));
    await page.click('#connection-check-retry');
    assert.equal(await text(page, '#connection-check-title'), 'Checking your connection');
    assert.equal(await text(page, '#connection-check-copy'), 'Confirming your account and workspace...');
    assert.equal(await page.getAttribute('#boot', 'aria-busy'), 'true');
    assert.equal(await visible(page, '#connection-check-actions'), false);
    await page.evaluate(() => window.__stub.answer('api_site_state', { value: { mode: 'hosted', signedIn: true, reachable: true } }));
    await expectSignIn(page, null);
    assert.deepEqual(await calls('api_open_site'), [{ apiOrigin: ORIGIN, destination: null }]);
  });
});

test('opening the site: each failure leads to the sign-in screen with its message', async () => {
  const cases = [
    [{ error: 'site_session_missing' }, 'Your saved sign-in has ended. Sign in again.'],
    [{ error: 'site_session_failed' }, 'The website could not be opened. Sign in again, or retry later.'],
    [{ value: { opened: false } }, 'The website could not be opened. Sign in again, or retry later.'],
    [{ value: { opened: true } }, null],
  ];
  for (const [answer, message] of cases) {
    await withPage({ native: { api_site_state: state(true, true), api_open_site: answer } }, async ({ page }) => {
      await expectSignIn(page, message);
    });
  }
});

test('a return from the site while the site is still opening is replaced by the outcome', async () => {
  await withPage({ native: { api_site_state: state(true, true), api_open_site: { hold: true } } }, async ({ page }) => {
    await page.waitForFunction(() => window.__stub.held.length === 1);
    assert.equal(await visible(page, '#boot'), true);
    await page.evaluate(() => window.__stub.emit('site-return', { reason: 'sign_in_required' }));
    await expectSignIn(page, 'Sign in to open that page.');
    await page.evaluate(() => window.__stub.answer('api_open_site', { error: 'site_session_failed' }));
    await page.waitForFunction(() => document.getElementById('login-alert').textContent.startsWith('The website could not'));
  });
});

test('site-return reasons', async () => {
  await withPage({ native: { api_site_state: state(false, true) } }, async ({ page }) => {
    await expectSignIn(page, null);
    const cases = [
      [{ reason: 'google_unavailable' }, GOOGLE_MESSAGE],
      [{ reason: 'signed_out' }, null],
      [{ reason: 'sign_in_required' }, 'Sign in to open that page.'],
      [{ reason: 'native_sign_out' }, null],
      [{ reason: 'google_unavailable' }, GOOGLE_MESSAGE],
      [{ reason: 'entry_closed' }, null],
      [{ reason: 'toString' }, null],
      [null, null],
    ];
    for (const [payload, message] of cases) {
      const before = await page.evaluate(() => window.__stub.calls.length);
      await page.evaluate((p) => window.__stub.emit('site-return', p), payload);
      await expectSignIn(page, message);
      assert.equal(await page.evaluate(() => window.__stub.calls.length), before, 'a return sends no command');
    }
  });
});

test('focus and visibility changes send nothing and change no screen', async () => {
  await withPage({ native: { api_site_state: state(false, false) } }, async ({ page }) => {
    await page.locator('#connection-check-actions:not([hidden])').waitFor();
    const before = await page.evaluate(() => window.__stub.calls.length);
    await page.evaluate(() => {
      window.dispatchEvent(new Event('blur'));
      window.dispatchEvent(new Event('focus'));
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await page.evaluate(() => window.__stub.calls.length), before);
    assert.equal(await visible(page, '#connection-check-actions'), true);
  });
});

test('outside the desktop webview: unavailable, no subscription, website sign-in only changes the copy', async () => {
  await withPage({ desktop: false }, async ({ page }) => {
    await page.locator('#connection-check-actions:not([hidden])').waitFor();
    assert.equal(await page.evaluate(() => typeof window.__LH_INTERNALS__), 'undefined');
    await page.click('#connection-check-browser');
    await page.waitForFunction(
      () => document.getElementById('connection-check-copy').textContent ===
        'The website sign-in could not be opened. Retry the connection, or sign in another way.',
    );
    assert.equal(await text(page, '#connection-check-title'), 'Your connection is temporarily unavailable');
    await page.click('#connection-check-signin');
    await expectSignIn(page, null);
  });
});

test('open website sign-in sends the sign-in entry and leaves the screen alone on success', async () => {
  await withPage({ native: { api_site_state: { error: 'This action is only available in the app\u2019s sign-in window.' }, api_open_site_entry: { value: { opened: true } } } }, async ({ page, calls }) => {
    await page.locator('#connection-check-actions:not([hidden])').waitFor();
    await page.click('#connection-check-browser');
    await page.click('#connection-check-browser');
    await page.waitForFunction(() => window.__stub.callsOf('api_open_site_entry').length === 2);
    assert.deepEqual((await calls('api_open_site_entry'))[0], { apiOrigin: ORIGIN, entry: 'signin', provider: null });
    assert.equal(await text(page, '#connection-check-copy'), 'Your saved sign-in has been kept. Check your connection and try again.');
  });
});

function luminance(rgb) {
  const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => {
    const c = Number(v) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
const contrast = (a, b) => (Math.max(luminance(a), luminance(b)) + 0.05) / (Math.min(luminance(a), luminance(b)) + 0.05);

test('the connection check stays readable under the dark appearance', async () => {
  const variants = [
    ['dark', { storage: '{"theme":"dark"}', colorScheme: 'light' }],
    ['system-dark', { storage: null, colorScheme: 'dark' }],
  ];
  for (const [name, options] of variants) {
    await withPage({ native: { api_site_state: state(false, false) }, ...options }, async (view) => {
      const { page } = view;
      await page.locator('#connection-check-actions:not([hidden])').waitFor();
      const colours = await page.evaluate(() => ({
        title: getComputedStyle(document.getElementById('connection-check-title')).color,
        copy: getComputedStyle(document.getElementById('connection-check-copy')).color,
        body: getComputedStyle(document.body).backgroundColor,
        scheme: getComputedStyle(document.documentElement).colorScheme,
        secondary: getComputedStyle(document.getElementById('connection-check-browser')).color,
        secondaryFill: getComputedStyle(document.getElementById('connection-check-browser')).backgroundColor,
      }));
      assert.equal(colours.scheme, 'dark', name);
      assert.ok(contrast(colours.title, colours.body) >= 7, `${name} title ${colours.title} on ${colours.body}`);
      assert.ok(contrast(colours.copy, colours.body) >= 4.5, `${name} copy ${colours.copy} on ${colours.body}`);
      assert.ok(contrast(colours.secondary, colours.secondaryFill) >= 4.5, `${name} secondary button`);
      await view.screenshot('connection-check-' + name);
    });
  }
});

test('appearance record and themes', async () => {
  await withPage(
    { native: { api_site_state: state(false, true) }, storage: '{"theme":"sepia","density":"COMPACT","fontSize":"large"}' },
    async ({ page }) => {
      await expectSignIn(page, null);
      const attrs = await page.evaluate(() => ['data-theme', 'data-density', 'data-font-size'].map((a) => document.documentElement.getAttribute(a)));
      assert.deepEqual(attrs, ['system', 'comfortable', 'large']);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontSize), '16px');
    },
  );
  await withPage({ native: { api_site_state: state(false, true) }, storage: 'not json' }, async ({ page }) => {
    await expectSignIn(page, null);
    const attrs = await page.evaluate(() => ['data-theme', 'data-density', 'data-font-size'].map((a) => document.documentElement.getAttribute(a)));
    assert.deepEqual(attrs, ['system', 'comfortable', 'default']);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontSize), '14px');
  });
  await withPage({ native: { api_site_state: state(false, true) }, storage: '{"theme":"monochrome"}' }, async ({ page }) => {
    await expectSignIn(page, null);
    await page.keyboard.press('Shift+Tab');
    const outline = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return [document.activeElement.tagName, style.outlineColor, style.outlineWidth, style.outlineStyle];
    });
    assert.deepEqual(outline.slice(1), ['rgb(23, 23, 23)', '3px', 'solid']);
  });
});

test('reduced motion: no toggle, no entrance, one still frame', async () => {
  await withPage({ native: { api_site_state: state(false, true) }, reducedMotion: 'reduce' }, async (view) => {
    const { page } = view;
    await expectSignIn(page, null);
    await page.waitForFunction(() => document.querySelector('.signin-scene').getAttribute('data-scene-state') === 'ready');
    assert.equal(await visible(page, '#signin-motion-toggle'), false);
    assert.equal(await page.evaluate(() => document.getAnimations().length), 0);
    const drawn = await page.evaluate(() => {
      const canvas = document.getElementById('signin-wave');
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
      return false;
    });
    assert.ok(drawn, 'a still frame is drawn');
  });
});

test('motion toggle texts', async () => {
  await withPage({ native: { api_site_state: state(false, true) } }, async ({ page }) => {
    await expectSignIn(page, null);
    const toggle = page.locator('#signin-motion-toggle');
    await toggle.waitFor();
    assert.equal(await toggle.textContent(), 'Pause animation');
    await toggle.click();
    assert.equal(await toggle.textContent(), 'Play animation');
    assert.equal(await toggle.getAttribute('aria-label'), 'Play background animation');
    assert.equal(await toggle.getAttribute('aria-pressed'), 'true');
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-label'), 'Pause background animation');
  });
});

test('layouts at 720, 721 and 1440 x 760 pixels', async () => {
  const measure = (page) =>
    page.evaluate(() => {
      const aside = document.querySelector('.login-aside').getBoundingClientRect();
      const main = document.querySelector('.login-main');
      return {
        asideWidth: Math.round(aside.width),
        asideHeight: Math.round(aside.height),
        message: getComputedStyle(document.querySelector('.login-message')).display,
        scene: getComputedStyle(document.querySelector('.signin-scene')).display,
        mainPaddingTop: getComputedStyle(main).paddingTop,
        toggleHidden: document.getElementById('signin-motion-toggle').hidden,
      };
    });
  await withPage({ native: { api_site_state: state(false, true) }, viewport: { width: 720, height: 900 } }, async (view) => {
    await expectSignIn(view.page, null);
    const m = await measure(view.page);
    assert.equal(m.asideWidth, 720);
    assert.ok(m.asideHeight < 100, `brand band only, ${m.asideHeight}px high`);
    assert.deepEqual([m.message, m.scene, m.toggleHidden], ['none', 'none', true]);
    await view.screenshot('signin-720');
  });
  await withPage({ native: { api_site_state: state(false, true) }, viewport: { width: 721, height: 900 } }, async (view) => {
    await expectSignIn(view.page, null);
    const m = await measure(view.page);
    assert.equal(m.asideWidth, Math.round(Math.max(280, 0.43 * 721)));
    assert.equal(m.message, 'block');
    const heading = await view.page.evaluate(() => document.querySelector('.login-message h1').innerText);
    assert.equal(heading.replace(/\s+/g, ' '), 'Good work starts with a clear view.', 'the dropped line break keeps the words apart');
    await view.screenshot('signin-721');
  });
  await withPage({ native: { api_site_state: state(false, true) }, viewport: { width: 1440, height: 760 } }, async (view) => {
    await expectSignIn(view.page, null);
    const m = await measure(view.page);
    assert.equal(m.asideWidth, Math.round(0.48 * 1440));
    assert.equal(m.mainPaddingTop, '28px');
  });
});

test('forced colours keep visible borders on the check buttons', async () => {
  await withPage({ native: { api_site_state: state(false, false) } }, async ({ page }) => {
    await page.emulateMedia({ forcedColors: 'active' });
    await page.locator('#connection-check-actions:not([hidden])').waitFor();
    for (const id of ['connection-check-retry', 'connection-check-browser']) {
      const border = await page.evaluate((i) => {
        const s = getComputedStyle(document.getElementById(i));
        return [s.borderTopStyle, s.borderTopWidth];
      }, id);
      assert.deepEqual(border, ['solid', '1px'], id);
    }
  });
});

// The scene at a fixed time, drawn on the canvas that covers only its shown part, is the picture
// a canvas over the whole scene gave: the aside's pixels match within anti-aliasing.
test('the scene drawn on its shown part looks as it did on a canvas over the whole scene', async () => {
  await withPage({ native: { api_site_state: state(false, true) } }, async (view) => {
    const { page } = view;
    await expectSignIn(page, null);
    await page.waitForFunction(() => document.querySelector('.signin-scene').getAttribute('data-scene-state') === 'ready');
    await page.locator('#signin-motion-toggle').click(); // the module draws no further frame
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished))); // the texts' entrance
    // The module's own drawing, served beside the bundled page; every clear of the canvas that is
    // not the test's own is counted, so that a still frame the module draws in between (a resize)
    // sends the comparison round again.
    const source = readFileSync(join(REPO, 'ui/src/wave.js'), 'utf8');
    await page.route('**/wave-under-test.js', (route) => route.fulfill({ contentType: 'text/javascript', body: source }));
    await page.evaluate(() => {
      window.__moduleFrames = 0;
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...args) {
        if (!window.__testDrawing) window.__moduleFrames += 1;
        return clear.apply(this, args);
      };
    });
    const aside = await page.locator('.login-aside').boundingBox();
    const clip = { x: Math.round(aside.x), y: Math.round(aside.y), width: Math.round(aside.width), height: Math.round(aside.height) };
    await page.evaluate((ratio) => (window.__clipRatio = ratio), clip.width / clip.height);
    const drawAt = (whole) =>
      page.evaluate(async (whole) => {
        const { drawWaveFrame } = await import('/wave-under-test.js');
        const canvas = document.getElementById('signin-wave');
        const box = canvas.parentElement.getBoundingClientRect();
        const ctx = canvas.getContext('2d');
        window.__testDrawing = true;
        if (whole) {
          // As the canvas was: over the whole scene.
          const ratio = Math.min(window.devicePixelRatio || 1, 2);
          Object.assign(canvas.style, { left: '0px', top: '0px', width: box.width + 'px', height: box.height + 'px' });
          canvas.width = Math.round(box.width * ratio);
          canvas.height = Math.round(box.height * ratio);
          ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
        }
        drawWaveFrame(ctx, box.width, box.height, 7.25, 3, -2);
        window.__testDrawing = false;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      }, whole);
    const pixels = (a, b) =>
      page.evaluate(async ([a, b]) => {
        const decode = async (base64) => {
          const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
          const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
          const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
          const ctx = canvas.getContext('2d');
          ctx.drawImage(bitmap, 0, 0);
          return ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
        };
        const [pa, pb] = [await decode(a), await decode(b)];
        // Anti-aliasing moves a little light between neighbouring pixels; a change of the picture
        // moves it further. Compared as the mean light of 8 x 8 blocks, the former cancels out (a
        // shift of the picture by one pixel already differs by about 30 in some block).
        const width = Math.round(Math.sqrt((pa.length / 4) * window.__clipRatio));
        const rows = pa.length / 4 / width;
        let worst = 0;
        for (let by = 0; by + 8 <= rows; by += 8) {
          for (let bx = 0; bx + 8 <= width; bx += 8) {
            let sum = 0;
            for (let y = by; y < by + 8; y += 1)
              for (let x = bx; x < bx + 8; x += 1) {
                const i = (y * width + x) * 4;
                sum += pa[i] + pa[i + 1] + pa[i + 2] - pb[i] - pb[i + 1] - pb[i + 2];
              }
            worst = Math.max(worst, Math.abs(sum) / (3 * 64));
          }
        }
        return Math.round(worst * 10) / 10;
      }, [a.toString('base64'), b.toString('base64')]);
    let differing = null;
    for (let attempt = 0; attempt < 5 && differing === null; attempt += 1) {
      const before = await page.evaluate(() => window.__moduleFrames);
      await drawAt(false);
      const shown = await page.screenshot({ clip });
      await view.screenshot('signin-scene-fixed-time');
      await drawAt(true);
      const whole = await page.screenshot({ clip });
      if ((await page.evaluate(() => window.__moduleFrames)) !== before) continue;
      differing = await pixels(shown, whole);
    }
    assert.notEqual(differing, null, 'the module kept drawing');
    assert.ok(differing <= 8, `an 8 x 8 block's light differs by ${differing} of 255`);
  });
});
