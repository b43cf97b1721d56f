// The publishing page: the clip of a highlight made ready for publishing (rendered and checked
// to be current, with its file and size), the publishing settings (the YouTube client, the
// default channel, the schedule presets) and what the program holds of publishing: the
// connected channels and the clips scheduled for publishing. Connecting a channel and uploading
// are not part of this version, and the page says so. Its cards are in pages/publishing/.
import { call, errorText } from "../bridge";
import { h } from "../dom";
import { readPublishingState } from "../publishing_records";
import { prepareCard } from "./publishing/prepare";
import { scheduledCard } from "./publishing/scheduled";
import { settingsCard } from "./publishing/settings_card";

export interface PublishingPage {
  element: HTMLElement;
  dispose(): void;
}

export function publishingPage(): PublishingPage {
  const body = h("div", { class: "settings-body" });
  const element = h(
    "section",
    { class: "page publishing", attrs: { "aria-labelledby": "publishing-title" } },
    h("div", { class: "page-head" }, h("h1", { id: "publishing-title" }, "Publishing")),
    body,
  );

  async function load(): Promise<void> {
    let raw: unknown;
    try {
      raw = await call("load_publishing_state", {});
    } catch (reason) {
      body.replaceChildren(h("p", { class: "error", role: "alert" }, `Publishing: ${errorText(reason)}`));
      return;
    }
    const view = readPublishingState(raw);
    if (!view) {
      body.replaceChildren(h("p", { class: "error", role: "alert" }, "Publishing: the program's answer could not be read."));
      return;
    }
    body.replaceChildren(prepareCard(), settingsCard(view, load), scheduledCard(view));
  }

  void load();
  return { element, dispose() {} };
}
