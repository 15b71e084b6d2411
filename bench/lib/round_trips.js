// Sequential bridge calls from the page: after 50 untimed ones, `batches` batches of `size` calls;
// the answer is the median time per call of a batch, in ms. Failures count as answers (an unknown
// name times the bare channel). Run as an async function body with cmd, batches and size in scope.
const ipc = window.__FERNCOVE_IPC__;
for (let i = 0; i < 50; i++) await ipc.invoke(cmd, {}).catch(() => {});
const per = [];
for (let b = 0; b < batches; b++) {
  const t0 = performance.now();
  for (let i = 0; i < size; i++) await ipc.invoke(cmd, {}).catch(() => {});
  per.push((performance.now() - t0) / size);
}
per.sort((x, y) => x - y);
return per[per.length >> 1];
