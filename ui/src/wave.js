// The animated scene behind the sign-in aside: a dot field under a twisting ribbon, at most 30 fps,
// drawn only while it can be seen and motion is welcome.

const SAMPLE_COUNT = 89;
const RIBBON_LINES = 15;
const DOT_ROWS = 24;
const DOT_COLUMNS = 38;
const TRAVELLERS = 5;
const FRAME_GAP_MS = 1000 / 30 - 1;
const MAX_STEP_SEC = 0.1;
const ENTRANCE_SELECTOR = '.signin-brand, .login-message > *, .login-foot, .login-main';

const RIBBON_SAMPLES = Array.from({ length: SAMPLE_COUNT }, (_, i) => {
  const t = i / (SAMPLE_COUNT - 1);
  return { t, angle: 2.35 * Math.PI * t, envelope: Math.sin(Math.PI * t) };
});

function ribbonPoint(sample, line, tau, width, height) {
  const a = sample.angle - 0.24 * tau;
  const k = (line - 7) / 7;
  const z = Math.cos(a) * sample.envelope;
  const x = width * (0.28 + 0.47 * sample.t + 0.15 * Math.sin(a) * sample.envelope + 0.066 * k * Math.cos(a));
  const y =
    height *
    (0.88 - 0.52 * sample.t + 0.048 * Math.sin(0.67 * sample.angle + 0.3 * tau) * sample.envelope + 0.065 * k * Math.sin(a));
  return { x, y, z };
}

export function drawWaveFrame(ctx, width, height, tau, px = 0, py = 0) {
  ctx.clearRect(0, 0, width, height);
  ctx.save();
  ctx.translate(px, py);

  for (let r = DOT_ROWS - 1; r >= 0; r -= 1) {
    const s = 1 / (1 + 0.1 * r);
    ctx.fillStyle = 'rgba(210,215,220,' + (0.09 + 0.25 * s) + ')';
    ctx.beginPath();
    for (let c = 0; c < DOT_COLUMNS; c += 1) {
      const wobble = 19 * Math.sin(0.27 * c + 0.46 * tau) + 16 * Math.sin(0.46 * r + 0.3 * tau);
      const x = width / 2 + (c - 18.5) * 0.044 * width * s;
      const y = 0.81 * height + (105 - 15 * r + wobble) * (height / 640) * s;
      const radius = (0.7 + 0.4 * (Math.sin(0.3 * c + 0.4 * tau) + 1)) * s;
      ctx.moveTo(x + radius, y);
      ctx.arc(x, y, radius, 0, 2 * Math.PI);
    }
    ctx.fill();
  }

  for (let j = 0; j < RIBBON_LINES; j += 1) {
    const d = Math.abs(j - 7) / 7;
    ctx.beginPath();
    RIBBON_SAMPLES.forEach((sample, i) => {
      const p = ribbonPoint(sample, j, tau, width, height);
      if (i === 0) ctx.moveTo(p.x, p.y);
      else ctx.lineTo(p.x, p.y);
    });
    ctx.strokeStyle = 'rgba(235,240,245,' + (0.19 + 0.32 * (1 - d)) + ')';
    ctx.lineWidth = d === 1 ? 1.35 : 0.65;
    ctx.stroke();
  }

  for (let n = 0; n < TRAVELLERS; n += 1) {
    const raw = 0.023 * tau + 0.213 * n;
    const u = raw - Math.floor(raw);
    const sample = { t: u, angle: 2.35 * Math.PI * u, envelope: Math.sin(Math.PI * u) };
    const p = ribbonPoint(sample, 3 * n + 1, tau, width, height);
    ctx.fillStyle = 'rgba(255,255,255,' + (0.35 + 0.22 * (p.z + 1)) + ')';
    ctx.beginPath();
    ctx.arc(p.x, p.y, 1.5 + 0.3 * (p.z + 1), 0, 2 * Math.PI);
    ctx.fill();
  }

  ctx.restore();
}

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

