// The bridge transport: added by the host before any page script runs.
(function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.ferncove;
  if (!channel || window.__FERNCOVE_IPC__) return;
  // Kept now, so later page code cannot swap the channel under the bridge.
  var post = channel.postMessage.bind(channel);
  var callbacks = new Map();
  var nextCallback = 1;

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
    var message;
    try {
      var raw = bytesOf(args);
      message = raw
        ? [String(cmd), binaryString(raw), true]
        : [String(cmd), JSON.stringify(args === undefined ? {} : args, replacer)];
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then(function (reply) {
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
