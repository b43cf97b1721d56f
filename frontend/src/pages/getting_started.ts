// The getting-started steps on the empty projects page, until they are put away: how a first
// video gives highlights with nothing set up, where the full analysis is set up, and a check of
// what this computer can run. Put away, they are kept so by the program's settings record.
import { call } from "../bridge";
import { button, h } from "../dom";
import { putAway, showGettingStarted } from "../onboarding";
import type { Json } from "../bridge";
import { attempt } from "../ui";

export function gettingStarted(): HTMLElement {
  const panel = h(
    "section",
    { class: "getting-started card", id: "getting-started", hidden: true, attrs: { "aria-labelledby": "getting-started-title" } },
    h("h2", { id: "getting-started-title" }, "Getting started"),
    h(
      "ol",
      {},
      h("li", {}, "Add a recording with “Add video…”, or drop it on this window."),
      h("li", {}, "Kestrova finds its best moments from the video's own sound and picture and renders them: nothing needs to be set up for that."),
      h("li", {}, "For titles and reasons written by a language model, choose your servers and models, or an OpenAI-compatible address, in Settings."),
      h("li", {}, "Settings → Local AI → “Check this computer” says what your computer can run."),
    ),
  );
  let record: unknown = null;
  let stored = false;
  const done = button("Got it", () => void dismiss(), { id: "getting-started-done" });
  const settings = h("a", { attrs: { href: "#/settings" } }, "Open Settings");
  panel.append(h("div", { class: "inline" }, done, settings));

  async function dismiss(): Promise<void> {
    panel.hidden = true;
    // The record lives in the settings; a first start has none until the settings are saved once.
    if (!stored) await attempt("Getting started", () => call("save_config", { serverUrl: "", candidateStrategy: "auto" }));
    await attempt("Getting started", () => call("save_onboarding_state", { onboardingState: putAway(record) as Json }));
  }

  void call("load_config", {})
    .then((config) => {
      stored = config !== null;
      record = config?.onboarding ?? null;
      panel.hidden = !showGettingStarted(record);
    })
    .catch(() => (panel.hidden = false));
  return panel;
}
