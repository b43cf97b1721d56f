// One render of the renders page: what it is of (the highlight's current title, its saved
// edit's once edited) with the way to its project, its progress and time left while it runs,
// the program's words when it stopped or failed, and its actions in fixed slots: Play, Show file
// and Export… once the file is there (disabled before), then Continue or Render again where it
// stopped or failed (empty otherwise). A promo video has no Export…: its file is shown.
import { h, button } from "../../dom";
import { actionOf, groupOf, type QueueEntry, type QueueGroup } from "../../render_queue";
import { progressBar } from "../../ui";
import { act, type Slot, slotElement } from "../slots";

export type RenderAction = "play" | "reveal" | "export" | "continue" | "retry" | "open";

// Whether the entry's file is there to play, show and export: a finished render (an edited
// clip's older file stays until it is rendered again).
export function hasFile(entry: QueueEntry): boolean {
  return entry.state.status === "ready" && Boolean(entry.state.outputPath);
}

export function renderSlots(entry: QueueEntry): Slot[] {
  const file = hasFile(entry);
  const action = actionOf(entry);
  const slots: Slot[] = [
    { slot: "play", room: "Play", action: act("Play", "play", "primary", file) },
    { slot: "reveal", room: "Show file", action: act("Show file", "reveal", "", file) },
  ];
  if (entry.kind === "clip") slots.push({ slot: "export", room: "Export…", action: act("Export…", "export", "", file) });
  const again = entry.kind === "promo" ? "Make it again" : "Render again";
  slots.push({
    slot: "way",
    room: again,
    action: action === "continue" ? act("Continue", "continue", "primary") : action === "retry" ? act(again, "retry") : null,
  });
  return slots;
}

const CHIP_OF: Record<QueueGroup, string> = { done: "ready", stopped: "paused", rendering: "working", waiting: "waiting", failed: "failed" };

export interface RenderPicture {
  entry: QueueEntry;
  what: string;
  project: string;
  label: string;
  detail: string;
  left: string | null;
}

export function renderRow(p: RenderPicture, run: (action: RenderAction) => void): HTMLElement {
  const { entry: e, what } = p;
  const group = groupOf(e.state.status);
  const info = h(
    "div",
    { class: "row-info" },
    h("h2", { class: "row-title", title: what }, what),
    h(
      "p",
      { class: "row-meta" },
      button(p.project, () => run("open"), {
        class: "link small-link",
        attrs: { "data-action": "open", "aria-label": `Open the project ${p.project}`, title: p.project },
      }),
    ),
    group === "rendering" || group === "waiting"
      ? h("div", { class: "row-progress" }, progressBar(e.state.progress, `Progress of ${what}`), h("span", { class: "row-left" }, p.left ?? ""))
      : p.detail
        ? h("p", { class: "row-stage stage-failed", title: p.detail }, p.detail)
        : null,
  );
  const labels: Record<string, string> = {
    play: `Play ${what}`,
    reveal: `Show the file of ${what}`,
    export: `Export ${what}`,
    continue: `Continue ${what}`,
    retry: `Render ${what} again`,
  };
  const actions = renderSlots(e).map((s) => slotElement(s, (name) => run(name as RenderAction), { label: (a) => labels[a.name] ?? a.label }));
  return h(
    "div",
    { class: `row render-row group-${group}`, attrs: { "data-status": e.state.status, "data-kind": e.kind } },
    info,
    h("span", { class: `chip chip-render-${CHIP_OF[group]}` }, p.label),
    h("div", { class: "row-actions" }, ...actions),
  );
}
