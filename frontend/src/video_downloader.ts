// What the settings say about the video-site downloader: the yt-dlp the program will use and
// where it comes from, or why none can be used. Read from the program's answer of
// get_video_downloader (and of choose_video_downloader, forget_video_downloader).

export interface DownloaderLine {
  text: string;
  ok: boolean; // a downloader can be used
  chosen: boolean; // one is chosen in the settings (so it can be forgotten)
}

const ORIGINS: Record<string, string> = {
  settings: "chosen here",
  path: "found on this computer",
  runtime: "Kestrova's own",
};

function text(value: unknown): string | undefined {
  return typeof value === "string" && value.length > 0 ? value : undefined;
}

function record(value: unknown): Record<string, unknown> | undefined {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : undefined;
}

export function downloaderLine(answer: unknown): DownloaderLine {
  const status = record(answer);
  const chosen = record(status?.chosen) !== undefined;
  const inUse = record(status?.inUse);
  const path = text(inUse?.path);
  if (inUse && path) {
    const version = text(inUse.version);
    const origin = ORIGINS[text(inUse.origin) ?? ""] ?? "in use";
    return { text: `yt-dlp${version ? ` ${version}` : ""} (${origin}): ${path}`, ok: true, chosen };
  }
  return { text: text(status?.message) ?? "No video downloader is known.", ok: false, chosen };
}
