import { useEffect, useState } from "react";
import { AppShell } from "./AppShell";
import { ConsoleLog } from "./console/ConsoleLog";
import { useAppStateStore } from "./store/useAppStateStore";
import { ConfigTab } from "./tabs/ConfigTab";
import { ModBrowserTab } from "./tabs/ModBrowserTab";
import { ProfilesTab } from "./tabs/ProfilesTab";
import { SettingsTab } from "./tabs/SettingsTab";
import { SmapiTab } from "./tabs/SmapiTab";
import { UploadTab } from "./tabs/UploadTab";
import type { TabId } from "./types";

export function LoadingSplash() {
  return (
    <div className="sdv-bg-pattern flex h-screen w-full flex-col items-center justify-center gap-4">
      <span aria-hidden="true" className="select-none" style={{ fontSize: "3rem", lineHeight: 1 }}>
        🌾
      </span>
      <div className="sdv-page-title text-center" style={{ fontSize: "0.55rem" }}>
        QUILLMOSS
      </div>
      <div
        className="sdv-blink text-sdv-muted"
        style={{ fontFamily: "var(--font-pixel-body)", fontSize: "1.1rem" }}
      >
        Loading…
      </div>
    </div>
  );
}

export default function App() {
  const [activeTab, setActiveTab] = useState<TabId>("mods");
  // App does not follow the console's lines; only the panel does (a line redraws nothing else).
  const [consoleLog] = useState(() => new ConsoleLog());
  const { addLog, clearLog } = consoleLog;
  const store = useAppStateStore(addLog);

  useEffect(() => {
    const onDuck = (e: Event) => addLog((e as CustomEvent<string>).detail);
    window.addEventListener("sdv:duck", onDuck);
    return () => window.removeEventListener("sdv:duck", onDuck);
  }, [addLog]);

  if (store.loading) return <LoadingSplash />;

  const { state, activeProfile } = store;
  let tab;
  switch (activeTab) {
    case "mods":
      tab = (
        <ModBrowserTab
          backendUrl={state.backend_url}
          activeProfile={activeProfile}
          profiles={state.profiles}
          onDownloadAndInstall={store.downloadAndInstallMod}
          onLog={addLog}
        />
      );
      break;
    case "upload":
      tab = <UploadTab backendUrl={state.backend_url} onLog={addLog} />;
      break;
    case "profiles":
      tab = (
        <ProfilesTab
          profiles={state.profiles}
          activeProfileId={state.active_profile_id}
          onCreateProfile={store.createProfile}
          onRenameProfile={store.renameProfile}
          onDeleteProfile={store.deleteProfile}
          onSwitchProfile={store.switchProfile}
          onLog={addLog}
        />
      );
      break;
    case "config":
      tab = (
        <ConfigTab
          activeProfile={activeProfile}
          profiles={state.profiles}
          backendUrl={state.backend_url}
          onImportProfile={store.importProfile}
          onDownloadAndInstall={store.downloadAndInstallMod}
          onLog={addLog}
        />
      );
      break;
    case "smapi":
      tab = <SmapiTab smapiInfo={store.smapiInfo} onDetectSmapi={store.detectSmapi} onLog={addLog} />;
      break;
    case "settings":
      tab = <SettingsTab backendUrl={state.backend_url} onBackendUrlChange={store.setBackendUrl} />;
      break;
  }

  return (
    <AppShell
      activeTab={activeTab}
      onTabChange={setActiveTab}
      smapiInfo={store.smapiInfo}
      consoleLog={consoleLog}
      onClearConsole={clearLog}
    >
      {tab}
    </AppShell>
  );
}
