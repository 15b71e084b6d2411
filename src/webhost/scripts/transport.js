// The bridge transport: added by the host to the top frame only, before any page script runs, in
// two script worlds. The channel to the host is registered in the host's own world alone, so no
// other frame (a sandboxed one included) and no page script can post to it; there this script is
// the forwarding end. In the page's world it defines the bridge object.
//
// The two ends meet once, at document start, before any page script or frame exists: the page's
// end hands the forwarding end a node of its own that is never part of the page, and every call
// and answer is an event on that node from then on. Nothing of a call crosses the document, so a
// frame of the page's own origin, which can reach the page's document, hears no answer.
(function () {
  "use strict";
  var MEET = "__ferncove_meet";
  var READY = "__ferncove_ready";
  var CALL = "__ferncove_call";
  var REPLY = "__ferncove_reply";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.ferncove;
  var doc = document;

  // On the private node, a call event carries `[id, command, raw]` as JSON, a line break, then the
  // arguments text; a reply event carries the id, a blank, then the host's answer. Only texts cross
  // between worlds.
  if (channel) {
    var node = null;
    var take = function (e) {
      if (node) return;
      node = e.target;
      e.preventDefault();  // tells the page's end its node arrived
      doc.removeEventListener(MEET, take, true);
      node.addEventListener(CALL, function (c) {
        var d = c.detail;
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
          node.dispatchEvent(new CustomEvent(REPLY, { detail: id + " " + reply }));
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
    };
    doc.addEventListener(MEET, take, true);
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
  var Custom = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get;
  var indexOf = String.prototype.indexOf;
  var slice = String.prototype.slice;
  var charCodeAt = String.prototype.charCodeAt;
  var pending = Object.create(null);
  var nextCall = 1;
  var callbacks = new Map();
  var nextCallback = 1;

  // The two ends' meeting place: a node that is never part of the page. It is in the document only
  // for the moment the forwarding end takes it, before any page script or frame exists.
  var node = doc.createElement("span");
  node.addEventListener(REPLY, function (e) {
    var d = detailOf.call(e);
    if (typeof d !== "string") return;
    var cut = indexOf.call(d, " ");
    var id = +slice.call(d, 0, cut);
    var settle = pending[id];
    if (!settle) return;
    delete pending[id];
    settle(slice.call(d, cut + 1));
  });
  function offer() {
    var parent = doc.documentElement || doc;
    parent.appendChild(node);
    var taken = !node.dispatchEvent(new Event(MEET, { bubbles: true, cancelable: true }));
    parent.removeChild(node);
    return taken;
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
      dispatch.call(node, new Custom(CALL, { detail: stringify([id, cmd, raw]) + "\n" + text }));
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
      var value = parse(slice.call(reply, 1));
      if (charCodeAt.call(reply, 0) === 49) return value;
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
