// The publishing settings: the YouTube client (its secret never shown back), the default
// channel, and the schedule presets, a wrong time refused in the program's words before it is
// added; the whole record is sent back when saved.
import { call } from "../../bridge";
import { button, clear, field, h } from "../../dom";
import { presetText, readPreset, settingsToSave } from "../../publishing_records";
import type { PublishingView, SchedulePreset } from "../../publishing_records";
import { attempt, notify } from "../../ui";

export function settingsCard(v: PublishingView, reload: () => Promise<void>): HTMLElement {
  const clientId = h("input", { id: "youtube-client-id", attrs: { type: "text", autocomplete: "off" } }) as HTMLInputElement;
  clientId.value = v.clientId;
  const secret = h("input", { id: "youtube-client-secret", attrs: { type: "password", autocomplete: "off" } }) as HTMLInputElement;
  secret.placeholder = v.hasClientSecret ? "•••••••• (saved)" : "";
  const secretState = h("p", { class: "hint" }, v.hasClientSecret ? "A client secret is saved. Type a new one to replace it." : "No client secret is saved.");
  const channel = h("select", { id: "youtube-default-channel" }) as HTMLSelectElement;
  channel.append(h("option", { attrs: { value: "" } }, v.channels.length ? "The first connected channel" : "No channel is connected"));
  for (const c of v.channels) channel.append(h("option", { attrs: { value: c.channelId } }, c.title));
  channel.value = v.channels.some((c) => c.channelId === v.defaultChannelId) ? v.defaultChannelId : "";
  channel.disabled = v.channels.length === 0;

  const schedule = presetEditor(v.presets);

  async function save(): Promise<void> {
    const settings = settingsToSave(v.settings, {
      clientId: clientId.value,
      clientSecret: secret.value ? secret.value : undefined,
      defaultChannelId: channel.value,
      presets: schedule.presets(),
    });
    const saved = await attempt("Publishing settings", () => call("save_publishing_settings", { settings }));
    if (saved === undefined) return;
    secret.value = "";
    notify("Publishing settings: saved.");
    await reload();
  }

  return h(
    "section",
    { class: "card", attrs: { "aria-labelledby": "publish-settings-title" } },
    h("h2", { id: "publish-settings-title" }, "Publishing settings"),
    field("YouTube client ID", clientId, "The OAuth client of your Google Cloud project."),
    field("YouTube client secret", secret),
    secretState,
    field("Default channel", channel),
    h("h3", {}, "When to publish"),
    ...schedule.elements,
    button("Save publishing settings", () => void save(), { class: "primary", id: "save-publishing" }),
  );
}

// The schedule presets: the list with Remove on each, and the fields that add one.
export function presetEditor(initial: SchedulePreset[]): { elements: HTMLElement[]; presets(): SchedulePreset[] } {
  let presets: SchedulePreset[] = [...initial];
  const presetList = h("ul", { class: "presets", id: "schedule-presets" });
  const days = h("input", { id: "preset-days", attrs: { type: "text", inputmode: "numeric", size: "4" } }) as HTMLInputElement;
  days.value = "1";
  const time = h("input", { id: "preset-time", attrs: { type: "text", size: "6", placeholder: "18:30" } }) as HTMLInputElement;
  const presetProblem = h("p", { class: "error", id: "preset-problem", role: "alert", hidden: true });
  const showPresets = () => {
    clear(presetList);
    if (!presets.length) presetList.append(h("li", { class: "hint" }, "No schedule yet."));
    for (const p of presets)
      presetList.append(
        h(
          "li",
          { attrs: { "data-preset": p.id } },
          h("span", {}, presetText(p)),
          button("Remove", () => {
            presets = presets.filter((x) => x.id !== p.id);
            showPresets();
          }, { class: "quiet small", attrs: { "aria-label": `Remove ${presetText(p)}` } }),
        ),
      );
  };
  showPresets();
  const addPreset = () => {
    const read = readPreset(`preset-${Date.now().toString(36)}`, days.value, time.value);
    presetProblem.hidden = !("problem" in read);
    if ("problem" in read) {
      presetProblem.textContent = read.problem;
      return;
    }
    presets = [...presets, read];
    time.value = "";
    showPresets();
  };

  const adding = h(
    "div",
    { class: "inline wrap" },
    field("Every … days", days),
    field("At (24-hour time)", time),
    button("Add", addPreset, { id: "preset-add" }),
  );
  return { elements: [presetList, adding, presetProblem], presets: () => presets };
}
