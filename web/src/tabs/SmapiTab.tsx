import { useEffect, useRef, useState } from "react";
import { httpFetch, invoke, listen } from "../host";
import type { DownloadProgress, SmapiInfo } from "../types";
import {
  compareVersions,
  failureMessage,
  installerUrl,
  latestVersionFrom,
  RELEASE_LOOKUP_URL,
  RELEASE_PAGE_URL,
} from "./smapiRelease";
import { TabFrame } from "./TabFrame";

export interface SmapiTabProps {
  /** The page's one SMAPI status, which the header badge shows too. */
  smapiInfo: SmapiInfo | null;
  /** Detects SMAPI, logs the outcome and updates `smapiInfo`. */
  onDetectSmapi: () => Promise<SmapiInfo>;
  onLog: (message: string) => void;
}

interface InstallResult {
  ok: boolean;
  message: string;
  /** Detections ended when the result was set; a later one that disagrees takes a success away. */
  atDetection: number;
}

const muted = { fontSize: "0.9rem" };

function StatusHead({ mark, text, className }: { mark: string; text: string; className: string }) {
  return (
    <div className="flex items-center gap-2">
      <span style={{ fontSize: "1.25rem", lineHeight: 1 }}>{mark}</span>
      <span className={`font-bold ${className}`}>{text}</span>
    </div>
  );
}

function PathLine({ path }: { path: string | null }) {
  if (!path) return null;
  return (
    <div className="text-sdv-muted font-mono break-all" style={{ fontSize: "0.7rem" }}>
      Path: {path}
    </div>
  );
}

function ReleaseLink() {
  return (
    <a
      href={RELEASE_PAGE_URL}
      target="_blank"
      rel="noopener noreferrer"
      className="text-sdv-muted block text-center underline"
      style={{ fontSize: "0.85rem" }}
    >
      or download manually from GitHub
    </a>
  );
}

