// The settings' card of the servers and models that run on this computer: one row per file
// (own_file_row.ts), the runtime folder, the check that the local servers start and the check
// of this computer. The rows stay as they are until every new one is made, so the page below
// does not jump while the program answers; an older refresh that answers late is dropped. A
// choice shows the program's refusal beside the file it names, and the earlier choice, which
// the program keeps, stays shown.
import { call, errorText } from "../../bridge";
import { button, h } from "../../dom";
import { DownloadMeter, type DownloadReading } from "../../downloads";
import { on } from "../../events";
import { LatestOnly } from "../../latest_only";
import {
  chooseRequest,
  inSentence,
  namingFile,
  OWN_FILE_SLOTS,
  type OwnFiles,
  type OwnFileSlot,
  type OwnFileSlotInfo,
  readOwnFiles,
  ROW_STATUS,
  rowOffer,
  type RowStatus,
} from "../../local_ai_choices";
import { attempt, notify, progressBar } from "../../ui";
import { computerCheck, serversCheck } from "../computer_check";
import { ownFileRow } from "./own_file_row";
import type { SettingsStore } from "./store";

type Progress = "whisper" | "gemma";
interface Download {
  run: () => Promise<unknown>;
  progress?: Progress;
}

// The states of the runtime packages and downloaded models, one answer each (the projector's is
// the language model's); a download the answer says runs while the page opens shows where it is.
export async function rowStatuses(whisperModel: string, readings: Map<string, DownloadReading>): Promise<Map<RowStatus, unknown>> {
  const ask = (work: () => Promise<unknown>) => work().catch(() => null);
  const [asr, llm, whisper, gemma, running] = await Promise.all([
    ask(() => call("get_local_ai_runtime_status", { component: "asr" })),
    ask(() => call("get_local_ai_runtime_status", { component: "llm" })),
    ask(() => call("get_whisper_model_status", { model: whisperModel })),
    ask(() => call("get_gemma_model_status", {})),
    ask(() => call("get_model_download_tasks", {})),
  ]);
  for (const key of ["whisper", "gemma"] as const) {
    const task = (running as Record<string, { running?: boolean; receivedBytes?: number; totalBytes?: number; progress?: number }> | null)?.[key];
    if (task?.running && !readings.has(key))
      readings.set(key, { receivedBytes: task.receivedBytes ?? 0, totalBytes: task.totalBytes ?? 0, progress: task.progress ?? 0 });
    if (task && !task.running) readings.delete(key);
  }
  return new Map<RowStatus, unknown>([
    ["asrServer", asr],
    ["llmServer", llm],
    ["whisperModel", whisper],
    ["languageModel", gemma],
    ["projector", gemma],
  ]);
}

export class LocalAiCard {
  private readonly list = h("div", { class: "status-list", id: "own-files" });
  private readonly folderError = h("p", { class: "error", id: "own-runtime-folder-error", role: "alert", hidden: true });
  private readonly latest = new LatestOnly();
  private readonly refusals = new Map<OwnFileSlot, string>();
  private readonly boxes = new Map<string, HTMLElement>();
  private readonly meters = new Map<string, DownloadMeter>();
  private readonly readings = new Map<string, DownloadReading>();
  // The downloads of the rows that have one, and the event that reports each one's progress.
  private readonly downloads: Partial<Record<OwnFileSlot, Download>> = {
    whisperServer: { run: () => call("download_local_ai_runtime", { component: "asr" }) },
    llamaServer: { run: () => call("download_local_ai_runtime", { component: "llm" }) },
    whisperModel: {
      run: () => call("download_whisper_model", { model: this.store.base.whisperModel, trigger: "local_processing_setup" }),
      progress: "whisper",
    },
    languageModel: { run: () => call("download_gemma_model", { trigger: "local_processing_setup" }), progress: "gemma" },
  };
  private readonly unlisten = [
    on("whisper-model-download-progress", (p) => this.showReading("whisper", p)),
    on("gemma-model-download-progress", (p) => this.showReading("gemma", p)),
    on("model-download-tasks-changed", () => void this.refresh()),
  ];
  readonly element: HTMLElement;

  constructor(private readonly store: SettingsStore) {
    this.element = h(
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
      this.list,
      h("div", { class: "inline" }, button("Choose a runtime folder…", () => void this.chooseFolder(), { id: "own-runtime-folder" })),
      this.folderError,
      serversCheck(() => ({ model: store.base.whisperModel, backend: store.base.localAiBackend })),
      computerCheck(),
    );
    void this.refresh();
  }

