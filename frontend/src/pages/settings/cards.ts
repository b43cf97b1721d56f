// The smaller cards of the settings: the clip folder, what Kestrova does while it works (close
// to the tray, keep the computer awake), usage analytics with its consent text and the
// diagnostic logs, the getting-started steps again, and the language.
import { call, errorText, type Json } from "../../bridge";
import { button, field, h } from "../../dom";
import { putAway, showAgain } from "../../onboarding";
import type { Config } from "../../records";
import { attempt } from "../../ui";
import { diagnosticsSection } from "../diagnostics_card";
import type { SettingsStore } from "./store";

function checkbox(label: string, checked: boolean, onChange: (on: boolean) => void, id: string): HTMLElement {
  const box = h("input", { id, attrs: { type: "checkbox" } });
  box.checked = checked;
  box.addEventListener("change", () => onChange(box.checked));
  return h("div", { class: "check" }, box, h("label", { attrs: { for: id } }, label));
}

const card = (id: string, title: string, ...children: (HTMLElement | string)[]) =>
  h("section", { class: "card", attrs: { "aria-labelledby": id } }, h("h2", { id }, title), ...children);

export function clipsCard(c: Partial<Config>, store: SettingsStore): HTMLElement {
  const folder = h("input", { id: "clip-folder", attrs: { type: "text" } });
  folder.value = c.clipStorageLocation ?? "";
  folder.readOnly = true;
  const choose = button("Choose…", () => void pick(), { id: "choose-clip-folder", attrs: { "aria-label": "Choose the clip folder" } });
  async function pick() {
    const picked = await store.pickChoice("Clip folder", { title: "Where clips are saved", directory: true });
    if (picked && (await store.save({ clipStorageLocation: picked.path, clipStorageLocationToken: picked.token }, "Clip folder")))
      folder.value = picked.path;
  }
  return card("clips-title", "Clips", h("div", { class: "inline" }, field("Clip folder", folder), choose));
}

export function desktopCard(c: Partial<Config>, store: SettingsStore): HTMLElement {
  const tray = h("div");
  void call("get_desktop_behavior", {})
    .then((b) =>
      tray.append(
        checkbox(
          "Keep running in the tray when the window is closed",
          b.closeToTray === true,
          (v) => void attempt("Close to tray", () => call("set_close_to_tray", { enabled: v })),
          "close-to-tray",
        ),
      ),
    )
    .catch((reason) => tray.append(h("p", { class: "error" }, `Close to tray: ${errorText(reason)}`)));
  const sleep = checkbox(
    "Keep the computer awake while projects are analysed or rendered",
    c.preventSystemSleep !== false,
    (v) => void store.save({ preventSystemSleep: v }, "Sleep prevention"),
    "prevent-sleep",
  );
  return card("desk-title", "While Kestrova works", tray, sleep);
}

export const ANALYTICS_CONSENT =
  "If you agree, Kestrova sends anonymous usage events (which features are used, how long analysis takes, " +
  "whether it failed) to its makers to improve the program. When it is unsure which game a recording shows, " +
  "it also sends up to 72 still frames of that recording for review, so that game recognition can be " +
  "improved. No video, sound, file name or key is sent. You can change this at any time.";

export function analyticsCard(c: Partial<Config>, store: SettingsStore): HTMLElement {
  const diagnostics = diagnosticsSection(() => store.current);
  const agree = checkbox(
    "Send anonymous usage analytics",
    c.usageAnalytics !== false,
    (v) => void store.save({ usageAnalytics: v }, "Usage analytics").then(() => diagnostics.dispatchEvent(new Event("settings-changed"))),
    "usage-analytics",
  );
  return card("an-title", "Usage analytics", h("p", { class: "hint", id: "analytics-consent" }, ANALYTICS_CONSENT), agree, diagnostics);
}

export function gettingStartedCard(store: SettingsStore): HTMLElement {
  const done = h("p", { class: "hint", id: "getting-started-state", attrs: { "aria-live": "polite" } });
  const again = button("Show the getting-started steps again", () => void showSteps(), { id: "getting-started-again" });
  async function showSteps(): Promise<void> {
    const onboardingState = showAgain(store.current?.onboarding ?? putAway(null)) as Json;
    const shown = await attempt("Getting started", () => call("save_onboarding_state", { onboardingState }));
    if (shown === undefined) return;
    if (store.current) store.current = { ...store.current, onboarding: showAgain(store.current.onboarding) };
    done.textContent = "The steps show on the projects page while it has no project.";
  }
  return card("gs-title", "Getting started", again, done);
}

export function languageCard(): HTMLElement {
  const text = h("p", { id: "language-value" }, "…");
  void call("get_system_language", {})
    .then((l) => (text.textContent = `The pages are shown in English. Your system's language: ${l ?? "not known"}.`))
    .catch((reason) => (text.textContent = `Language: ${errorText(reason)}`));
  return card("lang-title", "Language", text);
}
