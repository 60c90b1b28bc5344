// Build constants. The CMake assembly step rewrites this module from the cache variables
// LH_SITE_ORIGIN and LH_APPROVED_API_ORIGINS; these defaults serve the unit tests.
export const MODE = 'development-app';
export const DEVELOPMENT_SITE_ORIGIN = 'https://localhost';
export const PRODUCTION_SITE_ORIGIN = 'https://app.lanternhook.example';
export const APPROVED_API_ORIGINS = Object.freeze([
  'https://app.lanternhook.example',
  'https://localhost',
  'https://preview-1.lanternhook.example',
  'https://preview-2.lanternhook.example',
  'https://preview-3.lanternhook.example',
]);

export function originForMode(mode) {
  return mode === 'development' || mode === 'development-app' ? DEVELOPMENT_SITE_ORIGIN : PRODUCTION_SITE_ORIGIN;
}
