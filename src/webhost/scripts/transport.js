// The bridge transport: added by the host to the top frame only, before any page script runs, in
// two script worlds. The channel to the host is registered in the host's own world alone, so no
// other frame (a sandboxed one included) and no page script can post to it; there this script is
// the forwarding end. In the page's world it defines the bridge object.
//
// The two ends meet once, at document start, before any page script or frame exists: the page's
// end hands the forwarding end one port of a private message channel, and every call and answer
// travels on that channel from then on. Nothing of a call crosses the document afterwards, so a
// frame of the page's own origin, which can reach the page's document, hears no answer.
(function () {
  "use strict";
  var PORT = "__ferncove_port";
  var READY = "__ferncove_ready";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.ferncove;
  var doc = document;

  // A call is [id, command, text, raw]; an answer is [id, "1" + answer JSON or "0" + failure JSON].
  if (channel) {
    var taken = false;
    var take = function (e) {
      if (taken || !e.ports || e.ports.length !== 1) return;
      taken = true;
      e.preventDefault();  // tells the page's end its port arrived
      doc.removeEventListener(PORT, take, true);
      var port = e.ports[0];
      port.onmessage = function (m) {
        var d = m.data;
        if (!Array.isArray(d)) return;
        var id = d[0];
        var message = [String(d[1]), String(d[2])];
        if (d[3] === true) message.push(true);
        channel.postMessage(message).then(
          function (reply) {
            port.postMessage([id, String(reply)]);
          },
          function (err) {
            port.postMessage([id, "0" + JSON.stringify(String(err))]);
          },
        );
      };
    };
    doc.addEventListener(PORT, take, true);
    // The user's own presses (never one a script dispatched), before any page listener sees them:
    // they let an outside address open.
    var input = handlers.ferncoveInput;
    var note = function (e) {
      if (e.isTrusted && input) input.postMessage(e.type);
    };
    window.addEventListener("mousedown", note, true);
    window.addEventListener("keydown", note, true);
    // For a page's end that ran first and waits.
    doc.dispatchEvent(new Event(READY));
    return;
  }

  if (window.__FERNCOVE_IPC__) return;
  // Kept now, so later code in the page (or in a frame of its origin) cannot swap them under the bridge.
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var then = Promise.prototype.then;
  var send = MessagePort.prototype.postMessage;
  var dataOf = Object.getOwnPropertyDescriptor(MessageEvent.prototype, "data").get;
  var isArray = Array.isArray;
  var pending = Object.create(null);
  var nextCall = 1;
  var callbacks = new Map();
  var nextCallback = 1;

  var link = new MessageChannel();
  var port = link.port1;
  port.onmessage = function (m) {
    var d = dataOf.call(m);
    if (!isArray(d)) return;
    var settle = pending[d[0]];
    if (!settle) return;
    delete pending[d[0]];
    settle(String(d[1]));
  };
  function offer() {
    return !doc.dispatchEvent(new MessageEvent(PORT, { ports: [link.port2], cancelable: true }));
  }
  // Whichever end runs second completes the meeting; then neither listens for it any more.
  if (!offer()) {
    var ready = function () {
      doc.removeEventListener(READY, ready, true);
      offer();
    };
    doc.addEventListener(READY, ready, true);
  }

  function post(cmd, text, raw) {
    return new Promise(function (resolve) {
      var id = nextCall++;
      pending[id] = resolve;
      send.call(port, [id, cmd, text, raw]);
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
        : post(String(cmd), stringify(args === undefined ? {} : args, replacer), false);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return then.call(sent, function (reply) {
      // "1" + answer JSON, or "0" + failure JSON: rejections carry the failure value itself.
      var value = parse(reply.substring(1));
      if (reply.charCodeAt(0) === 49) return value;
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
