// One row of the projects list: the project's cover, name, length, when it was added and its
// highlights, its stage with the progress and time left, its chip, and its actions.
//
// The actions stand in fixed slots (slots.ts): Reanalyse (projects of the analysis service
// only), the way on (Locate video…, Pause, Continue, Try again, Analyse again), Stop, Copy… and
// Delete…; Stop is empty and Copy… disabled where they do not fit. The slots that change stand
// left of those that stay, and the row's actions are aligned to its right edge, so a slot that
// changes its label moves nothing else.
import { canRetryImport } from "../../url_import";
import { clock, when } from "../../format";
import type { Phase } from "../../progress";
import { type RowView, WAY_ON_LABEL, type WayOn } from "../../project_state";
import type { Task } from "../../records";
import { button, h } from "../../dom";
import { cover, progressLine } from "../../ui";
import { act, allDisabled, type Slot, type SlotAction, slotElement } from "../slots";

export type SlotName = "reanalyse" | "go" | "stop" | "copy" | "delete";
const wayAction = (way: WayOn) => (way === "continue" || way === "resume" ? "continue" : "analyse-again");

// The way on: the one action that takes the project further from where it stands.
function goAction(task: Task, view: RowView): SlotAction | null {
  if (view.locate) return act("Locate video…", "locate", "primary");
  if (view.way === "continue") return act(WAY_ON_LABEL.continue, "continue", "primary");
  if (view.pause) return act("Pause", "pause");
  if (canRetryImport(task)) return act("Try again", "retry-import", "primary");
  if (view.way) return act(WAY_ON_LABEL[view.way], wayAction(view.way), "primary");
  return null;
}

// The slots of a row, in the order they stand; every action disabled while one of them runs.
export function rowSlots(task: Task, view: RowView, busy: boolean): Slot[] {
  const slots: Slot[] = [];
  if (task.serverJobId) slots.push({ slot: "reanalyse", room: "Reanalyse", action: act("Reanalyse", "reanalyse", "", view.reanalyse) });
  slots.push(
    { slot: "go", room: "Pause", action: goAction(task, view) },
    { slot: "stop", room: "Stop", action: view.stop ? act("Stop", "stop") : null },
    { slot: "copy", room: "Copy…", action: act("Copy…", "copy", "", view.copy) },
    { slot: "delete", room: "Delete…", action: act("Delete…", "delete", "danger") },
  );
  return busy ? allDisabled(slots) : slots;
}

// The line under the name: the video's length, when it was added, its highlights.
export function rowMeta(durationSec: number | null | undefined, createdAt: string, clipCount: number | null): string {
  const length = durationSec ? `${clock(durationSec)} · ` : "";
  const clips = clipCount !== null ? ` · ${clipCount} highlight${clipCount === 1 ? "" : "s"}` : "";
  return `${length}Added ${when(createdAt)}${clips}`;
}

// What the row is drawn from.
export interface RowPicture {
  task: Task;
  view: RowView;
  phase: Phase;
  title: string;
  missing: boolean;
  source: string;
  cover: string | null;
  meta: string;
  stage: string;
  timeLeft: string | null;
  slots: Slot[];
}

export function rowElement(p: RowPicture, open: () => void, run: (name: string) => void): HTMLElement {
  const working = p.phase === "working" || p.phase === "waiting";
  const info = h(
    "div",
    { class: "row-info" },
    h("h2", { class: "row-title", title: p.title }, button(p.title, open, { class: "link", attrs: { "data-action": "open" } })),
    h("p", { class: "row-meta" }, p.meta),
    h("p", { class: `row-stage stage-${p.missing ? "failed" : p.phase}`, title: p.view.stage }, p.stage),
    working ? progressLine(p.task.progress, `Progress of ${p.title}`, p.timeLeft) : null,
  );
  return h(
    "div",
    {
      class: `row phase-${p.phase}${p.missing ? " source-missing" : ""}`,
      attrs: { "data-status": p.task.status, "data-source": p.source },
    },
    cover(p.missing ? null : p.cover, `Cover of ${p.title}`),
    info,
    h("span", { class: `chip chip-${p.missing ? "failed" : p.phase}` }, p.view.chip),
    h("div", { class: "row-actions" }, ...p.slots.map((s) => slotElement(s, run, { label: (a) => `${a.label.replace(/…$/, "")} ${p.title}` }))),
  );
}
