// The notices above the projects list: which analysis new videos get while no language model
// can run (said before anything is added, with the way to Settings), and the offer to resume
// the projects that were interrupted when Kestrova last closed.
import { auth, call } from "../../bridge";
import { button, h } from "../../dom";
import { signalsNotice, type AnalysisSetup } from "../../analysis_choice";
import type { PageMessages } from "../../ui";

export function analysisNotice(): { element: HTMLElement; refresh(setup: AnalysisSetup): void } {
  const element = h("div", { class: "notice", id: "analysis-notice", role: "note", hidden: true });
  function refresh(setup: AnalysisSetup): void {
    const text = signalsNotice(setup);
    element.textContent = text ?? "";
    if (text) element.append(" ", h("a", { attrs: { href: "#/settings" }, id: "notice-settings" }, "Open Settings"));
    element.hidden = !text;
  }
  return { element, refresh };
}

// "2 projects were interrupted when Kestrova last closed."
export function interruptedText(count: number): string {
  return `${count} project${count === 1 ? " was" : "s were"} interrupted when Kestrova last closed.`;
}

// The offer, placed before `before`; Resume hands the projects back to the program, which goes
// on with each from its finished stages.
export function offerResume(count: number, before: HTMLElement, say: PageMessages, reload: () => Promise<void>): void {
  const box: HTMLElement = h(
    "div",
    { class: "notice", role: "status", id: "resume-offer" },
    h("span", { class: "message-text" }, interruptedText(count)),
    button("Resume", () => void resume(), { class: "primary" }),
    button("Not now", () => box.remove(), { class: "quiet" }),
  );
  async function resume(): Promise<void> {
    box.remove();
    if (await say.attempt("Resume", () => call("resume_interrupted_tasks", { authContext: auth }))) await reload();
  }
  before.parentElement?.insertBefore(box, before);
}
