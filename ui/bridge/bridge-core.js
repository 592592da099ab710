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

  // Arguments travel as JSON, and what JSON cannot hold would be dropped, changed or
  // left unanswered on the way (a function or a DOM node never arrives, a BigInt goes
  // missing, a lone surrogate breaks the text, a cycle never ends): the arguments are
  // copied here as plain data, reading each value once, and anything else is refused at
  // once, naming where it stands. The copy is what is posted, so what was checked is
  // what is sent. The program reads requests at most 128 levels deep, and serialising a
  // far deeper value can end the page's web process or leave the call unanswered: such
  // arguments are refused too. The walk is bounded, so a value that shares its parts
  // many times over cannot keep it busy.
  const MAX_DEPTH = 64;
  const MAX_VALUES = 1 << 20;
  const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
  const IDENTIFIER = /^[A-Za-z_$][\w$]*$/;

  function place(path, key) {
    if (typeof key === "number") return `${path}[${key}]`;
    if (IDENTIFIER.test(key)) return path === "" ? key : `${path}.${key}`;
    return `${path}[${JSON.stringify(key)}]`;
  }

  // Why `value` itself (not what it holds) cannot be sent, or null.
  function notPlain(value) {
    switch (typeof value) {
      case "string":
        return LONE_SURROGATE.test(value) ? "holds a lone surrogate, which is not text" : null;
      case "number":
        return Number.isFinite(value) ? null : `is ${value}, which JSON cannot hold`;
      case "boolean":
      case "undefined":
        return null;
      case "bigint":
        return "is a BigInt, which JSON cannot hold";
      case "symbol":
        return "is a Symbol, which JSON cannot hold";
      case "function":
        return "is a function, which JSON cannot hold";
      default: {
        if (value === null || Array.isArray(value)) return null;
        const proto = Object.getPrototypeOf(value);
        if (proto !== Object.prototype && proto !== null) {
          const type = (typeof proto.constructor === "function" && proto.constructor.name) ||
            Object.prototype.toString.call(value).slice(8, -1);
          return `is an object of type ${type}, not plain data`;
        }
        if (Object.getOwnPropertySymbols(value).length > 0) return "has a Symbol as a key, which JSON cannot hold";
        return null;
      }
    }
  }

  class Refusal {
    constructor(text) {
      this.text = text;
    }
  }

  // The arguments as plain data, or a Refusal saying what keeps them from being sent.
  function plainArguments(command, args) {
    let values = 1;
    const within = new Set(); // the objects on the way down to the one being copied
    const refuse = (path, why) => {
      const where = path === "" ? "the arguments object" : `\`${path}\``;
      return new Refusal(`the arguments of ${command} cannot be sent: ${where} ${why}`);
    };
    function copy(value, depth, path) {
      const why = notPlain(value);
      if (why !== null) throw refuse(path, why);
      if (value === null || typeof value !== "object") return value;
      if (depth > MAX_DEPTH) throw new Refusal(`the arguments of ${command} are nested deeper than ${MAX_DEPTH} levels`);
      if (within.has(value)) throw refuse(path, "refers back to an object that holds it (a cycle), which JSON cannot hold");
      const list = Array.isArray(value);
      const keys = list ? null : Object.keys(value);
      values += list ? value.length : keys.length;
      if (values > MAX_VALUES) throw new Refusal(`the arguments of ${command} hold more than ${MAX_VALUES} values`);
      within.add(value);
      let out;
      if (list) {
        // As JSON has it: a hole or an undefined element is null.
        out = [];
        for (let i = 0; i < value.length; i++) {
          const element = copy(value[i], depth + 1, place(path, i));
          out.push(element === undefined ? null : element);
        }
      } else {
        // As JSON has it: a key whose value is undefined is left out. Defined rather than
        // assigned, so that a key "__proto__" stays a key.
        out = {};
        for (const name of keys) {
          if (LONE_SURROGATE.test(name)) throw refuse(path, "has a key with a lone surrogate, which is not text");
          const member = copy(value[name], depth + 1, place(path, name));
          if (member === undefined) continue;
          Object.defineProperty(out, name, { value: member, enumerable: true, writable: true, configurable: true });
        }
      }
      within.delete(value);
      return out;
    }
    try {
      return copy(args, 1, "");
    } catch (error) {
      if (error instanceof Refusal) return error;
      // A getter or a proxy of the page's that throws while being read.
      return new Refusal(`the arguments of ${command} cannot be read: ${String((error && error.message) || error)}`);
    }
  }

  function invoke(command, args) {
    if (typeof command !== "string") return Promise.reject("the command name must be a text");
    const plain = plainArguments(command, args === undefined ? {} : args);
    if (plain instanceof Refusal) return Promise.reject(plain.text);
    const request = { key, id: nextId++, command, args: plain };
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
    storage: Object.freeze({
      state: () => invoke("shell.storage.state", {}),
    }),
  };

  Object.defineProperty(window, "__ov", { value: Object.freeze(api), enumerable: false });
  Object.defineProperty(window, "__ov_dispatch", { value: dispatch, enumerable: false });
})
