// The stored appearance record, read once per page load.
export const APPEARANCE_KEY = 'lanternhook:appearance';
const THEMES = ['system', 'light', 'dark', 'monochrome'];
const DEFAULT_APPEARANCE = Object.freeze({ theme: 'system', density: 'comfortable', fontSize: 'default' });

export function parseAppearance(text) {
  let stored;
  try {
    stored = JSON.parse(text);
  } catch {
    return { ...DEFAULT_APPEARANCE };
  }
  const record = stored !== null && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
  return {
    theme: THEMES.includes(record.theme) ? record.theme : 'system',
    density: record.density === 'compact' ? 'compact' : 'comfortable',
    fontSize: record.fontSize === 'large' ? 'large' : 'default',
  };
}

function readStoredAppearance(getStorage) {
  try {
    return parseAppearance(getStorage().getItem(APPEARANCE_KEY));
  } catch {
    return { ...DEFAULT_APPEARANCE };
  }
}

export function applyAppearance(root = document.documentElement, getStorage = () => window.localStorage) {
  const appearance = readStoredAppearance(getStorage);
  root.setAttribute('data-theme', appearance.theme);
  root.setAttribute('data-density', appearance.density);
  root.setAttribute('data-font-size', appearance.fontSize);
  return appearance;
}
