// The sign-in wave over a small fake DOM: frame cap, time step, running conditions and stopping.
import test from 'node:test';
import assert from 'node:assert/strict';
import { drawWaveFrame, startSignInWave } from '../../../../ui/src/wave.js';

function fakeContext() {
  const counts = { fill: 0, stroke: 0, clear: 0, arcs: 0 };
  return {
    counts,
    clearRect: () => (counts.clear += 1),
    save() {},
    restore() {},
    translate() {},
    setTransform(...matrix) {
      this.matrix = matrix;
    },
    beginPath() {},
    moveTo() {},
    lineTo() {},
    arc: () => (counts.arcs += 1),
    fill: () => (counts.fill += 1),
    stroke: () => (counts.stroke += 1),
  };
}

class Target {
  constructor() {
    this.listeners = new Map();
  }
  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type).add(fn);
  }
  removeEventListener(type, fn) {
    this.listeners.get(type)?.delete(fn);
  }
  dispatch(type, event = {}) {
    for (const fn of [...(this.listeners.get(type) ?? [])]) fn(event);
  }
  get listenerTotal() {
    let n = 0;
    for (const set of this.listeners.values()) n += set.size;
    return n;
  }
}

function fakeScene({ width = 600, height = 800, reduced = false, narrow = false, shown = null } = {}) {
  const ctx = fakeContext();
  const frames = new Map();
  let nextFrame = 0;
  const query = (matches) => Object.assign(new Target(), { matches });
  const win = Object.assign(new Target(), {
    devicePixelRatio: 3,
    matchMedia: (q) => (q.includes('reduce') ? reducedQuery : narrowQuery),
    requestAnimationFrame(fn) {
      nextFrame += 1;
      frames.set(nextFrame, fn);
      return nextFrame;
    },
    cancelAnimationFrame: (id) => frames.delete(id),
  });
  const reducedQuery = query(reduced);
  const narrowQuery = query(narrow);
  const doc = Object.assign(new Target(), { defaultView: win, hidden: false, hasFocus: () => true });
  const attributes = new Map();
  const container = {
    getBoundingClientRect: () => ({ width, height, left: shown ? -120 : 0, top: shown ? 100 : 0 }),
    setAttribute: (k, v) => attributes.set(k, v),
    removeAttribute: (k) => attributes.delete(k),
  };
  const entrance = [];
  const screen = Object.assign(new Target(), {
    hidden: false,
    querySelectorAll: () => [
      { animate: () => { const a = { cancelled: false, cancel: () => (a.cancelled = true) }; entrance.push(a); return a; } },
    ],
  });
  const canvas = { ownerDocument: doc, parentElement: container, getContext: () => ctx, closest: () => screen, width: 0, height: 0 };
  if (shown) canvas.getBoundingClientRect = () => shown;
  const toggle = Object.assign(new Target(), {
    hidden: true,
    textContent: '',
    attrs: {},
    setAttribute(k, v) {
      this.attrs[k] = v;
    },
  });
  // Runs the pending animation frame at a given time stamp.
  const tick = (now) => {
    const pending = [...frames.entries()];
    frames.clear();
    for (const [, fn] of pending) fn(now);
  };
  return { ctx, win, doc, canvas, container, attributes, toggle, screen, entrance, reducedQuery, narrowQuery, tick, pendingFrames: () => frames.size };
}

test('one frame: 24 dot rows and 5 travellers filled, 15 ribbon lines stroked', () => {
  const ctx = fakeContext();
  drawWaveFrame(ctx, 600, 800, 1.5);
  assert.deepEqual([ctx.counts.fill, ctx.counts.stroke, ctx.counts.clear], [29, 15, 1]);
  assert.equal(ctx.counts.arcs, 24 * 38 + 5);
});

test('at most 30 frames a second, and the still frame of every resize', () => {
  const s = fakeScene();
  const stop = startSignInWave(s.canvas, s.toggle);
  assert.equal(s.attributes.get('data-scene-state'), 'ready');
  assert.deepEqual([s.canvas.width, s.canvas.height], [1200, 1600], 'resolution capped at twice the size');
  const still = s.ctx.counts.clear;
  assert.equal(still, 1, 'a still frame at once');
  for (let t = 0; t <= 1000; t += 1000 / 120) s.tick(t);
  const drawn = s.ctx.counts.clear - still;
  assert.ok(drawn >= 29 && drawn <= 31, `about 30 frames in a second at 120 Hz, got ${drawn}`);
  stop();
  assert.equal(s.pendingFrames(), 0);
  assert.equal(s.attributes.has('data-scene-state'), false);
  assert.equal(s.toggle.hidden, true);
  assert.equal(s.win.listenerTotal + s.doc.listenerTotal + s.screen.listenerTotal + s.toggle.listenerTotal, 0, 'every listener removed');
});

