import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';

const SRC = new URL('../../../../ui/src/', import.meta.url);
const read = (name) => readFileSync(new URL(name, SRC), 'utf8');

test('the page has no inline script, style or handler', () => {
  const html = read('index.html');
  assert.doesNotMatch(html, /\sstyle=/i);
  assert.doesNotMatch(html, /<style/i);
  assert.doesNotMatch(html, /\son[a-z]+=/i);
  const scripts = [...html.matchAll(/<script\b[^>]*>/gi)].map((m) => m[0]);
  assert.deepEqual(scripts, ['<script type="module" crossorigin src="/assets/index-SOOxo4-g.js">']);
  assert.match(html, /<link rel="stylesheet" crossorigin href="\/assets\/index-D8Ldxkex.css" \/>/);
  assert.match(html, /<link rel="icon" type="image\/svg\+xml" href="\/assets\/favicon-DZq99acr.svg" \/>/);
});

test('scripts put outside text in with textContent only and evaluate nothing', () => {
  for (const name of readdirSync(SRC).filter((n) => n.endsWith('.js'))) {
    const source = read(name);
    assert.doesNotMatch(source, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function|\.style\./, name);
  }
});
