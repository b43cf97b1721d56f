// The settings: how highlights are recognised (with the provider's fields; its key is kept by
// the program in the keyring and never shown here), the local servers and models with the
// checks of the servers and of this computer, what new projects start from, the clip folder,
// the window and sleep behaviour, usage analytics with the diagnostic logs, the getting-started
// steps and the language.
import { call, errorText } from "../bridge";
import type { Json } from "../bridge";
import { button, clear, field, h } from "../dom";
import { on } from "../events";
import { DownloadMeter } from "../downloads";
import type { DownloadReading } from "../downloads";
import { LatestOnly } from "../latest_only";
import { OWN_FILE_SLOTS, ROW_STATUS, chooseRequest, inSentence, ownFileLine, pickedChoice, pickedPath, readOwnFiles, rowOffer } from "../local_ai_choices";
import type { DialogChoice, OwnFileSlot, OwnFileSlotInfo, OwnFiles, RowStatus } from "../local_ai_choices";
import { putAway, showAgain } from "../onboarding";
import type { Config } from "../records";
import { attempt, notify, progressBar } from "../ui";
import { downloaderLine } from "../video_downloader";
import { computerCheck, serversCheck } from "./computer_check";
import { diagnosticsSection } from "./diagnostics_card";
import { newProjectsCard, previewVideoFilters } from "./new_projects_card";

export interface SettingsPage {
  element: HTMLElement;
  dispose(): void;
}

const MODES: [string, string][] = [
  ["local", "Local models on this computer"],
  ["custom", "My own provider (an OpenAI-compatible address)"],
  ["orvanecloud", "Orvane Cloud"],
];

function select(options: [string, string][], value: string): HTMLSelectElement {
  const s = h("select");
  for (const [v, label] of options) {
    const o = h("option", { attrs: { value: v } }, label);
    s.append(o);
  }
  s.value = value;
  return s;
}

function input(type: string, value: string): HTMLInputElement {
  const i = h("input", { attrs: { type } });
  i.value = value;
  return i;
}

function checkbox(label: string, checked: boolean, onChange: (on: boolean) => void, id: string): HTMLElement {
  const box = h("input", { id, attrs: { type: "checkbox" } });
  box.checked = checked;
  box.addEventListener("change", () => onChange(box.checked));
  return h("div", { class: "check" }, box, h("label", { attrs: { for: id } }, label));
}

