import { useEffect, useRef, useState } from "react";
import { failureText } from "../repository";
import { DEFAULT_BACKEND_URL } from "../types";
import { TabFrame } from "./TabFrame";

export interface SettingsTabProps {
  backendUrl: string;
  onBackendUrlChange: (url: string) => Promise<void>;
}

export const SAVED_MARK_MS = 2000;

export function SettingsTab({ backendUrl, onBackendUrlChange }: SettingsTabProps) {
  // Taken once at mount; later changes of the store's address do not overwrite what is typed.
  const [url, setUrl] = useState(backendUrl);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const save = async () => {
    setSaving(true);
    setFailure(null);
    try {
      await onBackendUrlChange(url.trim());
      if (!mounted.current) return;
      setSaved(true);
      // Each save has its own timer; an earlier one may end the mark of a later save.
      setTimeout(() => mounted.current && setSaved(false), SAVED_MARK_MS);
    } catch (e) {
      // The store has logged it; the address is in the page's copy but not in the file.
      if (mounted.current) setFailure(failureText(e));
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  return (
    <TabFrame title="🔧 Settings">
      <div className="sdv-card flex w-full max-w-md flex-col gap-4">
        <span className="text-sdv-gold" style={{ fontSize: "1.1rem" }}>
          Backend Connection
        </span>
        <div>
          <label className="sdv-label" htmlFor="backend-url">
            Backend URL
          </label>
          <input
            id="backend-url"
            type="url"
            className="sdv-input"
            value={url}
            placeholder={DEFAULT_BACKEND_URL}
            onChange={(e) => setUrl(e.target.value)}
          />
        </div>
        <p className="text-sdv-muted" style={{ fontSize: "0.9rem" }}>
          The URL of your self-hosted Thistlebank server. This is where mods are uploaded and downloaded.
        </p>
        {saved && <div className="sdv-success">✅ Saved!</div>}
        {failure !== null && <div className="sdv-error">❌ {failure}</div>}
        <button
          type="button"
          className="sdv-btn w-full"
          disabled={saving || url.trim() === ""}
          onClick={() => void save()}
        >
          {saving ? "Saving…" : "Save Settings"}
        </button>
      </div>
    </TabFrame>
  );
}