  dispose(): void {
    for (const off of this.unlisten) off();
  }

  async refresh(): Promise<void> {
    const ticket = this.latest.begin();
    this.list.setAttribute("aria-busy", "true");
    const [files, statuses] = await Promise.all([
      call("get_local_ai_user_files", {}).then(readOwnFiles, (reason) => errorText(reason)),
      rowStatuses(this.store.base.whisperModel, this.readings),
    ]);
    if (!this.latest.isLatest(ticket)) return;
    if (typeof files === "string") this.list.replaceChildren(h("p", { class: "error", id: "own-files-error" }, `Your own files: ${files}`));
    else this.showRows(files, statuses);
    this.list.removeAttribute("aria-busy");
  }

  private showRows(files: OwnFiles, statuses: Map<RowStatus, unknown>): void {
    this.list.replaceChildren(...OWN_FILE_SLOTS.map((info) => this.row(info, files, statuses)));
    for (const box of this.list.querySelectorAll<HTMLElement>("[data-download]")) {
      const key = box.dataset.download as Progress;
      this.boxes.set(key, box);
      const last = this.readings.get(key);
      if (last) this.showReading(key, last);
    }
  }

  private row(info: OwnFileSlotInfo, files: OwnFiles, statuses: Map<RowStatus, unknown>): HTMLElement {
    const file = files[info.slot];
    const source = ROW_STATUS[info.slot];
    const offer = source ? rowOffer(info.slot, statuses.get(source), file) : null;
    const download = this.downloads[info.slot];
    // A download that runs shows its bar below (the program takes one at a time).
    const running = download?.progress !== undefined && (this.readings.get(download.progress)?.progress ?? 1) < 1;
    return ownFileRow(
      {
        info,
        file,
        offer,
        progress: download?.progress,
        download: offer?.download && download ? { running } : null,
        refusal: this.refusals.get(info.slot),
      },
      {
        download: () => download && void this.startDownload(info, download),
        choose: () => void this.choose(info),
        forget: () => void this.afterChoice(info.slot, () => call("forget_local_ai_choice", { file: info.slot }), info.label, "", "forgotten"),
      },
    );
  }

  private async afterChoice(slot: OwnFileSlot | null, work: () => Promise<unknown>, what: string, path: string, done = "chosen"): Promise<void> {
    this.folderError.hidden = true;
    if (slot) this.refusals.delete(slot);
    try {
      await work();
      notify(`${what}: ${done}.`);
    } catch (reason) {
      const text = namingFile(errorText(reason), path);
      notify(`${what}: ${text}`, "error");
      if (slot) this.refusals.set(slot, text);
      else {
        this.folderError.textContent = text;
        this.folderError.hidden = false;
      }
    }
    await this.refresh();
  }

  private async choose(info: OwnFileSlotInfo): Promise<void> {
    const choice = await this.store.pickChoice(info.label, { title: info.dialogTitle, directory: false });
    if (!choice) return;
    const request = chooseRequest(info.slot, choice);
    const work = () =>
      request.command === "choose_local_ai_server" ? call("choose_local_ai_server", request.args) : call("choose_local_ai_model_file", request.args);
    await this.afterChoice(info.slot, work, info.label, choice.path);
  }

  private async chooseFolder(): Promise<void> {
    const choice = await this.store.pickChoice("Runtime folder", { title: "Choose a folder with your local AI servers", directory: true });
    if (choice) await this.afterChoice(null, () => call("choose_local_ai_runtime_folder", choice), "Runtime folder", choice.path);
  }

  private async startDownload(info: OwnFileSlotInfo, download: Download): Promise<void> {
    if (download.progress) this.readings.set(download.progress, { receivedBytes: 0, totalBytes: 0, progress: 0 });
    await this.refresh();
    await attempt(`Download of the ${inSentence(info.label)}`, download.run);
    if (download.progress) this.readings.delete(download.progress);
    await this.refresh();
  }

  // A download's bar with its time left, from the progress events of the download.
  private showReading(key: string, reading: DownloadReading): void {
    this.readings.set(key, reading);
    const box = this.boxes.get(key);
    if (!box || !box.isConnected) return;
    let meter = this.meters.get(key);
    if (!meter) this.meters.set(key, (meter = new DownloadMeter()));
    const text = meter.add(reading, performance.now());
    box.replaceChildren(progressBar(reading.progress, "Download progress"), h("span", { class: "download-text" }, text));
  }
}
