// Installed by an init script before the page's own script: plays the native side behind
// window.webkit.messageHandlers.lanternhook, then the real page shim is installed on top of it.
// Configuration: { [command]: spec | [spec, ...] } where spec is { value }, { error } or { hold: true }.
// A list is consumed in order and its last entry repeats.
function installStubNative(config) {
  const calls = [];
  const held = [];
  const listeners = new Map();
  let nextEventId = 1;
  const reply = (answer) => JSON.stringify(answer);

  const nextSpec = (cmd) => {
    const spec = config[cmd];
    if (Array.isArray(spec)) return spec.length > 1 ? spec.shift() : spec[0];
    return spec;
  };

  const stub = {
    calls,
    held,
    violations: [],
    answer(cmd, spec) {
      const index = held.findIndex((entry) => entry.cmd === cmd);
      if (index < 0) throw new Error('no held call of ' + cmd);
      const [entry] = held.splice(index, 1);
      entry.settle(spec);
    },
    setAnswer(cmd, spec) {
      config[cmd] = spec;
    },
    emit(event, payload) {
      for (const [eventId, entry] of listeners) {
        if (entry.event === event) window.__LH_INTERNALS__.runCallback(entry.handler, { event, id: eventId, payload });
      }
    },
    listenerCount: (event) => [...listeners.values()].filter((entry) => entry.event === event).length,
    callsOf: (cmd) => calls.filter((call) => call.cmd === cmd),
  };
  window.__stub = stub;

  const postMessage = (text) =>
    new Promise((resolve) => {
      const { cmd, args } = JSON.parse(text);
      calls.push({ cmd, args, title: document.title });
      if (cmd === 'plugin:event|listen') {
        const eventId = nextEventId++;
        listeners.set(eventId, { event: args.event, handler: args.handler });
        resolve(reply({ ok: true, value: eventId }));
        return;
      }
      if (cmd === 'plugin:event|unlisten') {
        listeners.delete(args.eventId);
        resolve(reply({ ok: true, value: null }));
        return;
      }
      const settle = (spec) => {
        if (spec && Object.prototype.hasOwnProperty.call(spec, 'error')) resolve(reply({ ok: false, error: spec.error }));
        else resolve(reply({ ok: true, value: spec ? spec.value : null }));
      };
      const spec = nextSpec(cmd);
      if (spec === undefined) settle({ error: 'unknown command ' + cmd });
      else if (spec.hold) held.push({ cmd, args, settle });
      else settle(spec);
    });

  window.webkit = { messageHandlers: { lanternhook: { postMessage } } };
}
