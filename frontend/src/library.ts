// The figures of the project library (get_project_library_stats): how many highlights the
// projects hold, how much video they cover and how much disk their recordings take, summed
// over the projects the list shows.
import { bytes } from "./format";

export interface LibraryStats {
  localId: string;
  clipCount: number | null;
  sourceDurationSec: number | null;
  sourceSizeBytes: number | null;
}

const nonNegative = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);

// One record per project; entries that are not one are left out.
export function readLibraryStats(raw: unknown): LibraryStats[] {
  if (!Array.isArray(raw)) return [];
  const out: LibraryStats[] = [];
  for (const item of raw) {
    if (typeof item !== "object" || item === null || typeof (item as { localId?: unknown }).localId !== "string") continue;
    const r = item as Record<string, unknown>;
    out.push({
      localId: r.localId as string,
      clipCount: nonNegative(r.clipCount),
      sourceDurationSec: nonNegative(r.sourceDurationSec),
      sourceSizeBytes: nonNegative(r.sourceSizeBytes),
    });
  }
  return out;
}

// "3 h 5 min", "42 min", "less than a minute".
export function videoLength(seconds: number): string {
  const minutes = Math.floor(seconds / 60);
  if (minutes < 1) return "less than a minute";
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  if (h === 0) return `${m} min`;
  return m ? `${h} h ${m} min` : `${h} h`;
}

// "14 highlights · 2 h 31 min of video · 12 GB of recordings" over the projects in `shown`;
// a figure no project gives is left out. Null when there is nothing to say. Projects of one
// recording (a copy, the same file added twice), as `sourceOf` names their videos, count its
// length and size once; each counts its own highlights.
export function librarySummary(
  stats: LibraryStats[],
  shown: Set<string>,
  sourceOf: (localId: string) => string | undefined = () => undefined,
): string | null {
  let clips = 0,
    withClips = 0,
    seconds = 0,
    size = 0,
    withSize = 0;
  const counted = new Set<string>();
  for (const s of stats) {
    if (!shown.has(s.localId)) continue;
    if (s.clipCount !== null) (clips += s.clipCount), (withClips += 1);
    const source = sourceOf(s.localId);
    if (source !== undefined && counted.has(source)) continue;
    if (source !== undefined) counted.add(source);
    if (s.sourceDurationSec !== null) seconds += s.sourceDurationSec;
    if (s.sourceSizeBytes !== null) (size += s.sourceSizeBytes), (withSize += 1);
  }
  const parts: string[] = [];
  if (withClips) parts.push(`${clips} highlight${clips === 1 ? "" : "s"}`);
  if (seconds > 0) parts.push(`${videoLength(seconds)} of video`);
  if (withSize) parts.push(`${bytes(size)} of recordings`);
  return parts.length ? parts.join(" · ") : null;
}
