// SMAPI's releases on GitHub: where to look them up, how to read their version, where the
// installer archive of a version lies.

export const RELEASE_LOOKUP_URL = "https://api.github.com/repos/Oberwyn/SMAPI/releases/latest";
export const RELEASE_PAGE_URL = "https://github.com/Oberwyn/SMAPI/releases/latest";

export function installerUrl(version: string): string {
  return `https://github.com/Oberwyn/SMAPI/releases/download/${version}/SMAPI-${version}-installer.zip`;
}

function versionNumbers(v: string): number[] {
  const rest = v.startsWith("v") ? v.slice(1) : v;
  // parseInt reads an optional sign after leading blanks and stops at the first non-digit.
  return rest.split(".").map((piece) => {
    const n = parseInt(piece, 10);
    return Number.isNaN(n) ? 0 : n;
  });
}

/** Below 0 when a is older than b, 0 when equal, above 0 when newer. */
export function compareVersions(a: string, b: string): number {
  const x = versionNumbers(a);
  const y = versionNumbers(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

/**
 * The latest version named by a release answer, or null when it names none. Throws when the
 * answer is not the object GitHub sends.
 */
export function latestVersionFrom(release: unknown): string | null {
  if (typeof release !== "object" || release === null || Array.isArray(release)) {
    throw new Error("The release answer is not a JSON object");
  }
  const tag = (release as { tag_name?: unknown }).tag_name;
  if (tag === undefined || tag === null) return null;
  if (typeof tag !== "string") throw new Error("The release's tag_name is not text");
  const version = tag.startsWith("v") ? tag.slice(1) : tag;
  return version === "" ? null : version;
}

export function failureMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
