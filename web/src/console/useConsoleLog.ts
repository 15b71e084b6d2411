import { useState, useSyncExternalStore } from "react";
import { ConsoleLog } from "./ConsoleLog";

export function useConsoleLog() {
  const [log] = useState(() => new ConsoleLog());
  const chunks = useSyncExternalStore(log.subscribe, log.getChunks);
  return { chunks, addLog: log.addLog, clearLog: log.clearLog };
}
