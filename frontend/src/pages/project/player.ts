// The player of a project's page: the project's video through the playback server, a highlight
// played from its start to its end with its captions over the picture, and a rendered clip or
// promo video played from its own address.
import { errorText } from "../../bridge";
import { h } from "../../dom";
import type { Highlight } from "../../records";
import type { PageMessages } from "../../ui";

export interface Caption {
  start: number;
  end: number;
  text: string;
}

// Caption lines of a highlight, from whichever of its fields carries timed text; times are
// of the source video. Entries that do not fit are skipped.
export function captionsOf(x: Highlight): Caption[] {
  const out: Caption[] = [];
  const take = (list: unknown) => {
    if (!Array.isArray(list)) return;
    for (const item of list) {
      if (typeof item !== "object" || item === null) continue;
      const o = item as Record<string, unknown>;
      const start = typeof o.start_sec === "number" ? o.start_sec : typeof o.start === "number" ? o.start : NaN;
      const end = typeof o.end_sec === "number" ? o.end_sec : typeof o.end === "number" ? o.end : NaN;
      const text = typeof o.text === "string" ? o.text : "";
      if (Number.isFinite(start) && Number.isFinite(end) && text.trim()) out.push({ start, end, text: text.trim() });
    }
  };
  take(x.captions);
  if (typeof x.transcript === "object" && x.transcript !== null && !Array.isArray(x.transcript))
    take((x.transcript as Record<string, unknown>).segments);
  else take(x.transcript);
  return out;
}

// The caption shown at `t` seconds, none between lines.
export function captionAt(captions: Caption[], t: number): string | null {
  return captions.find((c) => t >= c.start && t < c.end)?.text ?? null;
}

// What plays: a span of the source (a highlight) or a file of its own.
interface SourceSpan {
  endSec: number;
  captions: Caption[];
}

export class ProjectPlayer {
  readonly video = h("video", { id: "player", attrs: { controls: "", preload: "metadata", "aria-label": "Source video" } });
  private readonly caption = h("div", { class: "caption", attrs: { "aria-live": "off" } });
  readonly nowPlaying = h("p", { class: "now-playing", id: "now-playing" });
  readonly element = h("div", { class: "player" }, h("div", { class: "video-box" }, this.video, this.caption), this.nowPlaying);
  private sourceUrl = "";
  private span: SourceSpan | null = null;
  private playingFile = false;

  constructor(private readonly say: PageMessages) {
    this.video.addEventListener("timeupdate", () => this.follow());
    this.video.addEventListener("error", () => {
      if (!this.video.getAttribute("src")) return;
      this.nowPlaying.textContent = "The video cannot be played. Check that the source file is still there.";
    });
  }

  // The project's video, unless a file of its own is playing now.
  useSource(url: string): void {
    this.sourceUrl = url;
    this.nowPlaying.textContent = "";
    if (!this.playingFile) this.video.src = url;
  }

  cannotPlay(text: string | null): void {
    this.nowPlaying.textContent = text ? `The video cannot be played: ${text}` : "";
  }

  // A span of the source, from `startSec`.
  playSpan(title: string, startSec: number, endSec: number, captions: Caption[]): void {
    this.span = { endSec, captions };
    this.nowPlaying.textContent = `Playing: ${title}`;
    if (this.playingFile) {
      this.playingFile = false;
      this.video.src = this.sourceUrl;
      this.video.addEventListener("loadedmetadata", () => this.startAt(startSec), { once: true });
      return;
    }
    this.startAt(startSec);
  }

  // A file of its own (a rendered clip, a promo video), from its playback address.
  playFile(url: string, what: string): void {
    this.span = null;
    this.playingFile = true;
    this.caption.hidden = true;
    this.nowPlaying.textContent = `Playing ${what}`;
    this.video.src = url;
    void this.video.play().catch((reason) => this.say.notify(`Playback: ${errorText(reason)}`, "error"));
  }

  dispose(): void {
    this.video.pause();
    this.video.removeAttribute("src");
  }

  // Playback starts once the seek has landed: asking the media engine to play while it is still
  // flushing for the seek can stall it (WebKitGTK's GStreamer pipeline then hangs the page). A
  // video that has no metadata yet does not seek; it starts at that time when it plays.
  private startAt(seconds: number): void {
    const start = () => void this.video.play().catch((reason) => this.say.notify(`Playback: ${errorText(reason)}`, "error"));
    if (this.video.readyState === HTMLMediaElement.HAVE_NOTHING) {
      this.video.currentTime = seconds;
      return start();
    }
    this.video.addEventListener("seeked", start, { once: true });
    this.video.currentTime = seconds;
  }

  private follow(): void {
    if (!this.span || this.playingFile) return;
    const t = this.video.currentTime;
    if (t >= this.span.endSec) {
      this.video.pause();
      return;
    }
    const line = captionAt(this.span.captions, t);
    this.caption.textContent = line ?? "";
    this.caption.hidden = !line;
  }
}
