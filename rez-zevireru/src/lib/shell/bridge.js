// The window's bridge, placed by the shell at document start into the top
// frame of the main web view when it shows the program's own origin. The
// page reaches the program only through window.__REZ__; the shell admits a
// message only with this document's key, which no other frame or view has.
(() => {
  "use strict";
  const key = "@KEY@";
  const origins = @ORIGINS@;
  if (window.top !== window || !origins.includes(window.location.origin)) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.rez;
  if (!port) return;
  const post = port.postMessage.bind(port);
  const listeners = new Map();  // event name -> Map(id -> handler)
  const channels = new Map();   // channel number -> callback
  let nextId = 1;

  // The message channel keeps numbers (NaN and the infinities too), texts
  // and lists, but neither the order of an object's keys nor bytes; so
  // arguments travel as a tagged form: an object as ["o", key, value, ...],
  // a list as ["a", ...], bytes (typed arrays, ArrayBuffer, DataView) as
  // ["b", Base64].
  const maxDepth = 128;
  function base64(bytes) {
    if (typeof bytes.toBase64 === "function") return bytes.toBase64();
    let out = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      out += btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    return out;
  }
  function bytesOf(v) {
    if (v instanceof ArrayBuffer) return new Uint8Array(v);
    if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    return null;
  }
  function encode(v, depth) {
    if (depth > maxDepth) throw "the arguments nest too deeply";
    if (v === undefined || v === null || typeof v === "function" || typeof v === "symbol") return null;
    if (typeof v === "bigint") return Number(v);
    if (typeof v !== "object") return v;
    const bytes = bytesOf(v);
    if (bytes) {
      // In chunks of 3 bytes the Base64 pieces join without padding between them.
      let text = "";
      const step = 3 * 0x100000;
      for (let i = 0; i < bytes.length; i += step) text += base64(bytes.subarray(i, i + step));
      return ["b", text];
    }
    if (Array.isArray(v)) {
      const out = ["a"];
      for (const e of v) out.push(encode(e, depth + 1));
      return out;
    }
    if (typeof v.toJSON === "function") return encode(v.toJSON(), depth + 1);
    const out = ["o"];
    for (const k of Object.keys(v)) out.push(k, encode(v[k], depth + 1));
    return out;
  }

  function invoke(name, args, options) {
    if (typeof name !== "string") return Promise.reject("the command name must be a string");
    const headers = options && typeof options === "object" && options.headers ? options.headers : {};
    let sent;
    try {
      const hs = [];
      for (const k of Object.keys(headers)) hs.push(k, String(headers[k]));
      sent = post({ k: key, c: name, a: encode(args === undefined ? {} : args, 0), h: hs });
    } catch (e) {
      return Promise.reject(String(e && e.message !== undefined ? e.message : e));
    }
    return Promise.resolve(sent).then((text) => {
      const r = typeof text === "string" ? JSON.parse(text) : null;
      if (r && typeof r === "object" && "err" in r) throw r.err;
      return r && typeof r === "object" && "ok" in r ? r.ok : null;
    }, (e) => {
      throw String(e && e.message !== undefined ? e.message : e);
    });
  }

  function listen(event, handler) {
    if (typeof event !== "string" || typeof handler !== "function")
      return Promise.reject("listen needs an event name and a function");
    return invoke("event:listen", { event }).then(() => {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return () => {
        const set = listeners.get(event);
        if (set) set.delete(id);
      };
    });
  }

  function channel(callback) {
    const id = nextId++;
    channels.set(id, callback);
    return { channel: id };
  }

  // Called by the shell (evaluated in this frame) for each window event and
  // each channel message.
  function deliver(kind, target, payload) {
    if (kind === "event") {
      const set = listeners.get(target);
      if (!set) return;
      for (const handler of [...set.values()]) {
        try {
          handler({ event: target, payload });
        } catch (e) {
          console.error(e);
        }
      }
    } else if (kind === "channel") {
      const callback = channels.get(target);
      if (callback) callback(payload);
    } else if (kind === "channel-bytes") {
      // A binary message: the bytes, sent as Base64.
      const callback = channels.get(target);
      if (!callback) return;
      const text = atob(payload);
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
      callback(bytes);
    }
  }

  // The window never leaves the program's origin: links to elsewhere and
  // window.open go to the person's own handler (the opener's scope decides).
  const foreign = (url) => {
    try {
      return !origins.includes(new URL(url, window.location.href).origin);
    } catch (e) {
      return false;
    }
  };
  const openOutside = (url) => {
    invoke("opener:open_url", { url: new URL(url, window.location.href).href }).catch((e) => console.warn(e));
  };
  document.addEventListener("click", (e) => {
    const a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a || e.defaultPrevented || !foreign(a.href)) return;
    e.preventDefault();
    openOutside(a.href);
  }, true);
  const openWindow = window.open;
  window.open = function (url, ...rest) {
    if (url !== undefined && url !== "" && foreign(String(url))) {
      openOutside(String(url));
      return null;
    }
    return openWindow.call(window, url, ...rest);
  };

  Object.defineProperty(window, "__REZ__", {
    value: Object.freeze({ invoke, listen, channel }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  Object.defineProperty(window, "__REZ_DELIVER_" + key, {
    value: deliver,
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
