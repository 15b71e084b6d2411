// Records as the native side writes them in its JSON answers (snake_case keys).

export interface ModRef {
  name: string;
  version: string;
  hash: string;
  file_name: string;
}

export interface Profile {
  id: string;
  name: string;
  mods: ModRef[];
}

export interface AppState {
  active_profile_id: string | null;
  profiles: Profile[];
  backend_url: string;
}

export interface SmapiInfo {
  installed: boolean;
  version: string | null;
  path: string | null;
}

export interface DownloadProgress {
  hash: string;
  pct: number;
}

/** Downloads a mod into a profile and installs it, reporting whole percents while it arrives. */
export type DownloadAndInstall = (
  profileId: string,
  url: string,
  fileName: string,
  modRef: ModRef,
  onProgress?: (pct: number) => void,
) => Promise<void>;

/** Same text as the native default state. */
export const DEFAULT_BACKEND_URL = "http://localhost:5000";

export function defaultAppState(): AppState {
  return { active_profile_id: null, profiles: [], backend_url: DEFAULT_BACKEND_URL };
}

export type TabId = "mods" | "upload" | "profiles" | "config" | "smapi" | "settings";
