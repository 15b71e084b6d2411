import { useState } from "react";
import type { ChangeEvent } from "react";
import { RepositoryClient, messageOf } from "../repository";
import type { ServerModEntry } from "../repository";
import { formatSize } from "./formatSize";
import { TabFrame } from "./TabFrame";

export interface UploadTabProps {
  backendUrl: string;
  onLog: (message: string) => void;
}

/**
 * The name proposed for a chosen file: its name less the last extension (a final "." followed by
 * at least one other character), with "-" and "_" read as blanks.
 */
export function modNameFromFileName(fileName: string): string {
  return fileName.replace(/\.[^.]+$/, "").replace(/[-_]/g, " ");
}

export function UploadTab({ backendUrl, onLog }: UploadTabProps) {
  const [file, setFile] = useState<File | null>(null);
  const [name, setName] = useState("");
  const [version, setVersion] = useState("");
  const [result, setResult] = useState<ServerModEntry | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [uploading, setUploading] = useState(false);
  const [duplicate, setDuplicate] = useState(false);
  // A new key gives a fresh file field, the only way to make it show no file again.
  const [fieldKey, setFieldKey] = useState(0);

  const chooseFile = (e: ChangeEvent<HTMLInputElement>) => {
    const chosen = e.target.files?.[0] ?? null;
    setFile(chosen);
    setResult(null);
    setError(null);
    setDuplicate(false);
    if (chosen && name === "") setName(modNameFromFileName(chosen.name));
  };

  const upload = async () => {
    if (!file) return;
    const trimmedName = name.trim();
    const trimmedVersion = version.trim();
    if (trimmedName === "") {
      setError("Mod name is required.");
      return;
    }
    if (trimmedVersion === "") {
      setError("Version is required.");
      return;
    }
    setUploading(true);
    setError(null);
    setResult(null);
    setDuplicate(false);
    onLog(`Uploading ${trimmedName} v${trimmedVersion} (${file.name})…`);
    try {
      const { entry, isNew } = await new RepositoryClient(backendUrl).uploadMod(
        file,
        trimmedName,
        trimmedVersion,
      );
      setResult(entry);
      setDuplicate(!isNew);
      onLog(
        isNew
          ? `✅ Uploaded ${trimmedName} v${trimmedVersion}. SHA-256: ${entry.hash}`
          : `⚠️ ${trimmedName} v${trimmedVersion} already exists on server (duplicate hash).`,
      );
    } catch (e) {
      const message = messageOf(e) ?? "Upload failed.";
      setError(message);
      onLog(`❌ Upload failed: ${message}`);
    } finally {
      setUploading(false);
    }
  };

  const reset = () => {
    setFile(null);
    setName("");
    setVersion("");
    setResult(null);
    setError(null);
    setDuplicate(false);
    setFieldKey((k) => k + 1);
  };

  return (
    <TabFrame title="⬆️ Upload Mod">
      <div className="sdv-card flex w-full max-w-[32rem] flex-col gap-4">
        <div className="flex flex-col">
          <label className="sdv-label" htmlFor="upload-file">
            Mod File (.zip / .jar / .dll)
          </label>
          <input
            key={fieldKey}
            id="upload-file"
            type="file"
            accept=".zip,.jar,.dll"
            className="sdv-file-input"
            onChange={chooseFile}
          />
          {file && (
            <div className="text-sdv-muted" style={{ marginTop: "0.25rem" }}>
              {file.name} ({formatSize(file.size)})
            </div>
          )}
        </div>
        <div className="flex flex-col">
          <label className="sdv-label" htmlFor="upload-name">
            Mod Name
          </label>
          <input
            id="upload-name"
            className="sdv-input"
            placeholder="e.g. Stardew Valley Expanded"
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
        </div>
        <div className="flex flex-col">
          <label className="sdv-label" htmlFor="upload-version">
            Version
          </label>
          <input
            id="upload-version"
            className="sdv-input"
            placeholder="e.g. 1.14.23"
            value={version}
            onChange={(e) => setVersion(e.target.value)}
          />
        </div>

        {uploading && (
          <div className="sdv-progress-track" role="progressbar" aria-label="Uploading">
            <div className="sdv-progress-fill sdv-progress-indeterminate" />
          </div>
        )}
        {error !== null && <div className="sdv-error">❌ {error}</div>}
        {result && (
          <div className="sdv-success flex flex-col gap-1">
            <div>
              {duplicate
                ? "⚠️ Mod already exists on server (same hash — not re-uploaded)."
                : "✅ Upload successful!"}
            </div>
            <div>
              SHA-256: <span className="font-mono text-xs break-all">{result.hash}</span>
            </div>
          </div>
        )}

        {result ? (
          <button type="button" className="sdv-btn w-full" onClick={reset}>
            ⬆️ Upload Another
          </button>
        ) : (
          <button
            type="button"
            className="sdv-btn w-full"
            disabled={uploading || !file}
            onClick={() => void upload()}
          >
            {uploading ? "Uploading…" : "Upload Mod"}
          </button>
        )}
      </div>
    </TabFrame>
  );
}
