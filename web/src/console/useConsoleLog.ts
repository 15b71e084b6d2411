import { useState, useSyncExternalStore } from "react";
import { ConsoleLog } from "./ConsoleLog";

export function useConsoleLog() {
  const [log] = useState(() => new ConsoleLog());
  const lines = useSyncExternalStore(log.subscribe, log.getLines);
  return { lines, addLog: log.addLog, clearLog: log.clearLog };
}
