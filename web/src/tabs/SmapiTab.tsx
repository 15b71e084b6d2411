import { TabFrame } from "./TabFrame";

export interface SmapiTabProps {
  onLog: (message: string) => void;
}

export function SmapiTab(_props: SmapiTabProps) {
  return <TabFrame title="⚙️ SMAPI Status" />;
}
