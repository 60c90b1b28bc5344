import test from 'node:test';
import assert from 'node:assert/strict';
import { APPEARANCE_KEY, applyAppearance, parseAppearance } from '../../../../ui/src/appearance.js';
import { isEmailSignInLink } from '../../../../ui/src/links.js';

test('appearance record parsing', () => {
  const defaults = { theme: 'system', density: 'comfortable', fontSize: 'default' };
  const cases = [
    [null, defaults],
    ['not json', defaults],
    ['"dark"', defaults],
    ['[1,2]', defaults],
    ['{"theme":"sepia","density":"COMPACT","fontSize":"large"}', { theme: 'system', density: 'comfortable', fontSize: 'large' }],
    ['{"theme":"dark","density":"compact","fontSize":"default"}', { theme: 'dark', density: 'compact', fontSize: 'default' }],
    ['{"theme":"monochrome"}', { ...defaults, theme: 'monochrome' }],
    ['{"theme":"light","fontSize":"LARGE"}', { ...defaults, theme: 'light' }],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseAppearance(text), expected, String(text));
});

test('applyAppearance sets the root attributes, and defaults when storage throws', () => {
  const root = { attrs: {}, setAttribute(k, v) { this.attrs[k] = v; } };
  const storage = { getItem: (key) => (key === APPEARANCE_KEY ? '{"theme":"dark","fontSize":"large"}' : null) };
  applyAppearance(root, () => storage);
  assert.deepEqual(root.attrs, { 'data-theme': 'dark', 'data-density': 'comfortable', 'data-font-size': 'large' });
  applyAppearance(root, () => {
    throw new Error('SecurityError');
  });
  assert.deepEqual(root.attrs, { 'data-theme': 'system', 'data-density': 'comfortable', 'data-font-size': 'default' });
});

test('pasted e-mail links', () => {
  const origin = 'https://localhost';
  const token20 = 'a'.repeat(20);
  const cases = [
    [`https://localhost/verify/${token20}`, true],
    [`  https://localhost/verify/${'Az09._~-'.repeat(4)}  `, true],
    [`https://localhost/verify/${'b'.repeat(512)}?x=1#frag`, true],
    [`https://localhost/verify/${'a'.repeat(19)}`, false],
    [`https://localhost/verify/${'a'.repeat(513)}`, false],
    [`https://localhost/verify/${'a'.repeat(20)}%20`, false],
    [`https://localhost/verify/${'a'.repeat(10)}!${'a'.repeat(10)}`, false],
    [`https://localhost/verify/${'a'.repeat(20)}/x`, false],
    ['https://localhost/api/auth/verify?token=abc', true],
    ['https://localhost/api/auth/verify?next=/x&token=abc&y=2', true],
    ['https://localhost/api/auth/verify?token=', false],
    ['https://localhost/api/auth/verify', false],
    [`https://evil.example/verify/${token20}`, false],
    [`https://localhost:8443/verify/${token20}`, false],
    [`http://localhost/verify/${token20}`, false],
    [`https://user@localhost/verify/${token20}`, false],
    [`https://user:pw@localhost/api/auth/verify?token=a`, false],
    [`/verify/${token20}`, false],
    [`https://localhost/verify/${token20}`.padEnd(2049, 'a'), false],
    [42, false],
  ];
  for (const [text, expected] of cases) assert.equal(isEmailSignInLink(origin, text), expected, String(text).slice(0, 80));
});
