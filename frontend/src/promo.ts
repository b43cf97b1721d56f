// Promo videos: a short promotional video the render app's promo script makes from one
// rendered highlight clip of a project whose new-project choice was a promo video. The program
// keeps each promo's state under the clip identifier "rodavezezu-promo-<highlight>", and renders
// a promo only when the page asks for it (render_roda_vezezu_promo), also after a Continue.
import { percent } from "./format";
import type { ClipRenderState, Highlight, Task } from "./records";

export const PROMO_PREFIX = "rodavezezu-promo-";

export function promoClipId(highlightId: string): string {
  return PROMO_PREFIX + highlightId.trim();
}

// The highlight a promo state belongs to; null for a clip render's state.
export function promoSource(clipId: string): string | null {
  return clipId.startsWith(PROMO_PREFIX) && clipId.length > PROMO_PREFIX.length ? clipId.slice(PROMO_PREFIX.length) : null;
}

// Whether the project was made for promo videos (its result choice).
export function isPromoProject(task: Pick<Task, "productionPreferences"> | undefined): boolean {
  return task?.productionPreferences?.resultMode === "promo_video";
}

export interface PromoRequest {
  localId: string;
  sourceClipId: string;
  highlights: { video: string; title: string; sourceStartSec: number; sourceEndSec: number }[];
  hook?: string;
}

// The request for the promo of a highlight: its rendered clip, its title and its place in the
// source. A reason instead when the promo cannot be asked for yet.
export function promoRequest(
  localId: string,
  highlight: Pick<Highlight, "id" | "title" | "start_sec" | "end_sec">,
  clip: ClipRenderState | undefined,
  hook?: string,
): PromoRequest | { problem: string } {
  if (!clip || clip.status !== "ready" || !clip.outputPath) return { problem: "Render the clip first: the promo video is made from it." };
  const request: PromoRequest = {
    localId,
    sourceClipId: highlight.id,
    highlights: [
      {
        video: clip.outputPath,
        title: highlight.title || "Highlight",
        sourceStartSec: highlight.start_sec,
        sourceEndSec: highlight.end_sec,
      },
    ],
  };
  const line = hook?.trim();
  if (line) request.hook = line;
  return request;
}

export interface PromoView {
  label: string;
  progress: number | null;
  // The program's words for a failure or an interruption.
  detail: string;
  // "Make promo video" or "Try again"; null while a promo is on its way or done.
  makeLabel: string | null;
  // An interrupted promo goes on with Continue; a paused one goes on with its project.
  canContinue: boolean;
  hasFile: boolean;
}

const clamp = (f: number) => (Number.isFinite(f) ? Math.min(1, Math.max(0, f)) : 0);

export function promoView(state: ClipRenderState | undefined): PromoView {
  const base = { progress: null as number | null, detail: "", makeLabel: null as string | null, canContinue: false, hasFile: false };
  switch (state?.status) {
    case undefined:
      return { ...base, label: "No promo video", makeLabel: "Make promo video" };
    case "queued":
      return { ...base, label: "Promo video waiting", progress: clamp(state.progress) };
    case "rendering":
      return { ...base, label: `Promo video ${percent(clamp(state.progress))}`, progress: clamp(state.progress) };
    case "paused":
      return { ...base, label: "Promo video paused", detail: "It goes on when the project continues." };
    case "interrupted":
      return { ...base, label: "Promo video interrupted", detail: state.error ?? "", canContinue: true };
    case "ready":
      return { ...base, label: "Promo video ready", hasFile: Boolean(state.outputPath) };
    default:
      return { ...base, label: "Promo video failed", detail: state?.error ?? "", makeLabel: "Try again" };
  }
}

// Whether a promo that became queued again (a Continue, or its project continued after a
// pause) is waiting for the page to ask for it: the program renders a queued promo only when
// asked.
export function needsRequestAgain(before: string | undefined, now: string): boolean {
  return now === "queued" && (before === "paused" || before === "interrupted" || before === "failed");
}

// The request of a promo rebuilt from its project's highlights and clip renders, for a promo
// that has to be asked for again.
export function requestFromParts(
  localId: string,
  sourceClipId: string,
  highlights: Pick<Highlight, "id" | "title" | "start_sec" | "end_sec">[],
  clips: ClipRenderState[],
): PromoRequest | { problem: string } {
  const highlight = highlights.find((x) => x.id === sourceClipId);
  if (!highlight) return { problem: "Its highlight is no longer in the project." };
  return promoRequest(localId, highlight, clips.find((c) => c.clipId === sourceClipId));
}
