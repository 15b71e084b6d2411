import { TabFrame } from "./TabFrame";

export interface SettingsTabProps {
  backendUrl: string;
  onBackendUrlChange: (url: string) => Promise<void>;
}

export function SettingsTab(_props: SettingsTabProps) {
  return <TabFrame title="🔧 Settings" />;
}
