import { invoke, listen } from "../host";
import type { AppState, DownloadProgress, ModRef } from "../types";

// Subscribes before the command starts so no progress event can be missed, and always
// unsubscribes when the command has ended.
export async function downloadModWithProgress(
  profileId: string,
  url: string,
  fileName: string,
  modRef: ModRef,
  onProgress?: (pct: number) => void,
): Promise<AppState> {
  const unlisten = await listen<DownloadProgress>("download-progress", (e) => {
    if (e.payload.hash === modRef.hash) onProgress?.(e.payload.pct);
  });
  try {
    return await invoke<AppState>("download_mod_to_profile", { profileId, url, fileName, modRef });
  } finally {
    unlisten();
  }
}
