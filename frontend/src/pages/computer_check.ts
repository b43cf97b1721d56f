// Two checks in the settings' Local AI card: what this computer can run (the hardware profile,
// measured and recorded with complete_hardware_check, shown from the record at the next
// start), and whether the chosen local servers start (verify_local_ai_runtime, which answers
// once the servers are up or have failed). Each answer opens below its button in a box of its
// own height (scrolling when it is longer), so that it pushes nothing: the next button is where
// it was when the person moves to it.
import { call, errorText } from "../bridge";
import { button, h } from "../dom";
import { checkIsCurrent, completedCheck, profileLines, readHardwareProfile, recordedCheck, verificationView } from "../hardware";
import { attempt } from "../ui";

export function computerCheck(): HTMLElement {
  const lines = h("div", { class: "check-lines computer-check-lines", id: "computer-check-result", attrs: { "aria-live": "polite" } });
  const run = button("Check this computer", () => void measure(), { id: "check-computer" });
  const show = (texts: string[], cls = "") => lines.replaceChildren(...texts.map((t) => h("p", { class: cls }, t)));

  async function measure(): Promise<void> {
    run.disabled = true;
    lines.setAttribute("aria-busy", "true");
    show(["Measuring this computer…"], "hint");
    try {
      const [raw, identity] = await Promise.all([
        call("get_local_llm_hardware_profile", {}),
        call("get_hardware_identity", {}).catch(() => null),
      ]);
      const profile = readHardwareProfile(raw);
      if (!profile) return show(["The measurement could not be read."], "error");
      show(profileLines(profile));
      if (!profile.localAiSupported) lines.lastElementChild?.classList.add("error");
      await attempt("Record the check", () => call("complete_hardware_check", completedCheck(raw, identity)));
    } catch (reason) {
      show([`This computer: ${errorText(reason)}`], "error");
    } finally {
      run.disabled = false;
      lines.removeAttribute("aria-busy");
    }
  }

  void call("get_desktop_behavior", {})
    .then((behavior) => {
      const check = recordedCheck(behavior);
      if (checkIsCurrent(check) && check.profile) {
        show(profileLines(check.profile));
        if (!check.profile.localAiSupported) lines.lastElementChild?.classList.add("error");
      } else show(["Not checked yet."], "hint");
    })
    .catch(() => show(["Not checked yet."], "hint"));

  return h(
    "div",
    { class: "subsection", attrs: { role: "group", "aria-labelledby": "computer-check-title" } },
    h("h3", { id: "computer-check-title" }, "This computer"),
    run,
    lines,
  );
}

// The local servers' check: both servers started with the chosen files, as an analysis would.
export function serversCheck(settings: () => { model: string; backend: string }): HTMLElement {
  const result = h(
    "div",
    { class: "check-lines servers-check-lines", id: "servers-check-result", attrs: { "aria-live": "polite" } },
    h("p", { class: "hint" }, "Not checked yet."),
  );
  const run = button("Check", () => void verify(), {
    id: "check-servers",
    attrs: { "aria-label": "Check that the local servers start" },
  });

  async function verify(): Promise<void> {
    run.disabled = true;
    result.setAttribute("aria-busy", "true");
    result.replaceChildren(h("p", { class: "hint" }, "Starting the local servers… this can take a minute."));
    try {
      const view = verificationView(await call("verify_local_ai_runtime", settings()));
      result.replaceChildren(
        h("p", { class: view.ready ? "ok" : "error", id: "servers-check-headline" }, view.headline),
        ...view.lines.map((line) => h("p", {}, line)),
        view.detail ? h("p", { class: "hint detail" }, view.detail) : "",
      );
    } catch (reason) {
      result.replaceChildren(h("p", { class: "error", id: "servers-check-headline" }, `Check: ${errorText(reason)}`));
    } finally {
      run.disabled = false;
      result.removeAttribute("aria-busy");
    }
  }

  return h(
    "div",
    { class: "subsection", attrs: { role: "group", "aria-labelledby": "servers-check-title" } },
    h("h3", { id: "servers-check-title" }, "Do the local servers start?"),
    h("p", { class: "hint" }, "Starts the speech and language-model servers with the files above, as an analysis would, and stops them again."),
    run,
    result,
  );
}
