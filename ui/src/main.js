// Page start: runs once the document has been parsed (the script is a module).
import { MODE, originForMode } from './config.js';
import { invoke, isDesktopWebview, listen } from './bridge.js';
import { createDesktopApiClient } from './client.js';
import { applyAppearance } from './appearance.js';
import { startSignInWave } from './wave.js';
import { createSignInScreen } from './signin.js';
import { createBoot } from './boot.js';

function startPage() {
  startSignInWave(document.getElementById('signin-wave'), document.getElementById('signin-motion-toggle'));
  const client = createDesktopApiClient(originForMode(MODE), (cmd, args) => invoke(cmd, args));
  const getClient = () => client;
  applyAppearance(document.documentElement);
  const screen = createSignInScreen({ doc: document, getClient });
  const boot = createBoot({ doc: document, getClient, screen });
  screen.wire();
  boot.wire();
  if (isDesktopWebview()) {
    listen('site-return', (event) => boot.handleSiteReturn(event)).catch(() => {});
  }
  boot.bootPage();
}

startPage();
