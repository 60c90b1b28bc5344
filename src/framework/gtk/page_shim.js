// Injected at document start into the top frame of the bridge webviews only (the main window).
// Defines window.__LH_INTERNALS__, the page's way to the native commands and the marker that it
// runs inside the desktop webview. Calls go over WebKit's script message handler "lanternhook",
// which WebKit also gives to every frame: each call carries this document's invoke key (set by
// the native side for each new document, kept in this closure only), and calls without it are
// refused. postMessage returns a promise that the native side settles once, through the call's
// own reply: always as the reply's error message, whose text holds the answer.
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

  // The native side answers through the reply's error message only; WebKit fulfils the promise
  // itself (with undefined) when the native side let go of the call unanswered.
  function answered(error) {
    return settle(error != null && typeof error.message === 'string' ? error.message : undefined);
  }

  function unanswered() {
    throw new BridgeError('The desktop bridge failed.');
  }

  // ---- arguments as text ----
  //
  // Byte arrays (the contents of files, one number per byte) are the largest arguments by far:
  // the shim writes their JSON text itself, several times faster than JSON.stringify does, and
  // only while their pieces are sent. Every other value is JSON.stringify's.
  const BYTES_MIN = 4096;
  const DIGITS = new Uint32Array(256); // "v," packed little-endian
  const DIGITS_LENGTH = new Uint8Array(256);
  for (let v = 0; v < 256; v++) {
    const text = v + ',';
    DIGITS_LENGTH[v] = text.length;
    for (let k = text.length - 1; k >= 0; k--) DIGITS[v] = (DIGITS[v] << 8) | text.charCodeAt(k);
  }
  // The text is ASCII only: read as windows-1252 it needs no UTF-8 check and comes out as the
  // one-byte string WebKit copies fastest.
  const decoder = new TextDecoder('windows-1252');

  // The length of the array's JSON text, or -1 when an element is not a byte value.
  function byteArrayTextLength(array) {
    let length = 1;
    for (let i = 0, n = array.length; i < n; i++) {
      const v = array[i];
      if (v !== (v & 255)) return -1;
      length += DIGITS_LENGTH[v];
    }
    return array.length === 0 ? 2 : length;
  }

  // Writes a byte array's JSON text a piece at a time.
  class ByteArrayText {
    constructor(array, length) {
      this.array = array;
      this.length = length;
      this.next = -1; // -1: the opening bracket is still to come
      this.buffer = null;
    }
    // `prefix` (ASCII) and up to `room` code units of the text after it (at least one), as one
    // flat string, or '' at the text's end.
    take(room, prefix = '') {
      const array = this.array;
      const count = array.length;
      if (this.next > count) return '';
      const size = prefix.length + room + 8;
      if (this.buffer === null || this.buffer.length < size) {
        this.buffer = new Uint8Array(size);
        this.view = new DataView(this.buffer.buffer);
      }
      const buffer = this.buffer;
      const view = this.view;
      let n = 0;
      for (; n < prefix.length; n++) buffer[n] = prefix.charCodeAt(n);
      const end = n + room;
      if (this.next < 0) {
        buffer[n++] = 91; // [
        this.next = 0;
      }
      let i = this.next;
      const stop = end - 4;
      while (i < count && n <= stop) {
        const v = array[i++];
        view.setUint32(n, DIGITS[v], true);
        n += DIGITS_LENGTH[v];
      }
      // The bracket takes the last element's comma's place, so it always fits behind it; only an
      // empty array needs room of its own.
      if (i === count && (count > 0 || n < end)) {
        if (count > 0) n -= 1;
        buffer[n++] = 93; // ]
        i = count + 1;
      }
      this.next = i;
      return decoder.decode(buffer.subarray(0, n));
    }
  }

  // The arguments' text as parts: strings, and byte arrays written out as they are sent.
  function argumentParts(args) {
    if (args === undefined) return { parts: ['{}'], length: 2 };
    let arrays = null;
    if (args !== null && typeof args === 'object' && !Array.isArray(args) && typeof args.toJSON !== 'function') {
      for (const name of Object.keys(args)) {
        const value = args[name];
        if (!Array.isArray(value) || value.length < BYTES_MIN) continue;
        const length = byteArrayTextLength(value);
        if (length >= 0) (arrays ??= new Map()).set(name, new ByteArrayText(value, length));
      }
    }
    if (arrays === null) {
      const text = stringify(args);
      const whole = text === undefined ? '{}' : text;
      return { parts: [whole], length: whole.length };
    }
    // Each byte array stands in the text as a marker no page value can hold by chance.
    const marker = '\u0001' + invokeKey + ':';
    const text = stringify(args, function (key, value) {
      return this === args && arrays.has(key) ? marker + key : value;
    });
    const parts = [];
    let length = 0;
    let rest = text;
    for (const [name, writer] of arrays) {
      const quoted = stringify(marker + name);
      const at = rest.indexOf(quoted);
      if (at < 0) continue;
      parts.push(rest.slice(0, at), writer);
      length += at + writer.length;
      rest = rest.slice(at + quoted.length);
    }
    parts.push(rest);
    return { parts, length: length + rest.length };
  }

  // The call text in frames of at most PIECE code units after `head`, each starting with it; a
  // surrogate pair stays in one frame. A frame of array text alone is written with its head as
  // one flat string, which WebKit sends without first joining two.
  function* frames(parts, head) {
    let current = head;
    const room = () => PIECE - (current.length - head.length);
    for (const part of parts) {
      if (typeof part === 'string') {
        let rest = part;
        while (rest.length > 0) {
          if (rest.length <= room()) {
            current += rest;
            break;
          }
          let end = room();
          const unit = rest.charCodeAt(end - 1);
          if (unit >= 0xd800 && unit <= 0xdbff) end -= 1;
          current += rest.slice(0, end);
          rest = rest.slice(end);
          yield current;
          current = head;
        }
        continue;
      }
      for (;;) {
        if (room() <= 8) {
          yield current;
          current = head;
        }
        const fresh = current.length === head.length;
        const text = fresh ? part.take(room(), head) : part.take(room());
        if (text === '') break;
        current = fresh ? text : current + text;
      }
    }
    yield current;
  }

  // A long call: its frames first (each answered with an empty reply, or the refusal that ends
  // the call), a few on their way at once, then the last one, whose reply is the call's.
  async function sendInPieces(call, parts, length) {
    const head = invokeKey + ':' + call + ':+' + length + ':';
    const inFlight = [];
    const texts = frames(parts, head);
    let current = texts.next().value;
    try {
      for (;;) {
        const next = texts.next();
        if (next.done) break;
        inFlight.push(post(current).then(unanswered, answered));
        current = next.value;
        if (inFlight.length >= PIECES_IN_FLIGHT) await inFlight.shift();
      }
      await Promise.all(inFlight);
    } catch (error) {
      for (const piece of inFlight) piece.catch(() => {});
      throw error;
    }
    return post(invokeKey + ':' + call + ':=' + current.slice(head.length)).then(unanswered, answered);
  }

  function invoke(cmd, args = {}) {
    let head;
    let body;
    try {
      head = '{"cmd":' + stringify(String(cmd)) + ',"args":';
      body = argumentParts(args);
    } catch (error) {
      return Promise.reject(new BridgeError('The command arguments are not JSON.'));
    }
    const call = nextCall;
    nextCall = nextCall >= 0xffffffff ? 1 : nextCall + 1;
    const length = head.length + body.length + 1;
    if (length > PIECE || body.parts.length > 1) return sendInPieces(call, [head, ...body.parts, '}'], length);
    const text = head + body.parts[0] + '}';
    return Promise.resolve()
      .then(() => post(invokeKey + ':' + call + ':=' + text))
      .then(unanswered, answered);
  }

  Object.defineProperty(window, '__LH_INTERNALS__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, runCallback }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