// The canvas covers only what can show (the style sheet places it); the picture keeps the scene's
// coordinates, shifted to the canvas's place.
test('the canvas draws the scene in the scene\'s coordinates at its own place', () => {
  const s = fakeScene({ width: 840, height: 800, shown: { left: 0, top: 316.5, width: 600, height: 564 } });
  startSignInWave(s.canvas, s.toggle);
  assert.deepEqual([s.canvas.width, s.canvas.height], [1200, 1128]);
  assert.deepEqual(s.ctx.matrix, [2, 0, 0, 2, -240, -433]);
});

test('pausing, blur and a hidden document stop the frames; the toggle tells which', () => {
  const s = fakeScene();
  startSignInWave(s.canvas, s.toggle);
  assert.equal(s.toggle.hidden, false);
  assert.equal(s.toggle.textContent, 'Pause animation');
  assert.equal(s.pendingFrames(), 1);
  s.toggle.dispatch('click');
  assert.deepEqual([s.toggle.textContent, s.toggle.attrs['aria-pressed'], s.toggle.attrs['aria-label']], ['Play animation', 'true', 'Play background animation']);
  assert.equal(s.pendingFrames(), 0);
  s.toggle.dispatch('click');
  assert.equal(s.pendingFrames(), 1);
  s.win.dispatch('blur');
  assert.equal(s.pendingFrames(), 0);
  s.win.dispatch('focus');
  assert.equal(s.pendingFrames(), 1);
  s.doc.hidden = true;
  s.doc.dispatch('visibilitychange');
  assert.equal(s.pendingFrames(), 0);
});

test('reduced motion and narrow windows: no toggle, no frames, no entrance', () => {
  for (const options of [{ reduced: true }, { narrow: true }]) {
    const s = fakeScene(options);
    startSignInWave(s.canvas, s.toggle);
    assert.equal(s.toggle.hidden, true);
    assert.equal(s.pendingFrames(), 0);
    assert.equal(s.ctx.counts.clear, 1, 'still one picture');
    if (options.reduced) assert.equal(s.entrance.length, 0);
  }
  const s = fakeScene();
  startSignInWave(s.canvas, s.toggle);
  assert.equal(s.entrance.length, 1);
  s.reducedQuery.matches = true;
  s.reducedQuery.dispatch('change');
  assert.equal(s.entrance[0].cancelled, true);
  assert.equal(s.pendingFrames(), 0);
});

test('a zero-sized scene draws nothing; the time step is capped after a long gap', () => {
  const empty = fakeScene({ width: 0 });
  startSignInWave(empty.canvas, empty.toggle);
  assert.equal(empty.ctx.counts.clear, 0);
  assert.equal(empty.attributes.has('data-scene-state'), false);

  const s = fakeScene();
  const angles = [];
  let moves = [];
  s.ctx.translate = (x, y) => angles.push([x, y]);
  s.ctx.moveTo = (x, y) => moves.push([x, y]);
  startSignInWave(s.canvas, s.toggle);
  s.tick(0);
  moves = [];
  s.tick(5000);
  const expected = fakeContext();
  const expectedMoves = [];
  expected.moveTo = (x, y) => expectedMoves.push([x, y]);
  drawWaveFrame(expected, 600, 800, 0.1);
  assert.deepEqual(moves, expectedMoves, 'five seconds late advance the scene by 0.1 s only');
  // Touch never moves the parallax; the mouse does.
  s.screen.dispatch('pointermove', { pointerType: 'touch', clientX: 600, clientY: 800 });
  s.tick(5100);
  assert.deepEqual(angles.at(-1), [0, 0]);
  s.screen.dispatch('pointermove', { pointerType: 'mouse', clientX: 600, clientY: 800 });
  s.tick(5200);
  assert.ok(angles.at(-1)[0] > 0 && angles.at(-1)[1] > 0);
});

test('without a canvas or a 2D context the wave does nothing', () => {
  assert.equal(typeof startSignInWave(null), 'function');
  const s = fakeScene();
  s.canvas.getContext = () => null;
  startSignInWave(s.canvas, s.toggle)();
  assert.equal(s.ctx.counts.clear, 0);
});
