import { invoke, listen } from "../host";
import { defaultAppState } from "../types";
import type { AppState, ModRef, Profile, SmapiInfo } from "../types";
import { failureText } from "../repository";
import { downloadModWithProgress } from "./download";

export interface StoreSnapshot {
  state: AppState;
  loading: boolean;
  smapiInfo: SmapiInfo | null;
  activeProfile: Profile | null;
}

export function findActiveProfile(state: AppState): Profile | null {
  return state.profiles.find((p) => p.id === state.active_profile_id) ?? null;
}

/**
 * The page's copy of the AppState and the operations that change it. Each operation runs one
 * command and takes its answer as the new copy.
 *
 * Answers of overlapping operations can arrive in another order than the native side saved them,
 * so one of them may be older than the copy it replaces. When operations have overlapped, the copy
 * is fetched again once the last of them has ended.
 */
export class AppStateStore {
  private snap: StoreSnapshot = {
    state: defaultAppState(),
    loading: true,
    smapiInfo: null,
    activeProfile: null,
  };
  private listeners = new Set<() => void>();
  private readonly log: (message: string) => void;
  private started = false;

  private inFlight = 0;
  private overlapped = false;
  // Bumped whenever a state-changing operation starts or ends; a refresh answer that arrives
  // after such a change may be older than the copy and is dropped.
  private epoch = 0;
  // While a new server address waits for its save, answers from the native side still carry the
  // old one; the copy keeps showing the new address.
  private pendingUrl: string | null = null;
  private pendingUrlCount = 0;

  constructor(log?: (message: string) => void) {
    this.log = log ?? (() => {});
  }

  getSnapshot = (): StoreSnapshot => this.snap;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Start-up load and SMAPI detection; runs once per store. */
  start(): void {
    if (this.started) return;
    this.started = true;
    this.log("Loading profiles…");
    invoke<AppState>("load_profiles").then(
      (state) => {
        this.update({ state, loading: false });
        const active = this.snap.activeProfile;
        this.log(`Loaded ${state.profiles.length} profile(s). Active: ${active ? active.name : "none"}.`);
      },
      () => {
        this.update({ state: defaultAppState(), loading: false });
        this.log("Failed to load profiles — using defaults.");
      },
    );
    void this.detectSmapi();
  }

  /** Every detection lands here, so the header badge and the SMAPI tab show the same, latest status. */
  detectSmapi = async (): Promise<SmapiInfo> => {
    let info: SmapiInfo;
    try {
      info = await invoke<SmapiInfo>("detect_smapi");
      this.update({ smapiInfo: info });
      this.log(info.installed ? `SMAPI detected: v${info.version ?? "unknown"}.` : "SMAPI not detected.");
    } catch {
      info = { installed: false, version: null, path: null };
      this.update({ smapiInfo: info });
      this.log("SMAPI detection failed.");
    }
    return info;
  };

  createProfile = (name: string): Promise<void> =>
    this.run(`Creating profile "${name}"…`, "create_profile", { name }, `Profile "${name}" created.`);

  renameProfile = (profileId: string, newName: string): Promise<void> =>
    this.run(
      `Renaming profile to "${newName}"…`,
      "rename_profile",
      { profileId, newName },
      `Profile renamed to "${newName}".`,
    );

  deleteProfile = (profileId: string): Promise<void> =>
    this.run("Deleting profile…", "delete_profile", { profileId }, "Profile deleted.");

  switchProfile = async (profileId: string): Promise<void> => {
    const name = this.snap.state.profiles.find((p) => p.id === profileId)?.name ?? profileId;
    // The switch moves mods that no profile put into the game's Mods folder to a folder beside it
    // and says where; the switch itself does not depend on hearing it.
    const kept: string[] = [];
    let unlisten = () => {};
    try {
      unlisten = await listen<{ path: string }>("mods-kept", (e) => kept.push(e.payload.path));
    } catch {
      // Without the line, the folder is still there.
    }
    try {
      await this.run(`Switching to profile "${name}"…`, "switch_profile", { profileId }, `Active profile: "${name}".`);
    } finally {
      unlisten();
    }
    for (const path of kept) this.log(`Kept the mods that no profile had put into the game's Mods folder in ${path}.`);
  };

  downloadAndInstallMod = async (
    profileId: string,
    url: string,
    fileName: string,
    modRef: ModRef,
    onProgress?: (pct: number) => void,
  ): Promise<void> => {
    this.log(`Downloading ${modRef.name} v${modRef.version}…`);
    await this.tracked(async () => {
      const state = await downloadModWithProgress(profileId, url, fileName, modRef, onProgress);
      this.update({ state });
      this.log(`Downloaded and installed ${modRef.name} v${modRef.version}.`);
    });
  };

  /** `profile` is the object read from a configuration file; all its members are sent. */
  importProfile = async (profile: object): Promise<AppState> => {
    const name = String((profile as { name?: unknown }).name);
    this.log(`Importing profile "${name}"…`);
    return this.tracked(async () => {
      const state = await invoke<AppState>("import_profile", { profileJson: JSON.stringify(profile) });
      this.update({ state });
      this.log(`Profile "${name}" imported.`);
      return state;
    });
  };

  /**
   * Saves at once, whatever else runs: a download may wait on the very address being replaced.
   * The state is taken from the file rather than the copy so that no record saved meanwhile is
   * written back over.
   */
  setBackendUrl = async (url: string): Promise<void> => {
    this.log(`Backend URL updated to ${url}.`);
    this.pendingUrl = url;
    this.pendingUrlCount++;
    try {
      this.update({ state: { ...this.snap.state, backend_url: url } });
      await this.tracked(async () => {
        const onDisk = await invoke<AppState>("load_profiles");
        await invoke("save_state_cmd", { state: { ...onDisk, backend_url: url } });
      });
    } catch (e) {
      this.log(`❌ Saving settings failed: ${failureText(e)}`);
      throw e;
    } finally {
      if (--this.pendingUrlCount === 0) this.pendingUrl = null;
    }
  };

  private async run(
    before: string,
    cmd: string,
    args: Record<string, unknown>,
    after: string,
  ): Promise<void> {
    this.log(before);
    await this.tracked(async () => {
      const state = await invoke<AppState>(cmd, args);
      this.update({ state });
      this.log(after);
    });
  }

  private async tracked<T>(work: () => Promise<T>): Promise<T> {
    if (this.inFlight > 0) this.overlapped = true;
    this.inFlight++;
    this.epoch++;
    try {
      return await work();
    } finally {
      this.inFlight--;
      this.epoch++;
      if (this.inFlight === 0 && this.overlapped) {
        this.overlapped = false;
        void this.refresh();
      }
    }
  }

  private async refresh(): Promise<void> {
    const epoch = this.epoch;
    try {
      const state = await invoke<AppState>("load_profiles");
      if (this.epoch === epoch) this.update({ state });
    } catch {
      // The answers already in the copy are the best we have.
    }
  }

  private update(patch: Partial<Omit<StoreSnapshot, "activeProfile">>): void {
    let state = patch.state ?? this.snap.state;
    if (patch.state && this.pendingUrl !== null && state.backend_url !== this.pendingUrl) {
      state = { ...state, backend_url: this.pendingUrl };
    }
    this.snap = { ...this.snap, ...patch, state, activeProfile: findActiveProfile(state) };
    for (const l of this.listeners) l();
  }
}
