// The publishing page: the clip of a highlight made ready for publishing (rendered and checked
// to be current, with its file and size), the publishing settings (the YouTube client, the
// default channel, the schedule presets) and what the program holds of publishing: the
// connected channels and the clips scheduled for publishing. Connecting a channel and uploading
// are not part of this version, and the page says so.
import { call, errorText } from "../bridge";
import { button, clear, field, h } from "../dom";
import { bytes, fileName, percent, when } from "../format";
import {
  presetText,
  publishingStatus,
  readPreset,
  readPublishingState,
  settingsToSave,
} from "../publishing_records";
import type { PublishingView, SchedulePreset } from "../publishing_records";
import type { Highlight, Task } from "../records";
import { attempt, notify } from "../ui";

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
  let view: PublishingView | null = null;

  async function load(): Promise<void> {
    let raw: unknown;
    try {
      raw = await call("load_publishing_state", {});
    } catch (reason) {
      body.replaceChildren(h("p", { class: "error", role: "alert" }, `Publishing: ${errorText(reason)}`));
      return;
    }
    view = readPublishingState(raw);
    if (!view) {
      body.replaceChildren(h("p", { class: "error", role: "alert" }, "Publishing: the program's answer could not be read."));
      return;
    }
    body.replaceChildren(prepareCard(), settingsCard(view), scheduledCard(view));
  }

  // ---- a clip made ready for publishing -----------------------------------------------------

  function prepareCard(): HTMLElement {
    const project = h("select", { id: "publish-project" }) as HTMLSelectElement;
    const clip = h("select", { id: "publish-clip" }) as HTMLSelectElement;
    const result = h("div", { class: "prepared", id: "publish-prepared", attrs: { "aria-live": "polite" } });
    const prepare = button("Make it ready", () => void run(), { class: "primary", id: "publish-prepare" });
    const highlights = new Map<string, Highlight[]>();
    const done: Task[] = [];

    async function fillProjects(): Promise<void> {
      const tasks = (await attempt("Projects", () => call("get_tasks", {}))) ?? [];
      done.splice(0, done.length, ...tasks.filter((t) => !t.hidden && t.status === "completed"));
      clear(project);
      for (const t of done) project.append(h("option", { attrs: { value: t.localId } }, fileName(t.sourceVideoPath) || t.localId));
      if (!done.length) {
        project.append(h("option", { attrs: { value: "" } }, "No finished project yet"));
        project.disabled = clip.disabled = prepare.disabled = true;
        return;
      }
      await fillClips();
    }

    async function fillClips(): Promise<void> {
      const id = project.value;
      clear(clip);
      if (!highlights.has(id)) {
        const bundle = await attempt("Highlights", () => call("load_task_artifacts", { localId: id }));
        const list = Array.isArray(bundle?.manifest?.highlights) ? bundle!.manifest.highlights : [];
        highlights.set(id, list.filter((x) => x && typeof x.id === "string"));
      }
      const list = highlights.get(id) ?? [];
      for (const x of list) clip.append(h("option", { attrs: { value: x.id } }, x.title || x.id));
      clip.disabled = prepare.disabled = list.length === 0;
      if (!list.length) clip.append(h("option", { attrs: { value: "" } }, "This project has no highlights"));
    }

    async function run(): Promise<void> {
      const localId = project.value;
      const clipId = clip.value;
      const title = clip.selectedOptions[0]?.textContent ?? clipId;
      if (!localId || !clipId) return;
      prepare.disabled = true;
      result.setAttribute("aria-busy", "true");
      result.replaceChildren(h("p", { class: "hint" }, "Making the clip ready: it is rendered first if it is not current…"));
      try {
        const ready = await call("prepare_project_publishing_clip", { request: { localId, clipId } });
        result.replaceChildren(
          h("p", { class: "ok", id: "publish-ready-file", title: ready.sourceVideoPath }, `Ready to publish: ${title} · ${bytes(ready.sizeBytes)}`),
          h("p", { class: "hint path" }, ready.sourceVideoPath),
          button("Show file", () => void attempt("Show the clip", () => call("reveal_rendered_clip", { localId, clipId })), {
            id: "publish-reveal",
          }),
        );
      } catch (reason) {
        result.replaceChildren(h("p", { class: "error", role: "alert", id: "publish-error" }, errorText(reason)));
      } finally {
        prepare.disabled = false;
        result.removeAttribute("aria-busy");
      }
    }

    project.addEventListener("change", () => void fillClips());
    void fillProjects();
    return h(
      "section",
      { class: "card", attrs: { "aria-labelledby": "publish-prepare-title" } },
      h("h2", { id: "publish-prepare-title" }, "A clip to publish"),
      h("p", { class: "hint" }, "Kestrova renders the highlight's clip when it is not current and gives you its file to publish."),
      h("div", { class: "inline wrap" }, field("Project", project), field("Highlight", clip), prepare),
      result,
    );
  }

  // ---- settings -------------------------------------------------------------------------------

  function settingsCard(v: PublishingView): HTMLElement {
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

    let presets: SchedulePreset[] = [...v.presets];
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

    async function save(): Promise<void> {
      if (!view) return;
      const settings = settingsToSave(view.settings, {
        clientId: clientId.value,
        clientSecret: secret.value ? secret.value : undefined,
        defaultChannelId: channel.value,
        presets,
      });
      const saved = await attempt("Publishing settings", () => call("save_publishing_settings", { settings }));
      if (saved === undefined) return;
      secret.value = "";
      notify("Publishing settings: saved.");
      await load();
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
      presetList,
      h(
        "div",
        { class: "inline wrap" },
        field("Every … days", days),
        field("At (24-hour time)", time),
        button("Add", addPreset, { id: "preset-add" }),
      ),
      presetProblem,
      button("Save publishing settings", () => void save(), { class: "primary", id: "save-publishing" }),
    );
  }

  // ---- what the program holds ---------------------------------------------------------------

  function scheduledCard(v: PublishingView): HTMLElement {
    const channels = h("ul", { class: "plain", id: "publishing-channels" });
    if (!v.channels.length) channels.append(h("li", { class: "hint" }, "No channel is connected. Connecting a channel is not available in this version."));
    for (const c of v.channels)
      channels.append(
        h("li", {}, `${c.title}${c.channelId === v.currentChannel ? " (publishes)" : ""}${c.connectedAt ? ` · connected ${when(c.connectedAt)}` : ""}`),
      );
    const tasks = h("ul", { class: "plain", id: "publishing-tasks" });
    if (!v.tasks.length) tasks.append(h("li", { class: "hint" }, "No clip is scheduled for publishing."));
    for (const t of v.tasks) {
      const parts = [publishingStatus(t.status)];
      if (t.status === "uploading") parts.push(percent(t.uploadProgress));
      if (t.scheduledAt) parts.push(`at ${t.scheduledAt}`);
      const item = h("li", { attrs: { "data-publish": t.localPublishId } }, h("strong", { title: t.title }, t.title), ` · ${parts.join(" · ")}`);
      if (t.error) item.append(h("p", { class: "error" }, t.error));
      if (t.youtubeUrl) item.append(h("p", { class: "hint path" }, t.youtubeUrl));
      tasks.append(item);
    }
    return h(
      "section",
      { class: "card", attrs: { "aria-labelledby": "publish-held-title" } },
      h("h2", { id: "publish-held-title" }, "Channels and scheduled clips"),
      h("h3", {}, "Channels"),
      channels,
      h("h3", {}, "Scheduled clips"),
      tasks,
    );
  }

  void load();
  return { element, dispose() {} };
}
