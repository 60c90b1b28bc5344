// Page side of the desktop webview framework. The native side injects a shim (src/framework/gtk/page_shim.js)
// that defines the internal bridge object; its presence is the marker that the page runs inside the
// desktop webview. Outside it every call rejects at once with a BridgeError.

export const BRIDGE_GLOBAL = '__LH_INTERNALS__';
export const CHANNEL_PREFIX = '__CHANNEL__:';

// A missing bridge or a failed transport; a command's own refusal arrives as its bare value instead.
export class BridgeError extends Error {
  constructor(message) {
    super(message);
    this.name = 'BridgeError';
  }
}

export function bridgeInternals(scope = globalThis) {
  const internals = scope ? scope[BRIDGE_GLOBAL] : undefined;
  return internals && typeof internals.invoke === 'function' ? internals : null;
}

export function isDesktopWebview(scope = globalThis) {
  return bridgeInternals(scope) !== null;
}

export function invoke(cmd, args = {}, scope = globalThis) {
  const internals = bridgeInternals(scope);
  if (!internals) return Promise.reject(new BridgeError('The desktop bridge is unavailable.'));
  try {
    return Promise.resolve(internals.invoke(cmd, args));
  } catch (error) {
    return Promise.reject(error instanceof Error ? error : new BridgeError('The desktop bridge failed.'));
  }
}

// Subscribes to a native event; resolves with a function that ends the subscription.
export async function listen(event, handler, scope = globalThis) {
  const internals = bridgeInternals(scope);
  if (!internals) throw new BridgeError('The desktop bridge is unavailable.');
  const callbackId = internals.transformCallback((message) => handler(message));
  let eventId;
  try {
    eventId = await internals.invoke('plugin:event|listen', { event, handler: callbackId });
  } catch (error) {
    internals.unregisterCallback(callbackId);
    throw error;
  }
  return async () => {
    internals.unregisterCallback(callbackId);
    await internals.invoke('plugin:event|unlisten', { event, eventId });
  };
}

// A stream of ordered messages from one native command. It travels as the text
// CHANNEL_PREFIX + id; the native side sends { index, message } and may deliver out of order.
export class Channel {
  #id;
  #next = 0;
  #pending = new Map();
  onmessage = () => {};

  constructor(onmessage, scope = globalThis) {
    const internals = bridgeInternals(scope);
    if (!internals) throw new BridgeError('The desktop bridge is unavailable.');
    if (typeof onmessage === 'function') this.onmessage = onmessage;
    this.#id = internals.transformCallback((data) => this.#receive(data));
  }

  get id() {
    return this.#id;
  }

  #receive(data) {
    if (!data || !Number.isInteger(data.index) || data.index < this.#next) return;
    this.#pending.set(data.index, data.message);
    while (this.#pending.has(this.#next)) {
      const message = this.#pending.get(this.#next);
      this.#pending.delete(this.#next);
      this.#next += 1;
      this.onmessage(message);
    }
  }

  toJSON() {
    return CHANNEL_PREFIX + this.#id;
  }
}
