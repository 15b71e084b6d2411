// Link handling of the opener and shell facilities: a clicked link to an http, https, mailto or tel
// address opens in the default application. @KEY@ is the command, @CAPTURE@ whether it listens
// before the page (the shell's) or after it (the opener's), @MODIFIERS@ whether Ctrl or Shift
// clicks count as well as target _blank.
(function () {
  "use strict";
  var ipc = window.__FERNCOVE_IPC__;
  if (!ipc) return;
  var key = "@KEY@";
  var arg = "@ARG@";
  var modifiers = @MODIFIERS@;
  window.addEventListener(
    "click",
    function (e) {
      if (e.defaultPrevented || e.button !== 0) return;
      var el = e.target;
      while (el && !(el instanceof Element)) el = el.parentNode;
      var a = el && el.closest("a[href]");
      if (!a) return;
      var external = a.target === "_blank" || (modifiers && (e.ctrlKey || e.shiftKey));
      if (!external) return;
      var url;
      try {
        url = new URL(a.href, location.href);
      } catch (_) {
        return;
      }
      if (!/^(https?|mailto|tel):$/.test(url.protocol)) return;
      e.preventDefault();
      var args = {};
      args[arg] = url.href;
      ipc.invoke(key, args).catch(function () {});
    },
    @CAPTURE@
  );
})();
