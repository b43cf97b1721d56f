// Adding a project from a link: what the page checks before asking the program, the request it
// sends, and what it does when an import it asked to analyse has arrived.
import type { UrlImportEvent } from "./events";
import type { Task } from "./records";

// The program's own words for a link it will refuse, so the form can say so at once.
export function linkProblem(text: string): string | null {
  const link = text.trim();
  if (link === "") return "Enter a video URL to import.";
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return "Enter a valid HTTPS video URL.";
  }
  if (url.protocol !== "https:") return "Only HTTPS video URLs are supported.";
  return null;
}

export interface UrlImportRequest {
  url: string;
  serverUrl: string;
  autoAnalyze: boolean;
}

export function importRequest(link: string, autoAnalyze: boolean, serverUrl = ""): UrlImportRequest {
  return { url: link.trim(), serverUrl, autoAnalyze };
}

// The analysis to start for an event: only a finished import that asked for it and carries its
// attempt; every other event starts nothing.
export function analysisHandOff(
  event: UrlImportEvent,
): { localId: string; sourceVideoPath: string; urlImportAttemptId: string } | null {
  if (event.status !== "downloaded" || !event.autoAnalyze) return null;
  if (!event.analysisAttemptId || !event.outputPath) return null;
  return { localId: event.localId, sourceVideoPath: event.outputPath, urlImportAttemptId: event.analysisAttemptId };
}

// What a failed import says to a person. The program's words stand where they say what
// happened; where they speak of its own workings, the code says it in plainer words (on this
// computer the video sites' downloader is the yt-dlp program, found on it or chosen in Settings).
const IMPORT_WORDS: Record<string, string> = {
  yt_dlp_missing:
    "Videos of video sites are imported with yt-dlp, which is not on this computer. Install it (Debian's yt-dlp package) or choose one in Settings, then try again.",
  media_runtime_unavailable: "Kestrova could not prepare the import. Try again.",
  ffmpeg_missing: "The import needs ffmpeg, which is not on this computer. Install it, then try again.",
  ffmpeg_runtime_failed: "The import needs ffmpeg, which could not be started. Check that it is installed, then try again.",
};

export function importFailureText(code: string | null | undefined, message: string): string {
  return (code && IMPORT_WORDS[code]) || message || "The video import failed.";
}

// The line a row shows for a failed import: the program's message with its code kept aside.
export function importFailure(event: UrlImportEvent): string | null {
  return event.status === "failed" ? importFailureText(event.errorCode, event.message) : null;
}

// Whether a project's import can be tried again from where it stopped (its part file and
// segments are kept): a link's project that failed or was interrupted.
export function canRetryImport(task: Pick<Task, "status" | "urlImport">): boolean {
  return Boolean(task.urlImport) && (task.status === "failed" || task.status === "interrupted");
}

// What the program answers for a link's preview: the address the player loads, the kind of
// source and, when it could be learnt cheaply, the video's size.
export interface UrlPreview {
  sourceType: "direct_mp4" | "m3u8" | "youtube" | "twitch";
  playbackUrl: string;
  sourceResolution: { width: number; height: number } | null;
}

const SOURCE_NAMES: Record<UrlPreview["sourceType"], string> = {
  direct_mp4: "MP4 file",
  m3u8: "HLS stream",
  youtube: "YouTube video",
  twitch: "Twitch video",
};

export function previewRequest(link: string, serverUrl = ""): { url: string; serverUrl: string } {
  return { url: link.trim(), serverUrl };
}

function positiveWhole(value: unknown): value is number {
  return typeof value === "number" && Number.isInteger(value) && value > 0;
}

// The answer as the page uses it; null when it is not of the preview's shape (the player is
// given only an http or https address).
export function readPreview(value: unknown): UrlPreview | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.sourceType !== "string" || !(v.sourceType in SOURCE_NAMES)) return null;
  if (typeof v.playbackUrl !== "string" || !/^https?:\/\//i.test(v.playbackUrl)) return null;
  let resolution: UrlPreview["sourceResolution"] = null;
  if (v.sourceResolution !== null && v.sourceResolution !== undefined) {
    const r = v.sourceResolution as Record<string, unknown>;
    if (typeof r !== "object" || !positiveWhole(r.width) || !positiveWhole(r.height)) return null;
    resolution = { width: r.width, height: r.height };
  }
  return { sourceType: v.sourceType as UrlPreview["sourceType"], playbackUrl: v.playbackUrl, sourceResolution: resolution };
}

// "YouTube video · 1920 × 1080"; the size only when the program knows it.
export function previewSummary(preview: UrlPreview): string {
  const name = SOURCE_NAMES[preview.sourceType];
  const r = preview.sourceResolution;
  return r ? `${name} · ${r.width} × ${r.height}` : name;
}