export function SmapiTab({ smapiInfo, onDetectSmapi, onLog }: SmapiTabProps) {
  // The status shows "Checking…" until this visit's first detection has ended.
  const [detections, setDetections] = useState(0);
  const [detecting, setDetecting] = useState(false);
  const [latest, setLatest] = useState<string | null>(null);
  const [lookingUp, setLookingUp] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const [result, setResult] = useState<InstallResult | null>(null);
  // Work that outlives the tab still logs and updates the shared status; only this tab's own
  // display stops with it.
  const mounted = useRef(true);
  const detectionsRef = useRef(0);
  const info = detections > 0 ? smapiInfo : null;

  const detect = async () => {
    if (mounted.current) setDetecting(true);
    try {
      await onDetectSmapi();
    } finally {
      if (mounted.current) {
        detectionsRef.current++;
        setDetections(detectionsRef.current);
        setDetecting(false);
      }
    }
  };

  const lookUpLatest = async () => {
    setLookingUp(true);
    try {
      const res = await httpFetch(RELEASE_LOOKUP_URL, {
        method: "GET",
        headers: { Accept: "application/vnd.github+json" },
      });
      if (res.status >= 200 && res.status <= 299) {
        const version = latestVersionFrom(JSON.parse(await res.text()));
        if (version !== null) {
          if (mounted.current) setLatest(version);
          onLog(`Latest SMAPI version: ${version}.`);
        }
      } else {
        onLog(`Could not fetch latest SMAPI version (HTTP ${res.status}).`);
      }
    } catch (e) {
      onLog(`Could not fetch latest SMAPI version: ${failureMessage(e)}`);
    } finally {
      if (mounted.current) setLookingUp(false);
    }
  };

  const recheck = () => {
    void detect();
    void lookUpLatest();
  };

  useEffect(() => {
    mounted.current = true;
    recheck();
    return () => {
      mounted.current = false;
    };
  }, []); // once per visit of the tab

  const install = async (version: string) => {
    const previous = result;
    setInstalling(true);
    setProgress(0);
    setResult(null);
    onLog(`Downloading SMAPI v${version}…`);
    let unlisten: () => void;
    try {
      unlisten = await listen<DownloadProgress>("download-progress", (e) => {
        if (e.payload.hash === "smapi" && mounted.current) setProgress(e.payload.pct);
      });
    } catch (e) {
      onLog(`❌ SMAPI installation failed: ${failureMessage(e)}`);
      if (mounted.current) {
        setResult(previous);
        setInstalling(false);
        setProgress(null);
      }
      return;
    }
    try {
      await invoke<null>("download_and_install_smapi", { url: installerUrl(version) });
      onLog(`✅ SMAPI v${version} installed successfully.`);
      await detect();
      if (mounted.current) {
        setResult({ ok: true, message: `SMAPI ${version} installed successfully!`, atDetection: detectionsRef.current });
      }
    } catch (e) {
      const message = failureMessage(e);
      if (mounted.current) setResult({ ok: false, message, atDetection: detectionsRef.current });
      onLog(`❌ SMAPI installation failed: ${message}`);
    } finally {
      unlisten();
      if (mounted.current) {
        setInstalling(false);
        setProgress(null);
      }
    }
  };

  const outdated = !!info?.installed && info.version !== null && latest !== null && compareVersions(info.version, latest) < 0;
  const upToDate = !!info?.installed && info.version !== null && latest !== null && !outdated;
  const contradicted = result?.ok && detections > result.atDetection && (!info?.installed || outdated);

  useEffect(() => {
    if (contradicted) setResult(null);
  }, [contradicted]);

  let status;
  if (info === null) {
    status = (
      <div className="sdv-blink text-sdv-muted" style={{ fontSize: "1rem" }}>
        Checking for SMAPI installation…
      </div>
    );
  } else if (info.installed && outdated) {
    status = (
      <>
        <StatusHead mark="⚠️" text="SMAPI is outdated" className="text-yellow-400" />
        <div className="text-sdv-muted" style={muted}>
          Installed: <span className="font-mono text-yellow-400">{info.version}</span> · Latest:{" "}
          <span className="font-mono text-green-400">{latest}</span>
        </div>
        <PathLine path={info.path} />
        <button type="button" className="sdv-btn w-full" disabled={installing} onClick={() => void install(latest!)}>
          {installing ? "Updating…" : "⬇ Update SMAPI Automatically"}
        </button>
        <ReleaseLink />
      </>
    );
  } else if (info.installed) {
    status = (
      <>
        <StatusHead
          mark="✅"
          text={upToDate ? "SMAPI is installed and up-to-date" : "SMAPI is installed"}
          className="text-green-400"
        />
        {info.version !== null && (
          <div className="text-sdv-muted" style={muted}>
            Version: <span className="font-mono text-green-400">{info.version}</span>
            {upToDate ? " (latest)" : ""}
          </div>
        )}
        <PathLine path={info.path} />
      </>
    );
  } else {
    status = (
      <>
        <StatusHead mark="⚠️" text="SMAPI not detected" className="text-yellow-400" />
        <div className="text-sdv-muted" style={muted}>
          SMAPI was not found in the default Stardew Valley installation path. You need SMAPI to run mods.
        </div>
        <button
          type="button"
          className="sdv-btn w-full"
          disabled={installing || latest === null}
          onClick={() => latest !== null && void install(latest)}
        >
          {installing
            ? "Installing…"
            : latest !== null
              ? `⬇ Install SMAPI ${latest} Automatically`
              : "⬇ Install SMAPI Automatically"}
        </button>
        <ReleaseLink />
      </>
    );
  }

  return (
    <TabFrame title="⚙️ SMAPI Status">
      <div className="sdv-card flex w-full max-w-md flex-col gap-4">
        <div className="flex items-center justify-between gap-4">
          <span className="text-sdv-gold" style={{ fontSize: "1.1rem" }}>
            SMAPI Detection
          </span>
          <button type="button" className="sdv-btn" disabled={detecting || lookingUp || installing} onClick={recheck}>
            {detecting || lookingUp ? "Checking…" : "↻ Re-check"}
          </button>
        </div>
        {installing && (
          <div className="flex flex-col gap-2">
            <div className="text-sdv-muted" style={muted}>
              {progress === 100 ? "Installing…" : "Downloading…"}
            </div>
            <div className="sdv-progress-track" data-testid="smapi-progress">
              <div
                className={progress === 100 ? "sdv-progress-fill" : "sdv-progress-fill sdv-progress-indeterminate"}
                style={{ width: "100%" }}
              />
            </div>
          </div>
        )}
        {result && !installing && !contradicted && (
          <div className={result.ok ? "sdv-success" : "sdv-error"}>
            {result.ok ? "✅ " : "❌ "}
            {result.message}
          </div>
        )}
        {status}
      </div>
      <div className="sdv-card flex w-full max-w-md flex-col gap-2">
        <span className="text-sdv-gold" style={{ fontSize: "1.1rem" }}>
          About SMAPI
        </span>
        <p className="text-sdv-muted" style={muted}>
          SMAPI (Stardew Modding API) is the mod loader required to run mods in Stardew Valley. It must be installed in
          your Stardew Valley game directory.
        </p>
        <p className="text-sdv-muted" style={muted}>
          After installing SMAPI, use the SMAPI launcher instead of the base game executable to load your mods.
        </p>
      </div>
    </TabFrame>
  );
}
