// Injected at document start into the top frame of the bridge webviews only (the main window).
// Defines window.__LH_INTERNALS__, the page's way to the native commands and the marker that it
// runs inside the desktop webview. Calls go over WebKit's script message handler "lanternhook";
// postMessage returns a promise that the native side settles once, through the call's own reply.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__LH_INTERNALS__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.lanternhook;
  if (!port || typeof port.postMessage !== 'function') return;
  const post = port.postMessage.bind(port);

  const callbacks = new Map();
  let nextCallbackId = 1;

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

  // The reply is the JSON text {"ok":true,"value":V} or {"ok":false,"error":E}; E reaches the caller
  // as it is (a command's refusal), a failed transport as a BridgeError.
  function invoke(cmd, args = {}) {
    let request;
    try {
      request = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(new BridgeError('The command arguments are not JSON.'));
    }
    return Promise.resolve()
      .then(() => post(request))
      .then(
        (reply) => {
          let answer;
          try {
            answer = typeof reply === 'string' ? JSON.parse(reply) : null;
          } catch (error) {
            answer = null;
          }
          if (answer && answer.ok === true) return answer.value;
          if (answer && answer.ok === false) throw answer.error;
          throw new BridgeError('The desktop bridge sent a malformed reply.');
        },
        () => {
          throw new BridgeError('The desktop bridge failed.');
        },
      );
  }

  Object.defineProperty(window, '__LH_INTERNALS__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, runCallback }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
