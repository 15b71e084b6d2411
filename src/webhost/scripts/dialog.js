// The dialog facility: the page's alert and confirmation boxes become the native dialogs.
(function () {
  "use strict";
  var ipc = window.__FERNCOVE_IPC__;
  if (!ipc) return;
  function text(m) {
    return m === undefined ? "" : String(m);
  }
  // Shows the dialog and returns at once.
  window.alert = function (message) {
    ipc.invoke("plugin:dialog|message", { message: text(message) }).catch(function () {});
  };
  // Answers later: callers await the user's choice.
  window.confirm = function (message) {
    return ipc.invoke("plugin:dialog|confirm", { message: text(message) });
  };
})();
