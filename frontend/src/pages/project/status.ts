// The head of a project's page: its status line (chip, stage, progress with the time left, and
// its actions in fixed slots: the way on, and Stop), the notice of a video that is no longer
// where the record says (with Locate video…), which analysis its highlights came from (with
// Analyse in full or the way to Settings), and why its clips carry no captions.
//
// Each is built afresh and brought up to date in place (morph), so that a button under the
// pointer stays the same button while the analysis's progress moves, and the actions keep
// their places when its state changes.
import { analysisNote } from "../../analysis_choice";
import { button, h } from "../../dom";
import { timeLeft } from "../../format";
import { morph } from "../../morph";
import { phaseOf, statusLabel } from "../../progress";
import { NO_HIGHLIGHTS, type RowView, stageText, WAY_ON_LABEL } from "../../project_state";
import { progressLine } from "../../ui";
import { act, allDisabled, type Slot, slotElement } from "../slots";
import type { ProjectModel } from "./model";

// The status line's slots: the way on (Pause while it runs, Continue after a pause, a failure
// or a stop), and Stop while it runs.
export function statusSlots(view: RowView, busy: boolean): Slot[] {
  const way = view.way === "continue" || view.way === "resume" ? act(WAY_ON_LABEL[view.way], "continue", "primary") : null;
  const slots: Slot[] = [
    { slot: "go", room: "Pause", action: way ?? (view.pause ? act("Pause", "pause") : null) },
    { slot: "stop", room: "Stop", action: view.stop ? act("Stop", "stop") : null },
  ];
  return busy ? allDisabled(slots) : slots;
}

export interface StatusActions {
  run(name: "pause" | "stop" | "continue" | "analyse-full" | "locate"): void;
}

export function projectStatus(model: ProjectModel, actions: StatusActions) {
  const status = h("div", { class: "project-status", id: "project-status", attrs: { "aria-live": "polite" } });
  const analysisBox = h("p", { class: "notice", id: "analysis-kind", hidden: true });
  const sourceBox = h("div", { class: "notice notice-problem", id: "source-missing", role: "alert", hidden: true });
  const captions = captionsBox();

  function refresh(): void {
    const task = model.task;
    if (!task) return;
    const phase = phaseOf(task.status);
    const view = model.view(task);
    morph(status, statusLine(model, view, phase, actions));
    const why = task.captionsUnavailable;
    captions.refresh(typeof why === "string" && why.trim() ? why.trim() : null);
    const kind = model.setup ? analysisNote(task, model.setup) : null;
    const noteBox = analysisBox.cloneNode(false) as HTMLElement;
    noteBox.hidden = !kind;
    if (kind) {
      noteBox.append(kind.text, " ");
      if (kind.full === "ready" && phase !== "working" && phase !== "waiting")
        noteBox.append(button("Analyse in full", () => actions.run("analyse-full"), { id: "analyse-full", class: "primary" }));
      if (kind.full === "setup") noteBox.append(h("a", { attrs: { href: "#/settings" }, id: "analysis-settings" }, "Open Settings"));
    }
    morph(analysisBox, noteBox);
    const missingBox = sourceBox.cloneNode(false) as HTMLElement;
    missingBox.hidden = !model.sourceMissing;
    if (model.sourceMissing)
      missingBox.append(
        h("span", {}, `The video is no longer at ${task.sourceVideoPath}. Locate it to play and render the clips again.`),
        " ",
        button("Locate video…", () => actions.run("locate"), { id: "locate-source", class: "primary" }),
      );
    morph(sourceBox, missingBox);
  }

  return { elements: [status, sourceBox, analysisBox, captions.element], refresh };
}

function statusLine(model: ProjectModel, view: RowView, phase: ReturnType<typeof phaseOf>, actions: StatusActions): HTMLElement {
  const task = model.task!;
  const line = h("div", { class: "project-status", id: "project-status", attrs: { "aria-live": "polite" } });
  // A missing video is told as a fault, as in the projects list.
  const missing = view.missing;
  line.append(h("span", { class: `chip chip-${missing ? "failed" : phase}`, attrs: { "data-status": task.status } }, view.chip), " ");
  const told = stageText(task.error && phase === "failed" ? task.error : task.message) || statusLabel(task.status);
  const stage = phase === "done" && model.clipCount === 0 && !missing ? NO_HIGHLIGHTS : told;
  line.append(h("span", { class: "stage", id: "project-stage", title: stage }, model.busy ?? stage));
  if (phase === "working" || phase === "waiting") {
    const left = phase === "working" ? timeLeft(model.shownLeft.next(model.analysis.secondsLeft(), task.progress)) : null;
    line.append(progressLine(task.progress, "Analysis progress", left));
  }
  const run = (name: string) => actions.run(name as "pause" | "stop" | "continue");
  const slots = statusSlots(view, model.busy !== null).map((s) => slotElement(s, run, { id: (name) => `project-${name}` }));
  line.append(h("span", { class: "status-actions" }, ...slots));
  return line;
}

// Why the project's clips carry no captions: one sentence of what it means and what can be done,
// the program's own reasons behind "Details" (they name its workings; the log has them too).
export function captionsWords(reason: string): string {
  return reason
    ? "This project's clips carry no captions: speech recognition could not run when it was analysed. Choose a speech server and model in Settings to get captions for new projects."
    : "";
}

function captionsBox(): { element: HTMLElement; refresh(reason: string | null): void } {
  const text = h("span", {});
  const detail = h("p", { class: "hint detail", id: "captions-reason" });
  const details = h("details", { class: "why-details" }, h("summary", {}, "Details"), detail);
  const element = h("div", { class: "hint", id: "captions-unavailable", hidden: true }, text, " ", h("a", { attrs: { href: "#/settings" } }, "Open Settings"), details);
  return {
    element,
    refresh(reason) {
      element.hidden = !reason;
      text.textContent = captionsWords(reason ?? "");
      detail.textContent = reason ?? "";
    },
  };
}
