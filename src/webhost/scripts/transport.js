// The bridge transport: added by the host to the top frame only, before any page script runs, in
// two script worlds. The channel to the host is registered in the host's own world alone, so no
// other frame (a sandboxed one included) and no page script can post to it; there this script is
// the forwarding end. In the page's world it defines the bridge object. The two ends meet through
// events on the top document, which only the top frame's own scripts can dispatch.
(function () {
  "use strict";
  var CALL = "__ferncove_call";
  var REPLY = "__ferncove_reply";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.ferncove;
  var doc = document;

  // A call event carries `[id, command, raw]` as JSON, a line break, then the arguments text; a
  // reply event carries the id, a blank, then the host's answer. Only texts cross between worlds.
  if (channel) {
    doc.addEventListener(CALL, function (e) {
      var d = e.detail;
      if (typeof d !== "string") return;
      var cut = d.indexOf("\n");
      var head;
      try {
        head = JSON.parse(cut < 0 ? d : d.slice(0, cut));
      } catch (_) {
        return;
      }
      if (!Array.isArray(head)) return;
      var id = head[0];
      var message = [String(head[1])];
      if (cut >= 0) message.push(d.slice(cut + 1));
      if (head[2] === true) message.push(true);
      function answer(reply) {
        doc.dispatchEvent(new CustomEvent(REPLY, { detail: id + " " + reply }));
      }
      channel.postMessage(message).then(
        function (reply) {
          answer(String(reply));
        },
        function (err) {
          answer("0" + JSON.stringify(String(err)));
        },
      );
    });
    return;
  }

  if (window.__FERNCOVE_IPC__) return;
  // Kept now, so later page code cannot swap them under the bridge.
  var dispatch = EventTarget.prototype.dispatchEvent.bind(doc);
  var Custom = CustomEvent;
  var pending = new Map();
  var nextCall = 1;
  var callbacks = new Map();
  var nextCallback = 1;

  doc.addEventListener(REPLY, function (e) {
    var d = e.detail;
    if (typeof d !== "string") return;
    var cut = d.indexOf(" ");
    var id = Number(d.slice(0, cut));
    var settle = pending.get(id);
    if (!settle) return;
    pending.delete(id);
    settle(d.slice(cut + 1));
  });

  function post(cmd, text, raw) {
    return new Promise(function (resolve) {
      var id = nextCall++;
      pending.set(id, resolve);
      dispatch(new Custom(CALL, { detail: JSON.stringify([id, cmd, raw]) + "\n" + text }));
    });
  }

  function bytesOf(v) {
    if (v instanceof Uint8Array) return v;
    if (v instanceof ArrayBuffer) return new Uint8Array(v);
    return null;
  }

  // Raw bytes cross the channel as a string of code points 0-255: typed arrays do not survive it.
  function binaryString(b) {
    var s = "";
    for (var i = 0; i < b.length; i += 0x8000) s += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
    return s;
  }

  function replacer(_key, value) {
    var b = bytesOf(value);
    return b ? Array.from(b) : value;
  }

  function invoke(cmd, args) {
    var sent;
    try {
      var raw = bytesOf(args);
      sent = raw
        ? post(String(cmd), binaryString(raw), true)
        : post(String(cmd), JSON.stringify(args === undefined ? {} : args, replacer), false);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return sent.then(function (reply) {
      // "1" + answer JSON, or "0" + failure JSON: rejections carry the failure value itself.
      var value = JSON.parse(reply.slice(1));
      if (reply.charAt(0) === "1") return value;
      throw value;
    });
  }

  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // The host calls this to reach a registered callback.
  function run(id, value) {
    var c = callbacks.get(id);
    if (!c) return;
    if (c.once) callbacks.delete(id);
    c.fn(value);
  }

  Object.defineProperty(window, "__FERNCOVE_IPC__", {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      __run: run,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
