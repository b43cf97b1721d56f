// The settings: how highlights are recognised (with the provider's fields; its key is kept by
// the program in the keyring and never shown here), the local runtime and models, the clip
// folder, the window and sleep behaviour, usage analytics and the language.
import { call, errorText } from "../bridge";
import { button, clear, field, h } from "../dom";
import { on } from "../events";
import { bytes, percent } from "../format";
import { LatestOnly } from "../latest_only";
import { OWN_FILE_SLOTS, chooseRequest, ownFileLine, pickedChoice, readOwnFiles, runtimeOffer } from "../local_ai_choices";
import type { OwnFileSlot, OwnFileSlotInfo, OwnFiles, RuntimeOffer } from "../local_ai_choices";
import type { Config } from "../records";
import { attempt, notify, progressBar } from "../ui";
import { downloaderLine } from "../video_downloader";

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
  let base: { serverUrl: string; candidateStrategy: string; whisperModel: string } = {
    serverUrl: "",
    candidateStrategy: "auto",
    whisperModel: "small",
  };
  const downloads = new Map<string, HTMLElement>();

  async function save(changes: Partial<Config>, what: string): Promise<boolean> {
    const saved = await attempt(what, () => call("save_config", { ...base, ...changes }));
    if (!saved) return false;
    hasKey = Boolean(saved.providerApiKey);
    notify(`${what}: saved.`);
    return true;
  }

  async function load(): Promise<void> {
    clear(form);
    const config = await attempt("Settings", () => call("load_config", {}));
    const c: Partial<Config> = config ?? {};
    hasKey = Boolean(c.providerApiKey);
    base = {
      serverUrl: c.serverUrl ?? "",
      candidateStrategy: c.candidateStrategy ?? "auto",
      whisperModel: c.whisperModel ?? "small",
    };
    form.append(recognition(c), runtimes(), videoDownloader(), clips(c), desktop(c), analytics(c), language());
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
    const showKeyState = () => {
      keyState.textContent = hasKey
        ? "A key is saved in your keyring. Type a new one to replace it."
        : "Required: Kestrova sends it with every request. If your provider needs none, type any text.";
      key.placeholder = hasKey ? "•••••••• (saved)" : "";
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
    const removeKey = button("Remove saved key", () => void saveRecognition(""), { id: "remove-key" });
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
      // The program refuses to run the provider without a key; say so now, in its words.
      if (mode.value === "custom" && !typed.trim() && (newKey !== undefined || !hasKey)) {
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

  // ---- runtime and models ----------------------------------------------------------------

  function runtimes(): HTMLElement {
    const body = h("div", { class: "status-list" });
    // The rows stay as they are until every new one is made, so the page below does not jump
    // while the program answers; an older refresh that answers late is dropped.
    const latest = new LatestOnly();
    const refresh = async () => {
      const ticket = latest.begin();
      body.setAttribute("aria-busy", "true");
      const rows = [
        await statusLine("Speech server", () => call("get_local_ai_runtime_status", { component: "asr" }), () =>
          call("download_local_ai_runtime", { component: "asr" }),
        ),
        await statusLine("Language-model server", () => call("get_local_ai_runtime_status", { component: "llm" }), () =>
          call("download_local_ai_runtime", { component: "llm" }),
        ),
        await statusLine(
          `Speech model (${base.whisperModel})`,
          () => call("get_whisper_model_status", { model: base.whisperModel }),
          () => call("download_whisper_model", { model: base.whisperModel, trigger: "local_processing_setup" }),
          "whisper",
        ),
        await statusLine("Visual language model", () => call("get_gemma_model_status", {}), () =>
          call("download_gemma_model", { trigger: "local_processing_setup" }),
          "gemma",
        ),
      ];
      if (!latest.isLatest(ticket)) return;
      body.replaceChildren(...rows);
      body.removeAttribute("aria-busy");
      for (const box of body.querySelectorAll<HTMLElement>("[data-download]"))
        downloads.set(box.dataset.download as string, box);
    };
    void refresh();
    refreshRuntimes = refresh;
    return h(
      "section",
      { class: "card", attrs: { "aria-labelledby": "rt-title" } },
      h("h2", { id: "rt-title" }, "Local AI"),
      h("p", { class: "hint" }, "The servers and models that run on this computer for local recognition."),
      body,
      ownFiles(),
    );
  }

  // ---- the user's own servers and model files ----------------------------------------------

  function ownFiles(): HTMLElement {
    const list = h("div", { class: "status-list", id: "own-files" });
    const folderError = h("p", { class: "error", id: "own-runtime-folder-error", role: "alert", hidden: true });
    const show = (files: OwnFiles, refusal?: { slot: OwnFileSlot; text: string }) => {
      clear(list);
      for (const info of OWN_FILE_SLOTS)
        list.append(ownFileRow(info, files, refusal?.slot === info.slot ? refusal.text : undefined));
    };
    const latest = new LatestOnly();
    const refresh = async (refusal?: { slot: OwnFileSlot; text: string }) => {
      const ticket = latest.begin();
      list.setAttribute("aria-busy", "true");
      try {
        const files = readOwnFiles(await call("get_local_ai_user_files", {}));
        if (latest.isLatest(ticket)) show(files, refusal);
      } catch (reason) {
        if (!latest.isLatest(ticket)) return;
        clear(list);
        list.append(h("p", { class: "error", id: "own-files-error" }, `Your own files: ${errorText(reason)}`));
      }
      if (latest.isLatest(ticket)) list.removeAttribute("aria-busy");
    };
    // A refused choice shows the program's text beside the file it names; the earlier choice,
    // which the program keeps, stays shown.
    async function afterChoice(slot: OwnFileSlot | null, work: () => Promise<unknown>, what: string, done = "chosen") {
      folderError.hidden = true;
      try {
        await work();
        notify(`${what}: ${done}.`);
        await refresh();
      } catch (reason) {
        const text = errorText(reason);
        notify(`${what}: ${text}`, "error");
        if (slot) return refresh({ slot, text });
        folderError.textContent = text;
        folderError.hidden = false;
      }
      void refreshRuntimes();
    }
    async function choose(info: OwnFileSlotInfo) {
      const answer = await attempt(info.label, () =>
        call("plugin:dialog|open", { options: { title: info.dialogTitle, directory: false, choiceToken: true } }),
      );
      const choice = pickedChoice(answer);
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
      const answer = await attempt("Runtime folder", () =>
        call("plugin:dialog|open", {
          options: { title: "Choose a folder with your local AI servers", directory: true, choiceToken: true },
        }),
      );
      const choice = pickedChoice(answer);
      if (choice) await afterChoice(null, () => call("choose_local_ai_runtime_folder", choice), "Runtime folder");
    }
    async function forget(info: OwnFileSlotInfo) {
      await afterChoice(info.slot, () => call("forget_local_ai_choice", { file: info.slot }), info.label, "forgotten");
    }
    function ownFileRow(info: OwnFileSlotInfo, files: OwnFiles, refusal?: string): HTMLElement {
      const file = files[info.slot];
      const row = h(
        "div",
        { class: "status-line own-file", attrs: { "data-slot": info.slot } },
        h("span", { class: "status-name", title: info.hint }, info.label),
        h("span", { class: `status-value${file ? " ok" : ""}`, id: `own-${info.slot}-value` }, ownFileLine(file)),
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
      if (refusal) row.append(h("p", { class: "error", id: `own-${info.slot}-error`, role: "alert" }, refusal));
      return row;
    }
    void refresh();
    return h(
      "fieldset",
      { class: "own-files", attrs: { "aria-label": "Your own servers and model files" } },
      h("legend", {}, "Your own servers and model files"),
      h(
        "p",
        { class: "hint" },
        "Use a whisper-server and a llama-server you have, and model files you already downloaded. " +
          "Each is checked when you choose it and again before it is used.",
      ),
      list,
      h(
        "div",
        { class: "inline" },
        button("Choose a runtime folder…", () => void chooseFolder(), { id: "own-runtime-folder" }),
      ),
      folderError,
    );
  }
  let refreshRuntimes: () => Promise<void> = async () => {};

  async function statusLine(
    label: string,
    read: () => Promise<unknown>,
    fetch: () => Promise<unknown>,
    progressKey?: string,
  ): Promise<HTMLElement> {
    let offer: RuntimeOffer;
    try {
      offer = runtimeOffer(await read());
    } catch (reason) {
      offer = { text: errorText(reason), installed: false, download: true };
    }
    const { text, installed } = offer;
    const progress = h("div", { class: "download-progress" });
    if (progressKey) progress.dataset.download = progressKey;
    const line = h(
      "div",
      { class: "status-line" },
      h("span", { class: "status-name" }, label),
      h("span", { class: `status-value${installed ? " ok" : ""}` }, text),
    );
    // Where to turn instead of a download: on the row's own line, so the rows below keep their place.
    if (offer.hint) line.append(h("span", { class: "hint", attrs: { title: offer.hint.detail } }, offer.hint.text));
    else line.append(progress);
    if (offer.download)
      line.append(
        button(
          "Download",
          () =>
            void attempt(`Download of ${label}`, fetch).then(() => refreshRuntimes()),
          { attrs: { "aria-label": `Download ${label}` } },
        ),
      );
    return line;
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
      const picked = await attempt("Clip folder", () =>
        call("plugin:dialog|open", { options: { title: "Where clips are saved", directory: true } }),
      );
      if (typeof picked === "string" && (await save({ clipStorageLocation: picked }, "Clip folder"))) folder.value = picked;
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
        (v) => void save({ usageAnalytics: v }, "Usage analytics"),
        "usage-analytics",
      ),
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

  const showDownload = (key: string) => (p: { progress: number; receivedBytes: number; totalBytes: number }) => {
    const box = downloads.get(key);
    if (!box) return;
    clear(box);
    box.append(
      progressBar(p.progress, "Download progress"),
      h("span", {}, `${percent(p.progress)} · ${bytes(p.receivedBytes)}${p.totalBytes ? ` of ${bytes(p.totalBytes)}` : ""}`),
    );
  };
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
