// The page's own test of a sign-in link pasted from an e-mail.
const VERIFY_TOKEN_PATH = /^\/verify\/[A-Za-z0-9._~-]{20,512}$/;

export function isEmailSignInLink(origin, text) {
  if (typeof text !== 'string') return false;
  const trimmed = text.trim();
  if (trimmed.length > 2048) return false;
  let url;
  try {
    url = new URL(trimmed);
  } catch {
    return false;
  }
  if (url.origin !== origin || url.username !== '' || url.password !== '') return false;
  if (url.pathname === '/api/auth/verify') return url.searchParams.getAll('token').some((token) => token !== '');
  return VERIFY_TOKEN_PATH.test(url.pathname);
}
