// The projects page: every project with its cover, status, stage, progress and time left, and
// the ways to add one (the file dialog, a file dropped on the window).
import { auth, call, errorText } from "../bridge";
import { button, h } from "../dom";
import { on } from "../events";
import {
  analysisHandOff,
  canRetryImport,
  importFailure,
  importRequest,
  linkProblem,
  previewRequest,
  previewSummary,
  readPreview,
} from "../url_import";
import { clock, fileName, timeLeft, when } from "../format";
import { ProgressModel, actionsFor, phaseOf, statusLabel } from "../progress";
import type { Task } from "../records";
import { attempt, confirmDialog, cover, notify, progressBar } from "../ui";
import { VirtualList } from "../virtual_list";
import { LatestOnly } from "../latest_only";
import { gettingStarted } from "./getting_started";
import { libraryLine } from "./library_line";
import { newProjectPreferences } from "./new_projects_card";

const ROW_HEIGHT = 112;
// The first projects page of this page load runs the start-up recovery.
let firstStart = true;
export const VIDEO_EXTENSIONS = ["mp4", "mov", "mkv", "webm", "avi", "m4v", "flv", "ts"];

// What one row shows. The program keeps the project; this is its picture on screen.
interface Row {
  task: Task;
  model: ProgressModel;
  cover: string | null | undefined; // undefined: not asked for yet
  clipCount: number | null;
}

export interface ProjectsPage {
  element: HTMLElement;
  reload(): Promise<void>;
  dispose(): void;
}

