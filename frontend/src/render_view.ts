// What a highlight's row says about its rendered clip: a label, a share done while it renders,
// the program's own failure text, and which of the clip's actions make sense now.
import { percent } from "./format";
import type { ClipRenderState } from "./records";

export type RenderPhase = "none" | "waiting" | "working" | "paused" | "ready" | "failed" | "stale";

export interface RenderView {
  phase: RenderPhase;
  label: string;
  // 0..1 while the clip is queued or rendering, null otherwise
  progress: number | null;
  // the program's words for a failure or an interruption
  detail: string;
  canRender: boolean;
  renderLabel: string;
  canContinue: boolean;
  // play, export and reveal need the finished file
  hasFile: boolean;
}

const phases: Record<string, RenderPhase> = {
  queued: "waiting",
  scheduled: "waiting",
  rendering: "working",
  paused: "paused",
  interrupted: "paused",
  ready: "ready",
  failed: "failed",
  stale: "stale",
};

const clamp = (f: number) => (Number.isFinite(f) ? Math.min(1, Math.max(0, f)) : 0);

export function renderView(state: ClipRenderState | undefined): RenderView {
  const phase: RenderPhase = state ? (phases[state.status] ?? "failed") : "none";
  const base = {
    phase,
    progress: null as number | null,
    detail: "",
    canRender: false,
    renderLabel: "Render",
    canContinue: false,
    hasFile: false,
  };
  switch (phase) {
    case "none":
      return { ...base, label: "Not rendered", canRender: true };
    case "waiting":
      return { ...base, label: "Waiting to render", progress: clamp(state!.progress) };
    case "working":
      return { ...base, label: `Rendering ${percent(clamp(state!.progress))}`, progress: clamp(state!.progress) };
    case "paused":
      return {
        ...base,
        label: state!.status === "interrupted" ? "Render interrupted" : "Render paused",
        detail: state!.error ?? "",
        canContinue: true,
      };
    case "ready":
      return { ...base, label: "Rendered", canRender: true, renderLabel: "Render again", hasFile: true };
    case "stale":
      // The clip was edited after its render: the old file is still there until it is replaced.
      return { ...base, label: "Edited since its render", canRender: true, renderLabel: "Render again", hasFile: false };
    default:
      return {
        ...base,
        label: state && phases[state.status] ? "Render failed" : `Render ${state?.status ?? ""}`.trim(),
        detail: state?.error ?? "",
        canRender: true,
        renderLabel: "Try again",
      };
  }
}

// The latest state per clip: a state with an older time than the one held does not replace it
// (events and a command's answer can cross).
export function mergeRenderState(
  held: Map<string, ClipRenderState>,
  incoming: ClipRenderState,
): ClipRenderState | null {
  const before = held.get(incoming.clipId);
  if (before && incoming.updatedAt && before.updatedAt && incoming.updatedAt < before.updatedAt) return null;
  held.set(incoming.clipId, incoming);
  return incoming;
}

// The name an exported clip gets: the highlight's title made safe for a file name, else its id.
export function exportFileName(title: string, clipId: string): string {
  const cleaned = title
    .replace(/[\u0000-\u001f\u007f/\\:*?"<>|]+/g, " ")
    .replace(/\s+/g, " ")
    .replace(/^[.\s]+/, "")
    .slice(0, 80)
    .trim();
  return `${cleaned || clipId}.mp4`;
}
