import { useEffect, useState, useSyncExternalStore } from "react";
import { AppStateStore } from "./AppStateStore";

export function useAppStateStore(log?: (message: string) => void) {
  const [store] = useState(() => new AppStateStore(log));
  const snap = useSyncExternalStore(store.subscribe, store.getSnapshot);
  useEffect(() => store.start(), [store]);
  return {
    ...snap,
    createProfile: store.createProfile,
    renameProfile: store.renameProfile,
    deleteProfile: store.deleteProfile,
    switchProfile: store.switchProfile,
    downloadAndInstallMod: store.downloadAndInstallMod,
    importProfile: store.importProfile,
    setBackendUrl: store.setBackendUrl,
    detectSmapi: store.detectSmapi,
  };
}
