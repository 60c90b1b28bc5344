// Installed by an init script before the page's own script: plays the native side behind
// window.webkit.messageHandlers.lanternhook, then the real page shim is installed on top of it.
// Configuration: { [command]: plan | [plan, ...] } where plan is { value }, { error } or { hold: true }.
// A list is consumed in order and its last entry repeats.
function installStubNative(config) {
  const calls = [];
  const held = [];
  const listeners = new Map();
  let nextEventId = 1;
  // The shim's reply form: 'o' and the value's JSON text, or 'e' and the error's.
  const reply = (answer) => (answer.ok ? 'o' + JSON.stringify(answer.value) : 'e' + JSON.stringify(answer.error));
  // The shim's frames, "<key>:<call>:=<text>" or "<key>:<call>:+<length>:<text>": the pieces of a
  // long call are joined before it is read.
  const FRAME = /^[^:]+:([0-9]+):(?:=|\+[0-9]+:)/;
  const pieces = new Map();

  const nextPlan = (cmd) => {
    const plan = config[cmd];
    if (Array.isArray(plan)) return plan.length > 1 ? plan.shift() : plan[0];
    return plan;
  };

  const stub = {
    calls,
    held,
    violations: [],
    answer(cmd, plan) {
      const index = held.findIndex((entry) => entry.cmd === cmd);
      if (index < 0) throw new Error('no held call of ' + cmd);
      const [entry] = held.splice(index, 1);
      entry.settle(plan);
    },
    setAnswer(cmd, plan) {
      config[cmd] = plan;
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

  // The native side's reply reaches the page as the message of an error, as WebKit hands it over.
  const postMessage = (frame) =>
    new Promise((_, reject) => {
      const deliver = (text) => reject(new Error(text));
      const [head, call] = FRAME.exec(frame);
      const text = (pieces.get(call) ?? '') + frame.slice(head.length);
      if (frame[head.length - 1] === ':') {
        pieces.set(call, text);
        deliver('onull');
        return;
      }
      pieces.delete(call);
      const { cmd, args } = JSON.parse(text);
      calls.push({ cmd, args, title: document.title });
      if (cmd === 'plugin:event|listen') {
        const eventId = nextEventId++;
        listeners.set(eventId, { event: args.event, handler: args.handler });
        deliver(reply({ ok: true, value: eventId }));
        return;
      }
      if (cmd === 'plugin:event|unlisten') {
        listeners.delete(args.eventId);
        deliver(reply({ ok: true, value: null }));
        return;
      }
      const settle = (plan) => {
        if (plan && Object.prototype.hasOwnProperty.call(plan, 'error')) deliver(reply({ ok: false, error: plan.error }));
        else deliver(reply({ ok: true, value: plan ? plan.value : null }));
      };
      const plan = nextPlan(cmd);
      if (plan === undefined) settle({ error: 'unknown command ' + cmd });
      else if (plan.hold) held.push({ cmd, args, settle });
      else settle(plan);
    });

  window.webkit = { messageHandlers: { lanternhook: { postMessage } } };
}
