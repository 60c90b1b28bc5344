// Injected by the native side at document start into the main window's page only.
// Defines window.__LH_INTERNALS__ (the desktop-webview marker) over WebKit's script message handler
// "lanternhook", whose postMessage returns a promise settled by the native reply.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__LH_INTERNALS__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.lanternhook;
  if (!port || typeof port.postMessage !== 'function') return;

  const callbacks = new Map();
  let nextCallbackId = 1;

  class BridgeError extends Error {
    constructor(message) {
      super(message);
      this.name = 'BridgeError';
    }
  }

  function transformCallback(fn, once = false) {
    const id = nextCallbackId++;
    callbacks.set(id, { fn, once: once === true });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // Called by the native side for events ({ event, id, payload }) and channel messages ({ index, message }).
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

  // The reply is the JSON text {"ok":true,"value":V} or {"ok":false,"error":E}; E reaches the caller as it is.
  function invoke(cmd, args = {}) {
    let request;
    try {
      request = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(new BridgeError('The command arguments are not JSON.'));
    }
    return Promise.resolve()
      .then(() => port.postMessage(request))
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