export function projectsPage(open: (localId: string) => void): ProjectsPage {
  const rows = new Map<string, Row>();
  const list = new VirtualList(ROW_HEIGHT, (key) => renderRow(key), "Projects");
  const empty = h(
    "div",
    { class: "empty", id: "task-empty" },
    h("p", {}, "No projects yet."),
    h("p", {}, "Add a recording with “Add video”, or drop a video file anywhere on this window."),
    h("p", {}, "Or look around a finished project first: ", button("Open the sample project", () => void openSample(), { id: "open-sample" })),
    gettingStarted(),
  );
  const library = libraryLine();
  list.element.id = "task-list";
  const count = h("span", { class: "count", attrs: { "aria-live": "polite" } });
  const element = h(
    "section",
    { class: "page projects", attrs: { "aria-labelledby": "projects-title" } },
    h(
      "div",
      { class: "page-head" },
      h("h1", { id: "projects-title" }, "Projects"),
      count,
      library.element,
      h(
        "div",
        { class: "toolbar" },
        button("Add video…", () => void addFromDialog(), { class: "primary", id: "add-video" }),
        button("Add from a link…", () => toggleLinkForm(), { id: "add-link" }),
        button("Pause all", () => void allTasks("pause"), { id: "pause-all" }),
        button("Continue all", () => void allTasks("continue"), { id: "continue-all" }),
      ),
    ),
    linkForm(),
    empty,
    list.element,
  );

  // ---- list content ---------------------------------------------------------------------

  function order(): string[] {
    return [...rows.values()]
      .sort((a, b) => Number(b.task.createdAt) - Number(a.task.createdAt) || a.task.localId.localeCompare(b.task.localId))
      .map((r) => r.task.localId);
  }

  function show(tasks: Task[]): void {
    const now = performance.now();
    const seen = new Set<string>();
    for (const task of tasks) {
      if (task.hidden) continue;
      seen.add(task.localId);
      const row = rows.get(task.localId);
      if (row) row.task = task;
      else rows.set(task.localId, { task, model: new ProgressModel(), cover: undefined, clipCount: null });
      rows.get(task.localId)!.model.add(task.progress, now);
    }
    for (const id of [...rows.keys()]) if (!seen.has(id)) rows.delete(id);
    const keys = order();
    empty.hidden = keys.length > 0;
    count.textContent = keys.length ? `${keys.length} project${keys.length === 1 ? "" : "s"}` : "";
    list.setKeys(keys);
    library.refresh(new Set(keys));
    // When the list first stood on screen, for the window tests' bound.
    if (!performance.getEntriesByName("projects-shown").length) performance.mark("projects-shown");
  }

  // At the page's start the program marks unfinished work as interrupted and hands over what
  // can be resumed, once; the page offers to resume it.
  async function startUp(): Promise<void> {
    const tasks = await attempt("Projects", () => call("mark_interrupted_tasks", {}));
    if (tasks) show(tasks);
    const resumable = await attempt("Interrupted projects", () => call("claim_startup_recovery_tasks", {}));
    if (resumable && resumable.length) offerResume(resumable.length);
  }

  function offerResume(count: number): void {
    const text = `${count} project${count === 1 ? " was" : "s were"} interrupted when Kestrova last closed.`;
    const box: HTMLElement = h(
      "div",
      { class: "message", role: "status", id: "resume-offer" },
      h("span", { class: "message-text" }, text),
      button("Resume", () => void resumeInterrupted(box), { class: "primary" }),
      button("Not now", () => box.remove(), { class: "quiet" }),
    );
    element.insertBefore(box, empty);
  }

  async function resumeInterrupted(box: HTMLElement): Promise<void> {
    box.remove();
    if (await attempt("Resume", () => call("resume_interrupted_tasks", { authContext: auth }))) await reload();
  }

  // The program places its sample project (a finished analysis with a rendered clip) once and
  // answers the same project on every later request.
  async function openSample(): Promise<void> {
    const task = await attempt("Sample project", () => call("install_sample_project", {}));
    if (!task) return;
    await reload();
    open(task.localId);
  }

  async function reload(): Promise<void> {
    const tasks = await attempt("Projects", () => call("get_tasks", {}));
    if (tasks) show(tasks);
  }

  // ---- one row ------------------------------------------------------------------------------

  function renderRow(key: string): HTMLElement {
    const row = rows.get(key);
    if (!row) return h("div", { class: "row" });
    const { task } = row;
    if (row.cover === undefined) requestCover(key);
    const title = fileName(task.sourceVideoPath) || task.localId;
    const phase = phaseOf(task.status);
    const acts = actionsFor(task.status, Boolean(task.serverJobId));
    const left = phase === "working" ? timeLeft(row.model.secondsLeft()) : null;
    const stage = task.error && phase === "failed" ? task.error : task.message;
    const info = h(
      "div",
      { class: "row-info" },
      h("h2", { class: "row-title", title }, button(title, () => open(key), { class: "link", attrs: { "data-action": "open" } })),
      h(
        "p",
        { class: "row-meta" },
        task.sourceDurationSec ? `${clock(task.sourceDurationSec)} · ` : "",
        `Added ${when(task.createdAt)}`,
        row.clipCount !== null ? ` · ${row.clipCount} highlight${row.clipCount === 1 ? "" : "s"}` : "",
      ),
      h("p", { class: `row-stage stage-${phase}`, title: stage }, stage || statusLabel(task.status)),
      phase === "working" || phase === "waiting"
        ? h(
            "div",
            { class: "row-progress" },
            progressBar(task.progress, `Progress of ${title}`),
            h("span", { class: "row-left" }, left ?? ""),
          )
        : null,
    );
    const actions = h("div", { class: "row-actions" });
    if (acts.pause) actions.append(action("Pause", "pause", () => pause(key), title));
    if (canRetryImport(task)) actions.append(action("Try again", "retry-import", () => retryImport(key), title, "primary"));
    else if (acts.resume) actions.append(action("Continue", "continue", () => resume(key), title));
    if (acts.reanalyse) actions.append(action("Reanalyse", "reanalyse", () => reanalyse(key), title));
    if (acts.copy) actions.append(action("Copy", "copy", () => copy(key), title));
    actions.append(action("Delete", "delete", () => remove(key), title, "danger"));
    return h(
      "div",
      { class: `row phase-${phase}`, attrs: { "data-status": task.status } },
      cover(row.cover ?? null, `Cover of ${title}`),
      info,
      h("span", { class: `chip chip-${phase}` }, statusLabel(task.status)),
      actions,
    );
  }

  function action(label: string, name: string, run: () => Promise<void>, title: string, cls = ""): HTMLButtonElement {
    return button(label, () => void run(), {
      class: cls,
      attrs: { "data-action": name, "aria-label": `${label} ${title}` },
    });
  }

  // Covers are made by the program on demand, two at a time, once per project.
  const coverQueue: string[] = [];
  let coversRunning = 0;
  function requestCover(key: string): void {
    const row = rows.get(key);
    if (!row || row.cover !== undefined) return;
    row.cover = null;
    coverQueue.push(key);
    pumpCovers();
  }
  function pumpCovers(): void {
    while (coversRunning < 2 && coverQueue.length) {
      const key = coverQueue.shift()!;
      coversRunning += 1;
      call("ensure_project_cover_thumbnails", { localId: key })
        .then((results) => {
          const found = Array.isArray(results) ? results.find((r) => r && typeof r.path === "string") : undefined;
          const row = rows.get(key);
          if (row && found?.path) {
            row.cover = found.path;
            list.refresh(key);
          }
        })
        .catch(() => {
          // No cover: the row keeps its placeholder.
        })
        .finally(() => {
          coversRunning -= 1;
          pumpCovers();
        });
    }
  }

  // ---- actions ------------------------------------------------------------------------------

  async function pause(key: string): Promise<void> {
    const tasks = await attempt("Pause", () => call("pause_task", { localId: key }));
    if (tasks) show(tasks);
  }
  async function resume(key: string): Promise<void> {
    const tasks = await attempt("Continue", () => call("continue_task", { localId: key }));
    if (tasks) show(tasks);
  }
  // The import goes on from what it already fetched.
  async function retryImport(key: string): Promise<void> {
    if (await attempt("Try the import again", () => call("resume_url_import", { localId: key }))) await reload();
  }
  async function allTasks(which: "pause" | "continue"): Promise<void> {
    const tasks =
      which === "pause"
        ? await attempt("Pause all", () => call("pause_all_tasks", {}))
        : await attempt("Continue all", () => call("continue_all_tasks", { sessions: [], authContext: auth }));
    if (tasks) show(tasks);
  }
  async function reanalyse(key: string): Promise<void> {
    const job = rows.get(key)?.task.serverJobId;
    if (!job) return;
    if (await attempt("Reanalyse", () => call("reanalyze_task", { jobId: job, authContext: auth }))) await reload();
  }
  async function copy(key: string): Promise<void> {
    const made = await attempt("Copy", () =>
      call("copy_task_with_strategy", {
        request: { sourceLocalId: key, candidateStrategy: rows.get(key)?.task.candidateStrategy ?? "auto" },
        authContext: auth,
      }),
    );
    if (made) {
      notify(`A copy of ${fileName(rows.get(key)?.task.sourceVideoPath ?? key)} is being analysed again.`);
      await reload();
    }
  }
  async function remove(key: string): Promise<void> {
    const task = rows.get(key)?.task;
    if (!task) return;
    const title = fileName(task.sourceVideoPath) || key;
    const sure = await confirmDialog(
      `Delete “${title}”?`,
      [
        "This removes the project from Kestrova: its analysis, its highlights, their thumbnails and any clips rendered from it.",
        `The recording itself stays where it is: ${task.sourceVideoPath}`,
        "Clips you exported to other folders are not touched.",
      ],
      "Delete project",
    );
    if (!sure) return;
    const tasks = await attempt("Delete", () => call("delete_local_project", { localId: key }));
    if (tasks) show(tasks);
  }

  async function addFromDialog(): Promise<void> {
    const picked = await attempt("Add video", () =>
      call("plugin:dialog|open", {
        options: { title: "Add a video", filters: [{ name: "Videos", extensions: VIDEO_EXTENSIONS }] },
      }),
    );
    if (typeof picked === "string" && (await addVideo(picked))) await reload();
  }

  // ---- add from a link -----------------------------------------------------------------------

  function linkForm(): HTMLElement {
    const input = h("input", {
      id: "link-url",
      attrs: { type: "url", placeholder: "https://…", "aria-label": "Video link", autocomplete: "off" },
    }) as HTMLInputElement;
    const analyse = h("input", { id: "link-analyse", attrs: { type: "checkbox" } }) as HTMLInputElement;
    analyse.checked = true;
    const problem = h("p", { class: "link-problem", id: "link-problem", attrs: { "aria-live": "polite" } });
    const preview = linkPreview();
    const form = h(
      "form",
      { class: "link-form", id: "link-form", attrs: { hidden: "" } },
      h("label", { attrs: { for: "link-url" } }, "An MP4 file, an HLS playlist (.m3u8), or a YouTube or Twitch video"),
      input,
      h("label", {}, analyse, " Find highlights when the video has arrived"),
      problem,
      preview.element,
      h(
        "div",
        { class: "link-buttons" },
        button("Preview", () => showPreview(), { id: "link-preview-button" }),
        h("button", { attrs: { type: "submit" }, class: "primary" }, "Import"),
      ),
    );
    const checked = (): string | null => {
      const text = linkProblem(input.value);
      problem.textContent = text ?? "";
      return text ? null : input.value;
    };
    const showPreview = () => {
      const link = checked();
      if (link !== null) void preview.show(link);
    };
    input.addEventListener("change", () => {
      if (linkProblem(input.value) === null) showPreview();
      else preview.clear();
    });
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const link = checked();
      if (link === null) return;
      void importLink(link, analyse.checked).then((ok) => {
        if (ok) {
          input.value = "";
          preview.clear();
          form.hidden = true;
        }
      });
    });
    return form;
  }

  // The linked video in the player before it is imported; only the latest link's answer shows.
  function linkPreview(): { element: HTMLElement; show(link: string): Promise<void>; clear(): void } {
    const latest = new LatestOnly();
    const status = h("p", { class: "link-preview-status", id: "link-preview-status", attrs: { "aria-live": "polite" } });
    const video = h("video", {
      id: "link-preview-video",
      attrs: { controls: "", preload: "metadata", muted: "", "aria-label": "Preview of the linked video", hidden: "" },
    }) as HTMLVideoElement;
    const element = h("div", { class: "link-preview", id: "link-preview" }, video, status);
    const clear = () => {
      latest.cancel();
      video.hidden = true;
      video.removeAttribute("src");
      video.load();
      status.textContent = "";
    };
    const show = async (link: string) => {
      const ticket = latest.begin();
      status.textContent = "Looking up the video…";
      video.hidden = true;
      let answer: unknown;
      try {
        answer = await call("resolve_url_preview", { request: previewRequest(link) });
      } catch (reason) {
        if (latest.isLatest(ticket)) status.textContent = `No preview: ${errorText(reason)}`;
        return;
      }
      if (!latest.isLatest(ticket)) return;
      const found = readPreview(answer);
      if (!found) {
        status.textContent = "No preview: the answer could not be read.";
        return;
      }
      status.textContent = previewSummary(found);
      video.src = found.playbackUrl;
      video.hidden = false;
    };
    return { element, show, clear };
  }

  function toggleLinkForm(): void {
    const form = element.querySelector<HTMLFormElement>("#link-form");
    if (!form) return;
    form.hidden = !form.hidden;
    if (!form.hidden) form.querySelector<HTMLInputElement>("#link-url")?.focus();
  }

  async function importLink(link: string, autoAnalyze: boolean): Promise<boolean> {
    const started = await attempt("Import the link", () => call("start_url_import", { request: importRequest(link, autoAnalyze) }));
    if (!started) return false;
    await reload();
    return true;
  }

  // ---- events -------------------------------------------------------------------------------

  const unlisten = [
    on("task-progress", (p) => {
      const row = rows.get(p.localId);
      if (!row) {
        scheduleReload();
        return;
      }
      const wasPhase = phaseOf(row.task.status);
      row.task = { ...row.task, status: p.status, progress: p.progress, message: p.message, error: p.error };
      row.model.add(p.progress, performance.now());
      if (phaseOf(p.status) !== wasPhase && phaseOf(p.status) === "done") row.cover = undefined;
      list.refresh(p.localId);
    }),
    on("task-clips-updated", (p) => {
      const row = rows.get(p.localId);
      if (!row) return;
      row.clipCount = p.clipCount;
      list.refresh(p.localId);
    }),
    on("url-import-event", (e) => {
      const failure = importFailure(e);
      if (failure) notify(failure, "error");
      const handOff = analysisHandOff(e);
      if (handOff)
        void attempt("Find highlights", () => call("start_task", { request: handOff, authContext: auth })).then(() => scheduleReload());
      else if (e.status === "downloaded") scheduleReload();
    }),
    on("project-source-updated", (p) => {
      const row = rows.get(p.localId);
      if (row) row.cover = undefined;
      scheduleReload();
    }),
  ];
  let reloadTimer = 0;
  function scheduleReload(): void {
    if (reloadTimer) return;
    reloadTimer = window.setTimeout(() => {
      reloadTimer = 0;
      void reload();
    }, 300);
  }

  void (firstStart ? startUp() : reload());
  firstStart = false;
  return {
    element,
    reload,
    dispose() {
      for (const off of unlisten) off();
      library.dispose();
    },
  };
}

// Adds a video as a new project: its length first (a file that is no video fails here, with
// the program's words), then the start.
export async function addVideo(path: string): Promise<boolean> {
  let duration: number | undefined;
  try {
    duration = await call("probe_source_video", { sourceVideoPath: path });
  } catch (reason) {
    notify(`${fileName(path)} cannot be added: ${errorText(reason)}`, "error");
    return false;
  }
  const preferences = await newProjectPreferences();
  const started = await attempt(`Add ${fileName(path)}`, () =>
    call("start_task", {
      request: {
        sourceVideoPath: path,
        ...(Number.isFinite(duration) ? { sourceDurationSec: duration } : {}),
        ...preferences,
      },
      authContext: auth,
    }),
  );
  if (!started) return false;
  notify(`${fileName(path)} was added and is being analysed.`);
  return true;
}
