import type { AppState, ModRef, Profile } from "../types";
import { TabFrame } from "./TabFrame";

export interface ConfigTabProps {
  activeProfile: Profile | null;
  profiles: Profile[];
  backendUrl: string;
  onImportProfile: (profile: object) => Promise<AppState>;
  onDownloadAndInstall: (
    profileId: string,
    url: string,
    fileName: string,
    modRef: ModRef,
    onProgress?: (pct: number) => void,
  ) => Promise<void>;
  onLog: (message: string) => void;
}

// Placeholder until the tab itself lands.
export function ConfigTab(_props: ConfigTabProps) {
  return <TabFrame title="Config" />;
}