export function settingsPage(): SettingsPage {
  const form = h("div", { class: "settings-body" });
  const element = h(
    "section",
    { class: "page settings", attrs: { "aria-labelledby": "settings-title" } },
    h("div", { class: "page-head" }, h("h1", { id: "settings-title" }, "Settings")),
    form,
  );
  // Only whether a key is saved; the key itself is dropped as soon as the settings arrive.
  let hasKey = false;
  let base: { serverUrl: string; candidateStrategy: string; whisperModel: string; localAiBackend: string } = {
    serverUrl: "",
    candidateStrategy: "auto",
    whisperModel: "small",
    localAiBackend: "auto",
  };
  // The settings as last loaded or saved, without the key.
  let current: Partial<Config> | null = null;
  const keep = (config: Config | null) => {
    if (!config) return (current = null);
    const { providerApiKey, ...rest } = config;
    hasKey = Boolean(providerApiKey);
    current = rest;
    return current;
  };
  const downloads = new Map<string, HTMLElement>();
  const meters = new Map<string, DownloadMeter>();
  const lastReading = new Map<string, DownloadReading>();

  // A clip folder is stored only with the token of the folder dialog that chose it.
  async function save(changes: Partial<Config> & { clipStorageLocationToken?: string }, what: string): Promise<boolean> {
    const saved = await attempt(what, () => call("save_config", { ...base, ...changes }));
    if (!saved) return false;
    keep(saved);
    notify(`${what}: saved.`);
    return true;
  }

  // Every file dialog of the settings: the path the person picked, or none.
  async function pickPath(
    what: string,
    options: { title: string; directory: boolean; filters?: { name: string; extensions: string[] }[] },
  ): Promise<string | null> {
    return pickedPath(await attempt(what, () => call("plugin:dialog|open", { options })));
  }

  // The same, asked for the token that names the person's choice: the program registers a
  // server, model file or runtime folder only with it.
  async function pickChoice(
    what: string,
    options: { title: string; directory: boolean },
  ): Promise<DialogChoice | null> {
    return pickedChoice(await attempt(what, () => call("plugin:dialog|open", { options: { ...options, choiceToken: true } })));
  }

  async function load(): Promise<void> {
    clear(form);
    const config = await attempt("Settings", () => call("load_config", {}));
    const c: Partial<Config> = keep(config ?? null) ?? {};
    base = {
      serverUrl: c.serverUrl ?? "",
      candidateStrategy: c.candidateStrategy ?? "auto",
      whisperModel: c.whisperModel ?? "small",
      localAiBackend: c.localAiBackend ?? "auto",
    };
    form.append(
      recognition(c),
      localAi(),
      videoDownloader(),
      newProjectsCard(c, save, () => pickPath("Video", { title: "A video to preview the layout on", directory: false, filters: previewVideoFilters() })),
      clips(c),
      desktop(c),
      analytics(c),
      gettingStartedAgain(),
      language(),
    );
  }

  // ---- recognition -----------------------------------------------------------------------

  function recognition(c: Partial<Config>): HTMLElement {
    const mode = select(MODES, c.recognitionMode ?? "local");
    mode.id = "recognition-mode";
    const url = input("url", c.providerBaseUrl ?? "");
    url.id = "provider-url";
    url.placeholder = "https://api.example.com/v1";
    const model = input("text", c.providerModel ?? "");
    model.id = "provider-model";
    const tokens = input("number", String(c.providerContextTokens ?? 32768));
    tokens.id = "provider-context";
    tokens.min = "32768";
    tokens.max = "65536";
    const key = input("password", "");
    key.id = "provider-key";
    key.autocomplete = "off";
    const keyState = h("p", { class: "hint", id: "provider-key-state" });
    // Only a saved key can be removed.
    const removeKey = button("Remove saved key", () => void saveRecognition(""), { id: "remove-key" });
    const showKeyState = () => {
      keyState.textContent = hasKey
        ? "A key is saved in your keyring. Type a new one to replace it."
        : "Required: Kestrova sends it with every request. If your provider needs none, type any text.";
      key.placeholder = hasKey ? "•••••••• (saved)" : "";
      removeKey.hidden = !hasKey;
    };
    showKeyState();
    const provider = h(
      "fieldset",
      { class: "provider", attrs: { "aria-label": "Your provider" } },
      h("legend", {}, "Your provider"),
      field("Address", url, "The base address of an OpenAI-compatible service, up to /v1."),
      field("Model", model),
      field("Context size (tokens)", tokens),
      field("Key", key),
      keyState,
    );
    provider.append(removeKey);
    const sync = () => {
      provider.hidden = mode.value !== "custom";
    };
    mode.addEventListener("change", sync);
    sync();
    async function saveRecognition(newKey?: string): Promise<void> {
      const changes: Partial<Config> = {
        recognitionMode: mode.value,
        providerBaseUrl: url.value,
        providerModel: model.value,
        providerContextTokens: Number(tokens.value) || 32768,
      };
      const typed = newKey ?? key.value;
      // The program refuses to run the provider without a key; say so now, in its words. A key
      // removed on purpose is removed: new videos then get the analysis that needs no model.
      const removing = newKey === "";
      if (!removing && mode.value === "custom" && !typed.trim() && !hasKey) {
        notify("Recognition: Custom LLM API key is missing", "error");
        key.focus();
        return;
      }
      if (newKey !== undefined || typed) changes.providerApiKey = typed;
      if (await save(changes, "Recognition")) {
        key.value = "";
        showKeyState();
      }
    }
    return h(
      "section",
      { class: "card", attrs: { "aria-labelledby": "rec-title" } },
      h("h2", { id: "rec-title" }, "Highlight recognition"),
      field("Recognise highlights with", mode),
      provider,
      button("Save recognition settings", () => void saveRecognition(), { class: "primary", id: "save-recognition" }),
    );
  }

  // ---- the local servers and models ----------------------------------------------------------

  // One row per file: its name (the one the program's messages use), the state of its runtime
  // package or download, a download where one can be had with its progress and time left, the
  // user's own file (chosen in a file dialog, checked by the program, or forgotten), and the
  // program's refusal of a choice beside the file it names.
  function localAi(): HTMLElement {
    const list = h("div", { class: "status-list", id: "own-files" });
    const folderError = h("p", { class: "error", id: "own-runtime-folder-error", role: "alert", hidden: true });
    const latest = new LatestOnly();
    const refusals = new Map<OwnFileSlot, string>();
    const refresh = async () => {
      const ticket = latest.begin();
      list.setAttribute("aria-busy", "true");
      // The rows stay as they are until every new one is made, so the page below does not jump
      // while the program answers; an older refresh that answers late is dropped.
      const [files, statuses] = await Promise.all([
        call("get_local_ai_user_files", {}).then(readOwnFiles, (reason) => errorText(reason)),
        rowStatuses(),
      ]);
      if (!latest.isLatest(ticket)) return;
      if (typeof files === "string") {
        list.replaceChildren(h("p", { class: "error", id: "own-files-error" }, `Your own files: ${files}`));
      } else {
        list.replaceChildren(...OWN_FILE_SLOTS.map((info) => fileRow(info, files, statuses)));
        for (const box of list.querySelectorAll<HTMLElement>("[data-download]")) {
          const key = box.dataset.download as "whisper" | "gemma";
          downloads.set(key, box);
          const last = lastReading.get(key);
          if (last) showReading(key, last);
        }
      }
      list.removeAttribute("aria-busy");
    };
    refreshRuntimes = refresh;

    // A choice shows the program's refusal beside the file it names; the earlier choice, which
    // the program keeps, stays shown.
    async function afterChoice(slot: OwnFileSlot | null, work: () => Promise<unknown>, what: string, done = "chosen") {
      folderError.hidden = true;
      if (slot) refusals.delete(slot);
      try {
        await work();
        notify(`${what}: ${done}.`);
      } catch (reason) {
        const text = errorText(reason);
        notify(`${what}: ${text}`, "error");
        if (slot) refusals.set(slot, text);
        else {
          folderError.textContent = text;
          folderError.hidden = false;
        }
      }
      await refresh();
    }
    async function choose(info: OwnFileSlotInfo) {
      const choice = await pickChoice(info.label, { title: info.dialogTitle, directory: false });
      if (!choice) return;
      const request = chooseRequest(info.slot, choice);
      await afterChoice(
        info.slot,
        () =>
          request.command === "choose_local_ai_server"
            ? call("choose_local_ai_server", request.args)
            : call("choose_local_ai_model_file", request.args),
        info.label,
      );
    }
    async function chooseFolder() {
      const choice = await pickChoice("Runtime folder", { title: "Choose a folder with your local AI servers", directory: true });
      if (choice) await afterChoice(null, () => call("choose_local_ai_runtime_folder", choice), "Runtime folder");
    }
    async function forget(info: OwnFileSlotInfo) {
      await afterChoice(info.slot, () => call("forget_local_ai_choice", { file: info.slot }), info.label, "forgotten");
    }

    function fileRow(info: OwnFileSlotInfo, files: OwnFiles, statuses: Map<RowStatus, unknown>): HTMLElement {
      const file = files[info.slot];
      const source = ROW_STATUS[info.slot];
      const offer = source ? rowOffer(info.slot, statuses.get(source), file) : null;
      const row = h(
        "div",
        { class: "status-line own-file", attrs: { "data-slot": info.slot } },
        h("span", { class: "status-name", title: info.hint }, info.label),
      );
      if (offer) row.append(h("span", { class: `status-value state${offer.installed ? " ok" : ""}`, attrs: { "data-role": "state" } }, offer.text));
      const download = DOWNLOADS[info.slot];
      if (offer?.hint) row.append(h("span", { class: "hint", attrs: { title: offer.hint.detail } }, offer.hint.text));
      else if (download?.progress) row.append(h("div", { class: "download-progress", attrs: { "data-download": download.progress } }));
      // A download that runs shows its bar below (the program takes one at a time).
      const running = download?.progress !== undefined && (lastReading.get(download.progress)?.progress ?? 1) < 1;
      if (offer?.download && download) {
        // Kept in its place while its download runs, so that nothing moves under the pointer.
        const b = button(running ? "Downloading…" : "Download", () => void startDownload(info, download), {
          attrs: { "aria-label": `Download the ${inSentence(info.label)}`, "data-action": "download" },
        });
        b.disabled = running;
        row.append(b);
      }
      row.append(
        button("Choose…", () => void choose(info), {
          id: `own-${info.slot}-choose`,
          attrs: { "aria-label": `Choose your ${info.label.toLowerCase()}` },
        }),
      );
      if (file)
        row.append(
          button("Forget", () => void forget(info), {
            class: "quiet",
            id: `own-${info.slot}-forget`,
            attrs: { "aria-label": `Forget your ${info.label.toLowerCase()}` },
          }),
        );
      row.append(
        h(
          "p",
          { class: "own-line" },
          h("span", { class: "hint" }, "Your own file: "),
          h("span", { class: `status-value chosen${file ? " ok" : ""}`, id: `own-${info.slot}-value` }, ownFileLine(file)),
        ),
      );
      const refusal = refusals.get(info.slot);
      if (refusal) row.append(h("p", { class: "error", id: `own-${info.slot}-error`, role: "alert" }, refusal));
      return row;
    }

    void refresh();
    return h(
      "section",
      { class: "card", attrs: { "aria-labelledby": "rt-title" } },
      h("h2", { id: "rt-title" }, "Local AI"),
      h(
        "p",
        { class: "hint" },
        "The servers and models that run on this computer for local recognition: downloaded by Kestrova where a " +
          "download can be had, or files you have, chosen here. Each file you choose is checked when you choose it " +
          "and again before it is used.",
      ),
      list,
      h("div", { class: "inline" }, button("Choose a runtime folder…", () => void chooseFolder(), { id: "own-runtime-folder" })),
      folderError,
      serversCheck(() => ({ model: base.whisperModel, backend: base.localAiBackend })),
      computerCheck(),
    );
  }
  let refreshRuntimes: () => Promise<void> = async () => {};

  // The downloads of the rows that have one, and the event that reports each one's progress.
  const DOWNLOADS: Partial<Record<OwnFileSlot, { run: () => Promise<unknown>; progress?: "whisper" | "gemma" }>> = {
    whisperServer: { run: () => call("download_local_ai_runtime", { component: "asr" }) },
    llamaServer: { run: () => call("download_local_ai_runtime", { component: "llm" }) },
    whisperModel: {
      run: () => call("download_whisper_model", { model: base.whisperModel, trigger: "local_processing_setup" }),
      progress: "whisper",
    },
    languageModel: { run: () => call("download_gemma_model", { trigger: "local_processing_setup" }), progress: "gemma" },
  };

  async function startDownload(info: OwnFileSlotInfo, download: { run: () => Promise<unknown>; progress?: "whisper" | "gemma" }) {
    if (download.progress) lastReading.set(download.progress, { receivedBytes: 0, totalBytes: 0, progress: 0 });
    await refreshRuntimes();
    await attempt(`Download of the ${inSentence(info.label)}`, download.run);
    if (download.progress) lastReading.delete(download.progress);
    await refreshRuntimes();
  }

  // The states of the runtime packages and downloaded models, one answer each (the projector's
  // is the language model's); a status that cannot be had reads as not installed.
  async function rowStatuses(): Promise<Map<RowStatus, unknown>> {
    const ask = (work: () => Promise<unknown>) => work().catch(() => null);
    const [asr, llm, whisper, gemma, running] = await Promise.all([
      ask(() => call("get_local_ai_runtime_status", { component: "asr" })),
      ask(() => call("get_local_ai_runtime_status", { component: "llm" })),
      ask(() => call("get_whisper_model_status", { model: base.whisperModel })),
      ask(() => call("get_gemma_model_status", {})),
      ask(() => call("get_model_download_tasks", {})),
    ]);
    // A download that runs while the page opens shows where it is.
    for (const key of ["whisper", "gemma"] as const) {
      const task = (running as Record<string, { running?: boolean; receivedBytes?: number; totalBytes?: number; progress?: number }> | null)?.[key];
      if (task?.running && !lastReading.has(key))
        lastReading.set(key, { receivedBytes: task.receivedBytes ?? 0, totalBytes: task.totalBytes ?? 0, progress: task.progress ?? 0 });
      if (task && !task.running) lastReading.delete(key);
    }
    return new Map<RowStatus, unknown>([
      ["asrServer", asr],
      ["llmServer", llm],
      ["whisperModel", whisper],
      ["languageModel", gemma],
      ["projector", gemma],
    ]);
  }

  // ---- the video-site downloader ------------------------------------------------------------

  // The yt-dlp that imports from video sites. "Choose…" has the program open its own file
  // dialog and check the file it is given: the page never names the program to run.
  function videoDownloader(): HTMLElement {
    const value = h("span", { class: "status-value", id: "video-downloader-value" }, "Checking…");
    const forget = button("Forget", () => void change(() => call("forget_video_downloader", {}), "forgotten"), {
      class: "quiet",
      id: "video-downloader-forget",
      hidden: true,
    });
    const refusal = h("p", { class: "error", id: "video-downloader-error", role: "alert", hidden: true });
    const show = (answer: unknown) => {
      const line = downloaderLine(answer);
      value.textContent = line.text;
      value.classList.toggle("ok", line.ok);
      forget.hidden = !line.chosen;
    };
    async function change(work: () => Promise<unknown>, done: string) {
      refusal.hidden = true;
      try {
        const answer = await work();
        if (answer === null) return; // the dialog was cancelled
        show(answer);
        notify(`Video downloader: ${done}.`);
      } catch (reason) {
        refusal.textContent = errorText(reason);
        refusal.hidden = false;
      }
    }
    void attempt("Video downloader", () => call("get_video_downloader", {})).then((answer) => show(answer));
    return h(
      "section",
      { class: "card", attrs: { "aria-labelledby": "video-downloader-title" } },
      h("h2", { id: "video-downloader-title" }, "Video downloader"),
      h("p", { class: "hint" }, "Links of video sites are imported with yt-dlp: the one on this computer, or one you choose."),
      h(
        "div",
        { class: "status-line" },
        h("span", { class: "status-name" }, "yt-dlp"),
        value,
        button("Choose…", () => void change(() => call("choose_video_downloader", {}), "chosen"), {
          id: "video-downloader-choose",
        }),
        forget,
      ),
      refusal,
    );
  }

  // ---- clip folder, desktop, analytics, language ------------------------------------------

  function clips(c: Partial<Config>): HTMLElement {
    const folder = input("text", c.clipStorageLocation ?? "");
    folder.id = "clip-folder";
    folder.readOnly = true;
    const choose = button("Choose…", () => void pick(), { id: "choose-clip-folder", attrs: { "aria-label": "Choose the clip folder" } });
    async function pick() {
      const picked = await pickChoice("Clip folder", { title: "Where clips are saved", directory: true });
      if (picked && (await save({ clipStorageLocation: picked.path, clipStorageLocationToken: picked.token }, "Clip folder")))
        folder.value = picked.path;
    }
    return h(
      "section",
      { class: "card", attrs: { "aria-labelledby": "clips-title" } },
      h("h2", { id: "clips-title" }, "Clips"),
      h("div", { class: "inline" }, field("Clip folder", folder), choose),
    );
  }

  function desktop(c: Partial<Config>): HTMLElement {
    const section = h(
      "section",
      { class: "card", attrs: { "aria-labelledby": "desk-title" } },
      h("h2", { id: "desk-title" }, "While Kestrova works"),
    );
    const tray = h("div");
    section.append(tray);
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
    section.append(
      checkbox(
        "Keep the computer awake while projects are analysed or rendered",
        c.preventSystemSleep !== false,
        (v) => void save({ preventSystemSleep: v }, "Sleep prevention"),
        "prevent-sleep",
      ),
    );
    return section;
  }

  function analytics(c: Partial<Config>): HTMLElement {
    const diagnostics = diagnosticsSection(() => current);
    return h(
      "section",
      { class: "card", attrs: { "aria-labelledby": "an-title" } },
      h("h2", { id: "an-title" }, "Usage analytics"),
      h(
        "p",
        { class: "hint", id: "analytics-consent" },
        "If you agree, Kestrova sends anonymous usage events (which features are used, how long analysis takes, " +
          "whether it failed) to its makers to improve the program. When it is unsure which game a recording shows, " +
          "it also sends up to 72 still frames of that recording for review, so that game recognition can be " +
          "improved. No video, sound, file name or key is sent. You can change this at any time.",
      ),
      checkbox(
        "Send anonymous usage analytics",
        c.usageAnalytics !== false,
        (v) => void save({ usageAnalytics: v }, "Usage analytics").then(() => diagnostics.dispatchEvent(new Event("settings-changed"))),
        "usage-analytics",
      ),
      diagnostics,
    );
  }

  function gettingStartedAgain(): HTMLElement {
    const done = h("p", { class: "hint", id: "getting-started-state", attrs: { "aria-live": "polite" } });
    const again = button("Show the getting-started steps again", () => void showSteps(), { id: "getting-started-again" });
    async function showSteps(): Promise<void> {
      const shown = await attempt("Getting started", () =>
        call("save_onboarding_state", { onboardingState: showAgain(current?.onboarding ?? putAway(null)) as Json }),
      );
      if (shown === undefined) return;
      if (current) current = { ...current, onboarding: showAgain(current.onboarding) };
      done.textContent = "The steps show on the projects page while it has no project.";
    }
    return h(
      "section",
      { class: "card", attrs: { "aria-labelledby": "gs-title" } },
      h("h2", { id: "gs-title" }, "Getting started"),
      again,
      done,
    );
  }

  function language(): HTMLElement {
    const text = h("p", { id: "language-value" }, "…");
    void call("get_system_language", {})
      .then((l) => {
        text.textContent = `The pages are shown in English. Your system's language: ${l ?? "not known"}.`;
      })
      .catch((reason) => {
        text.textContent = `Language: ${errorText(reason)}`;
      });
    return h(
      "section",
      { class: "card", attrs: { "aria-labelledby": "lang-title" } },
      h("h2", { id: "lang-title" }, "Language"),
      text,
    );
  }

  // A download's bar with its time left, from the progress events of the download.
  function showReading(key: string, reading: DownloadReading): void {
    lastReading.set(key, reading);
    const box = downloads.get(key);
    if (!box || !box.isConnected) return;
    let meter = meters.get(key);
    if (!meter) meters.set(key, (meter = new DownloadMeter()));
    const text = meter.add(reading, performance.now());
    box.replaceChildren(progressBar(reading.progress, "Download progress"), h("span", { class: "download-text" }, text));
  }
  const showDownload = (key: string) => (p: DownloadReading) => showReading(key, p);
  const unlisten = [
    on("whisper-model-download-progress", showDownload("whisper")),
    on("gemma-model-download-progress", showDownload("gemma")),
    on("model-download-tasks-changed", () => void refreshRuntimes()),
  ];

  void load();
  return {
    element,
    dispose() {
      for (const off of unlisten) off();
    },
  };
}
