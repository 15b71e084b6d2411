import { useMemo, useState } from "react";
import { invoke, openFileDialog, saveFileDialog } from "../host";
import { RepositoryClient, failureText, messageOf } from "../repository";
import type { AppState, DownloadAndInstall, Profile } from "../types";
import { TabFrame } from "./TabFrame";

export interface ConfigTabProps {
  activeProfile: Profile | null;
  profiles: Profile[];
  backendUrl: string;
  onImportProfile: (profile: object) => Promise<AppState>;
  onDownloadAndInstall: DownloadAndInstall;
  onLog: (message: string) => void;
}

interface ImportRow {
  name: string;
  version: string;
  status: "downloaded" | "skipped" | "error";
  message?: string;
}

const JSON_FILTER = [{ name: "JSON Config", extensions: ["json"] }];
const EXTRACTED_SUFFIX = "_extracted";

/** "Farm  Mods 2" → "Farm_Mods_2_mods.json": every run of white space becomes one "_". */
export function exportFileName(profileName: string): string {
  return `${profileName.replace(/\s+/gu, "_")}_mods.json`;
}

/**
 * The file name to download a listed mod under. A mod unpacked from an archive is listed by its
 * unpack folder ("X.zip_extracted"); downloading under that name would store the archive as a
 * plain file and never unpack it, so such a mod is fetched under its archive name, which unpacks
 * it into the same folder name again.
 */
export function downloadFileName(listedFileName: string): string {
  if (!listedFileName.endsWith(EXTRACTED_SUFFIX)) return listedFileName;
  const archive = listedFileName.slice(0, -EXTRACTED_SUFFIX.length);
  return archive.toLowerCase().endsWith(".zip") ? archive : listedFileName;
}

export function importSummary(profileName: string, rows: ImportRow[]): string {
  const count = (s: ImportRow["status"]) => rows.filter((r) => r.status === s).length;
  const [d, s, f] = [count("downloaded"), count("skipped"), count("error")];
  let summary = `✅ Profile "${profileName}" imported.`;
  if (d > 0) summary += ` ${d} mod(s) downloaded.`;
  if (s > 0) summary += ` ${s} already installed.`;
  if (f > 0) summary += ` ⚠️ ${f} mod(s) could not be installed.`;
  return summary;
}

const ROW_MARK: Record<ImportRow["status"], string> = {
  downloaded: "✅",
  skipped: "⏭️",
  error: "⚠️",
};

