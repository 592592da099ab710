// bridge-core: the page's one door to the program. Whoever hosts the page (the desktop
// shell, or the browser tests) runs this file once per page before any page script,
// as the expression it is, called with its transport and the run's invoke key:
//
//   (<this file>)(post, key)
//
// post(request) hands {key, id, command, args} to the program and returns a promise of
// its reply, always a value: {ok: value} or {err: text}. The host delivers events by
// calling window.__ov_dispatch(event, source, payload) with the payload as a JSON value.
// The key stays in this closure: nothing the page can enumerate holds it.
(function (post, key) {
  "use strict";
  if (window.__ov) return;

  let nextId = 1;
  const listeners = new Map(); // listener id -> {event, handler}

  // The program reads requests at most 128 levels deep, and serialising a far deeper
  // value can end the page's web process or leave the call unanswered: such arguments
  // are refused here, before anything is posted. The walk is bounded too, so a value
  // that shares its parts many times over cannot keep it busy.
  const MAX_DEPTH = 64;
  const MAX_VALUES = 1 << 20;
  function argumentsError(command, args) {
    const pending = [[args, 1]];
    let values = 1;
    while (pending.length > 0) {
      const [value, depth] = pending.pop();
      if (value === null || typeof value !== "object") continue;
      if (depth > MAX_DEPTH) return `the arguments of ${command} are nested deeper than ${MAX_DEPTH} levels`;
      const keys = Object.keys(value);
      values += keys.length;
      if (values > MAX_VALUES) return `the arguments of ${command} hold more than ${MAX_VALUES} values`;
      for (const name of keys) pending.push([value[name], depth + 1]);
    }
    return null;
  }

  function invoke(command, args) {
    const request = { key, id: nextId++, command, args: args === undefined ? {} : args };
    const refusal = argumentsError(command, request.args);
    if (refusal !== null) return Promise.reject(refusal);
    return Promise.resolve()
      .then(() => post(request))
      .then(
        (reply) => {
          if (reply && Object.prototype.hasOwnProperty.call(reply, "err")) throw String(reply.err);
          if (reply && Object.prototype.hasOwnProperty.call(reply, "ok")) return reply.ok;
          throw "the program answered without a value";
        },
        (error) => {
          throw typeof error === "string" ? error : String((error && error.message) || error);
        },
      );
  }

  // Each listener is registered with the program under its own id, so two listeners of
  // one event come and go independently and the program only sends what someone hears.
  async function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event, handler });
    try {
      await invoke("shell.event.listen", { event, id });
    } catch (error) {
      listeners.delete(id);
      throw error;
    }
    let active = true;
    return function unlisten() {
      if (!active) return;
      active = false;
      listeners.delete(id);
      invoke("shell.event.unlisten", { event, id }).catch(() => {});
    };
  }

  function dispatch(event, source, payload) {
    for (const { event: name, handler } of Array.from(listeners.values())) {
      if (name !== event) continue;
      try {
        handler({ event, windowLabel: source, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  const api = {
    invoke,
    listen,
    dialog: Object.freeze({
      open: (options) => invoke("shell.dialog.open", options || {}),
    }),
    path: Object.freeze({
      downloadDir: () => invoke("shell.path.downloadDir", {}),
      join: (...parts) => invoke("shell.path.join", { parts }),
    }),
    app: Object.freeze({
      relaunch: () => invoke("shell.app.relaunch", {}),
    }),
    updater: Object.freeze({
      check: () => invoke("shell.updater.check", {}),
      install: () => invoke("shell.updater.install", {}),
    }),
  };

  Object.defineProperty(window, "__ov", { value: Object.freeze(api), enumerable: false });
  Object.defineProperty(window, "__ov_dispatch", { value: dispatch, enumerable: false });
})
