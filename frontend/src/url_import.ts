// Adding a project from a link: what the page checks before asking the program, the request it
// sends, and what it does when an import it asked to analyse has arrived.
import type { UrlImportEvent } from "./events";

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

// The line a row shows for a failed import: the program's message with its code kept aside.
export function importFailure(event: UrlImportEvent): string | null {
  return event.status === "failed" ? event.message || "The video import failed." : null;
}