export function ConfigTab({
  activeProfile,
  profiles,
  backendUrl,
  onImportProfile,
  onDownloadAndInstall,
  onLog,
}: ConfigTabProps) {
  const [exporting, setExporting] = useState(false);
  const [importing, setImporting] = useState(false);
  const [exportMessage, setExportMessage] = useState<string | null>(null);
  const [importResult, setImportResult] = useState<string | null>(null);
  const [importProgress, setImportProgress] = useState<string | null>(null);
  const [importRows, setImportRows] = useState<ImportRow[] | null>(null);

  const client = useMemo(() => new RepositoryClient(backendUrl), [backendUrl]);

  const exportConfig = async () => {
    const profile = activeProfile;
    if (!profile) return;
    setExporting(true);
    setExportMessage(null);
    onLog(`Exporting profile "${profile.name}"…`);
    try {
      // Asked for before the dialog opens, so a failure here writes nothing.
      const content = await invoke<string>("export_profile_config", { profileId: profile.id });
      const path = await saveFileDialog({
        filters: JSON_FILTER,
        defaultPath: exportFileName(profile.name),
      });
      if (path) {
        await invoke("write_config_file", { path, content });
        setExportMessage(`✅ Config exported to: ${path}`);
        onLog(`✅ Profile "${profile.name}" exported to ${path}.`);
      } else {
        setExportMessage("Export cancelled.");
        onLog("Export cancelled.");
      }
    } catch (e) {
      const message = messageOf(e) ?? "Export failed.";
      setExportMessage(`❌ ${message}`);
      onLog(`❌ Export failed: ${message}`);
    } finally {
      setExporting(false);
    }
  };

  const importConfig = async () => {
    // The new profile is told apart by the ids the tab knew when the button was pressed.
    const knownIds = new Set(profiles.map((p) => p.id));
    setImporting(true);
    setImportResult(null);
    setImportProgress(null);
    setImportRows(null);
    onLog("Starting profile import…");
    try {
      const picked = await openFileDialog({ filters: JSON_FILTER, multiple: false });
      if (picked === null || (Array.isArray(picked) && picked.length === 0)) {
        setImportResult("Import cancelled.");
        onLog("Import cancelled.");
        return;
      }
      const path = Array.isArray(picked) ? picked[0] : picked;
      onLog(`Reading config file: ${path}`);
      const text = await invoke<string>("read_config_file", { path });
      const value = JSON.parse(text);
      // A JSON null fails here with the engine's own message, as any other unreadable value does.
      if (!value.name || !Array.isArray(value.mods)) throw new Error("Invalid config file format.");

      setImportProgress("Saving profile…");
      const state = await onImportProfile(value as object);
      const created = state.profiles.find((p) => !knownIds.has(p.id));
      if (!created) throw new Error("The imported profile is missing from the saved state.");
      const mods = created.mods;
      const n = mods.length;
      onLog(`Profile "${created.name}" created. Processing ${n} mod(s)…`);
      if (n === 0) {
        setImportResult(`✅ Profile "${created.name}" imported with no mods.`);
        return;
      }

      const rows: ImportRow[] = [];
      // Strictly one after another: a mod listed twice must find the first copy already stored.
      for (const [index, mod] of mods.entries()) {
        const i = index + 1;
        const label = `${mod.name} v${mod.version}`;
        setImportProgress(`Processing mod ${i} of ${n}: ${label}…`);
        const present = await invoke<boolean>("is_mod_file_present", {
          profileId: created.id,
          fileName: mod.file_name,
          expectedHash: mod.hash,
        });
        if (present) {
          rows.push({ name: mod.name, version: mod.version, status: "skipped" });
          onLog(`⏭️ ${label} — already installed, skipped.`);
          continue;
        }
        onLog(`Downloading ${label}… (${i}/${n})`);
        try {
          await onDownloadAndInstall(
            created.id,
            client.getDownloadUrl(mod.hash),
            downloadFileName(mod.file_name),
            mod,
            (pct) => setImportProgress(`Downloading ${label}… ${pct}% (${i}/${n})`),
          );
          rows.push({ name: mod.name, version: mod.version, status: "downloaded" });
          onLog(`✅ ${label} downloaded and installed.`);
        } catch (e) {
          // Unlike the tab's other failures, a mod's own error text is shown as it is.
          const message = failureText(e);
          rows.push({ name: mod.name, version: mod.version, status: "error", message });
          onLog(`❌ ${label} failed: ${message}`);
        }
      }
      const summary = importSummary(created.name, rows);
      setImportResult(summary);
      setImportRows(rows);
      onLog(summary);
    } catch (e) {
      const message = messageOf(e) ?? "Import failed.";
      setImportResult(`❌ ${message}`);
      onLog(`❌ Import failed: ${message}`);
    } finally {
      setImporting(false);
      setImportProgress(null);
    }
  };

  const small = { fontSize: "0.85rem" };
  const medium = { fontSize: "0.9rem" };
  // Paths and messages break anywhere so they fit the card.
  const wrap = { overflowWrap: "anywhere" } as const;

  return (
    <TabFrame title="🗂️ Config Import / Export">
      <div className="grid w-full max-w-[42rem] grid-cols-1 gap-4 md:grid-cols-2">
        <div className="sdv-card flex flex-col gap-3">
          <h3 className="text-sdv-gold" style={{ fontSize: "1.1rem" }}>
            Export Config
          </h3>
          <p className="text-sdv-muted" style={medium}>
            Export your active profile's mod list as a JSON file. Share it with friends so they can
            replicate your exact setup.
          </p>
          {activeProfile ? (
            <div style={medium}>
              Active profile: <span className="text-sdv-gold">{activeProfile.name}</span> (
              {activeProfile.mods.length} mods)
            </div>
          ) : (
            <div style={medium}>No active profile selected.</div>
          )}
          {exportMessage !== null && (
            <div style={{ ...small, ...wrap }}>
              {exportMessage}
            </div>
          )}
          <button
            type="button"
            className="sdv-btn w-full"
            disabled={exporting || !activeProfile}
            onClick={() => void exportConfig()}
          >
            {exporting ? "Exporting…" : "⬇ Export Config"}
          </button>
        </div>

        <div className="sdv-card flex flex-col gap-3">
          <h3 className="text-sdv-gold" style={{ fontSize: "1.1rem" }}>
            Import Config
          </h3>
          <p className="text-sdv-muted" style={medium}>
            Import a JSON config file to create a new profile. All required mods will be
            automatically downloaded and installed from the backend.
          </p>
          <div style={{ ...medium, ...wrap }}>
            Backend: <span className="text-sdv-gold font-mono">{backendUrl}</span>
          </div>
          {importProgress !== null && (
            <div className="sdv-blink text-sdv-muted" style={{ ...small, ...wrap }}>
              {importProgress}
            </div>
          )}
          {importResult !== null && (
            <div style={{ ...small, ...wrap, whiteSpace: "pre-wrap" }}>
              {importResult}
            </div>
          )}
          {importRows !== null && importRows.length > 0 && (
            <ul
              className="flex flex-col gap-1 overflow-y-auto"
              style={{ ...small, maxHeight: "10rem", listStyle: "none" }}
            >
              {importRows.map((row, i) => (
                <li key={i} style={wrap}>
                  {ROW_MARK[row.status]} <span className="text-sdv-muted">{row.name} v{row.version}</span>
                  {row.status === "error" && <span className="text-red-400"> — {row.message}</span>}
                  {row.status === "skipped" && (
                    <span className="text-green-400"> — already installed</span>
                  )}
                </li>
              ))}
            </ul>
          )}
          <button
            type="button"
            className="sdv-btn w-full"
            disabled={importing}
            onClick={() => void importConfig()}
          >
            {importing ? "Importing…" : "⬆ Import Config"}
          </button>
        </div>
      </div>
    </TabFrame>
  );
}
