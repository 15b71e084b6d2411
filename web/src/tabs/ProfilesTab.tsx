import type { Profile } from "../types";
import { TabFrame } from "./TabFrame";

export interface ProfilesTabProps {
  profiles: Profile[];
  activeProfileId: string | null;
  onCreateProfile: (name: string) => Promise<void>;
  onRenameProfile: (profileId: string, newName: string) => Promise<void>;
  onDeleteProfile: (profileId: string) => Promise<void>;
  onSwitchProfile: (profileId: string) => Promise<void>;
  onLog: (message: string) => void;
}

// Placeholder until the tab itself lands.
export function ProfilesTab(_props: ProfilesTabProps) {
  return <TabFrame title="Profiles" />;
}