export function startSignInWave(canvas, toggle = null) {
  const noop = () => {};
  if (!canvas) return noop;
  const ctx = canvas.getContext ? canvas.getContext('2d') : null;
  const doc = canvas.ownerDocument;
  const win = doc ? doc.defaultView : null;
  if (!ctx || !win) return noop;

  const container = canvas.parentElement;
  const screen = canvas.closest('#login');
  const reducedQuery = win.matchMedia('(prefers-reduced-motion: reduce)');
  const narrowQuery = win.matchMedia('(max-width: 720px)');

  let stopped = false;
  let frameRequest = null;
  let lastFrame = null;
  let tau = 0;
  let inView = true;
  let focused = typeof doc.hasFocus === 'function' ? doc.hasFocus() : true;
  let suspended = false;
  let paused = false;
  let entrancePlayed = false;
  let width = 0;
  let height = 0;
  let left = 0;
  let top = 0;
  let tx = 0;
  let ty = 0;
  let px = 0;
  let py = 0;
  let entrance = [];
  const listeners = [];
  const observers = [];

  const on = (target, type, handler, options) => {
    target.addEventListener(type, handler, options);
    listeners.push(() => target.removeEventListener(type, handler, options));
  };

  const running = () =>
    !stopped &&
    !doc.hidden &&
    !(screen && screen.hidden) &&
    !reducedQuery.matches &&
    !narrowQuery.matches &&
    inView &&
    focused &&
    !suspended &&
    !paused &&
    width > 0 &&
    height > 0;

  const stopFrames = () => {
    if (frameRequest !== null) win.cancelAnimationFrame(frameRequest);
    frameRequest = null;
    lastFrame = null;
  };

  const frame = (now) => {
    frameRequest = null;
    if (!running()) return;
    if (lastFrame === null || now - lastFrame >= FRAME_GAP_MS) {
      if (lastFrame !== null) tau += Math.min(MAX_STEP_SEC, (now - lastFrame) / 1000);
      lastFrame = now;
      px += (tx - px) * 0.08;
      py += (ty - py) * 0.08;
      drawWaveFrame(ctx, width, height, tau, px, py);
    }
    frameRequest = win.requestAnimationFrame(frame);
  };

  const cancelEntrance = () => {
    entrance.forEach((animation) => animation.cancel());
    entrance = [];
  };

  const update = () => {
    if (stopped) return;
    const reduced = reducedQuery.matches;
    if (toggle) {
      toggle.hidden = reduced || narrowQuery.matches;
      toggle.setAttribute('aria-pressed', paused ? 'true' : 'false');
      toggle.setAttribute('aria-label', paused ? 'Play background animation' : 'Pause background animation');
      toggle.textContent = paused ? 'Play animation' : 'Pause animation';
    }
    if (reduced) cancelEntrance();
    if (!entrancePlayed && screen && !screen.hidden) {
      entrancePlayed = true;
      if (!reduced) {
        screen.querySelectorAll(ENTRANCE_SELECTOR).forEach((element, i) => {
          if (typeof element.animate !== 'function') return;
          entrance.push(
            element.animate(
              [
                { opacity: 0, transform: 'translateY(10px)' },
                { opacity: 1, transform: 'none' },
              ],
              { duration: 700, delay: 65 * i, easing: 'cubic-bezier(.2,.7,.2,1)', fill: 'backwards' },
            ),
          );
        });
      }
    }
    if (running()) {
      if (frameRequest === null) frameRequest = win.requestAnimationFrame(frame);
    } else {
      stopFrames();
    }
  };

  // The canvas covers only the part of the scene that can show anything (its box is the style
  // sheet's); the picture is drawn in the scene's coordinates, shifted to the canvas's place, so
  // it is the whole scene's picture with fewer pixels to repaint each frame.
  const resize = () => {
    if (stopped || !container) return;
    const box = container.getBoundingClientRect();
    width = box.width;
    height = box.height;
    left = box.left;
    top = box.top;
    const shown = typeof canvas.getBoundingClientRect === 'function' ? canvas.getBoundingClientRect() : box;
    const ratio = Math.min(win.devicePixelRatio || 1, 2);
    canvas.width = Math.round(shown.width * ratio);
    canvas.height = Math.round(shown.height * ratio);
    ctx.setTransform(ratio, 0, 0, ratio, (box.left - shown.left) * ratio, (box.top - shown.top) * ratio);
    if (width > 0 && height > 0) {
      drawWaveFrame(ctx, width, height, tau, px, py);
      container.setAttribute('data-scene-state', 'ready');
    }
    update();
  };

  const stop = () => {
    if (stopped) return;
    stopped = true;
    stopFrames();
    cancelEntrance();
    observers.forEach((observer) => observer.disconnect());
    listeners.forEach((remove) => remove());
    if (toggle) toggle.hidden = true;
    if (container) container.removeAttribute('data-scene-state');
  };

  if (screen) {
    on(
      screen,
      'pointermove',
      (event) => {
        if (!running() || (event.pointerType !== 'mouse' && event.pointerType !== 'pen')) return;
        tx = 10 * clamp((2 * (event.clientX - left)) / width - 1, -1, 1);
        ty = 7 * clamp((2 * (event.clientY - top)) / height - 1, -1, 1);
      },
      { passive: true },
    );
    on(screen, 'pointerleave', () => {
      tx = 0;
      ty = 0;
    });
  }
  if (toggle) {
    on(toggle, 'click', () => {
      paused = !paused;
      update();
    });
  }
  on(win, 'blur', () => {
    focused = false;
    tx = 0;
    ty = 0;
    update();
  });
  on(win, 'focus', () => {
    focused = true;
    update();
  });
  on(win, 'pagehide', (event) => {
    if (event.persisted) {
      suspended = true;
      stopFrames();
    } else {
      stop();
    }
  });
  on(win, 'pageshow', () => {
    suspended = false;
    resize();
  });
  on(win, 'resize', resize);
  on(narrowQuery, 'change', resize);
  on(reducedQuery, 'change', update);
  on(doc, 'visibilitychange', update);

  if (typeof win.ResizeObserver === 'function' && container) {
    const observer = new win.ResizeObserver(resize);
    observer.observe(container);
    observers.push(observer);
  }
  if (typeof win.MutationObserver === 'function' && screen) {
    const observer = new win.MutationObserver(resize);
    observer.observe(screen, { attributes: true, attributeFilter: ['hidden'] });
    observers.push(observer);
  }
  if (typeof win.IntersectionObserver === 'function' && container) {
    const observer = new win.IntersectionObserver((entries) => {
      const entry = entries[entries.length - 1];
      inView = entry ? entry.isIntersecting : false;
      update();
    });
    observer.observe(container);
    observers.push(observer);
  }

  resize();
  return stop;
}
