// Injected at document start into the top frame of the bridge webviews only (the main window).
// Defines window.__LH_INTERNALS__, the page's way to the native commands and the marker that it
// runs inside the desktop webview. Calls go over WebKit's script message handler "lanternhook",
// which WebKit also gives to every frame: each call carries this document's invoke key (set by
// the native side for each new document, kept in this closure only), and calls without it are
// refused. postMessage returns a promise that the native side settles once, through the call's
// own reply.
(() => {
  'use strict';
  const invokeKey = '@LH_INVOKE_KEY@';
  if (Object.prototype.hasOwnProperty.call(window, '__LH_INTERNALS__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.lanternhook;
  if (!port || typeof port.postMessage !== 'function') return;
  const post = port.postMessage.bind(port);
  const stringify = JSON.stringify;
  const parse = JSON.parse;

  // A call text longer than this goes in pieces (UTF-16 code units each), a few on their way at
  // once: the native side then never converts more than one piece at a time.
  const PIECE = 1 << 20;
  const PIECES_IN_FLIGHT = 4;

  const callbacks = new Map();
  let nextCallbackId = 1;
  let nextCall = 1;

  class BridgeError extends Error {
    constructor(message) {
      super(message);
      this.name = 'BridgeError';
    }
  }

  // Registers a page function the native side can call by number (events, channel messages).
  function transformCallback(fn, once = false) {
    const id = nextCallbackId++;
    callbacks.set(id, { fn, once: once === true });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // Called by the native side: events as { event, id, payload }, channel messages as { index, message }.
  function runCallback(id, data) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try {
      entry.fn(data);
    } catch (error) {
      console.error(error);
    }
  }

  // The reply is 'o' and the value's JSON text, or 'e' and the error's JSON text; the error
  // reaches the caller as it is (a command's refusal), anything else as a BridgeError.
  function settle(reply) {
    const kind = typeof reply === 'string' && reply.length > 0 ? reply.charCodeAt(0) : 0;
    let value;
    try {
      value = parse(reply.slice(1));
    } catch (error) {
      throw new BridgeError('The desktop bridge sent a malformed reply.');
    }
    if (kind === 111) return value;
    if (kind === 101) throw value;
    throw new BridgeError('The desktop bridge sent a malformed reply.');
  }

  function transportFailed() {
    throw new BridgeError('The desktop bridge failed.');
  }

  // A long call text: its pieces first (each answered with an empty reply, or the refusal that
  // ends the call), then the last one, whose reply is the call's.
  async function sendInPieces(call, text) {
    const head = invokeKey + ':' + call + ':+' + text.length + ':';
    const inFlight = [];
    let offset = 0;
    try {
      for (;;) {
        let end = offset + PIECE;
        if (end >= text.length) break;
        const unit = text.charCodeAt(end - 1);
        if (unit >= 0xd800 && unit <= 0xdbff) end -= 1; // a surrogate pair stays in one piece
        inFlight.push(post(head + text.slice(offset, end)).then(settle, transportFailed));
        offset = end;
        if (inFlight.length >= PIECES_IN_FLIGHT) await inFlight.shift();
      }
      await Promise.all(inFlight);
    } catch (error) {
      for (const piece of inFlight) piece.catch(() => {});
      throw error;
    }
    return post(invokeKey + ':' + call + ':=' + text.slice(offset)).then(settle, transportFailed);
  }

  function invoke(cmd, args = {}) {
    let text;
    try {
      const argsText = stringify(args === undefined ? {} : args);
      text = '{"cmd":' + stringify(String(cmd)) + ',"args":' + (argsText === undefined ? '{}' : argsText) + '}';
    } catch (error) {
      return Promise.reject(new BridgeError('The command arguments are not JSON.'));
    }
    const call = nextCall;
    nextCall = nextCall >= 0xffffffff ? 1 : nextCall + 1;
    if (text.length > PIECE) return sendInPieces(call, text);
    return Promise.resolve()
      .then(() => post(invokeKey + ':' + call + ':=' + text))
      .then(settle, transportFailed);
  }

  Object.defineProperty(window, '__LH_INTERNALS__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, runCallback }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
