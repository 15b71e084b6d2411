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
  onLog: (message: string) => void;
}

interface InstallResult {
  ok: boolean;
  message: string;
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

export function SmapiTab({ onLog }: SmapiTabProps) {
  const [info, setInfo] = useState<SmapiInfo | null>(null);
  const [detecting, setDetecting] = useState(false);
  const [latest, setLatest] = useState<string | null>(null);
  const [lookingUp, setLookingUp] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const [result, setResult] = useState<InstallResult | null>(null);
  // Work that outlives the tab ends unseen: nothing is shown or logged after unmount.
  const mounted = useRef(true);
  const log = (message: string) => {
    if (mounted.current) onLog(message);
  };

  const detect = async () => {
    setDetecting(true);
    try {
      const answer = await invoke<SmapiInfo>("detect_smapi");
      if (!mounted.current) return;
      setInfo(answer);
      log(answer.installed ? `SMAPI detected: v${answer.version ?? "unknown"}.` : "SMAPI not detected.");
    } catch {
      if (!mounted.current) return;
      setInfo({ installed: false, version: null, path: null });
      log("SMAPI detection failed.");
    } finally {
      if (mounted.current) setDetecting(false);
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
        if (version !== null && mounted.current) {
          setLatest(version);
          log(`Latest SMAPI version: ${version}.`);
        }
      } else {
        log(`Could not fetch latest SMAPI version (HTTP ${res.status}).`);
      }
    } catch (e) {
      log(`Could not fetch latest SMAPI version: ${failureMessage(e)}`);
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
    setInstalling(true);
    setProgress(0);
    setResult(null);
    log(`Downloading SMAPI v${version}…`);
    let unlisten: () => void;
    try {
      unlisten = await listen<DownloadProgress>("download-progress", (e) => {
        if (e.payload.hash === "smapi" && mounted.current) setProgress(e.payload.pct);
      });
    } catch {
      // Without progress events there is no installation; the tab keeps showing it as started.
      return;
    }
    try {
      await invoke<null>("download_and_install_smapi", { url: installerUrl(version) });
      if (mounted.current) {
        setResult({ ok: true, message: `SMAPI ${version} installed successfully!` });
        log(`✅ SMAPI v${version} installed successfully.`);
        await detect();
      }
    } catch (e) {
      const message = failureMessage(e);
      if (mounted.current) setResult({ ok: false, message });
      log(`❌ SMAPI installation failed: ${message}`);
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
        {result && !installing && (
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
