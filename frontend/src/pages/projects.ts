// The projects page: every project with its cover, status, stage, progress and time left, and
// the ways to add one (the file dialog, a file dropped on the window, a link). From its row a
// project is paused, stopped, continued or analysed again, pointed at its moved video, copied
// or deleted; the toolbar pauses and continues all work.
import { auth, call, errorText } from "../bridge";
import { button, h } from "../dom";
import { on } from "../events";
import {
  type AnalysisSetup,
  analysisFor,
  loadSetup,
  projectCanRun,
  signalsNotice,
  SIGNALS_ANALYSIS,
  startPreferences,
} from "../analysis_choice";
import { chooseVideo, VIDEO_EXTENSIONS } from "../file_choice";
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
import { clock, fileName, shortName, timeLeft, when } from "../format";
import { ProgressModel, phaseOf } from "../progress";
import {
  againQuestion,
  continueSessions,
  copyQuestion,
  type PauseSession,
  pauseSessionOf,
  rowView,
  STOP_REASON,
  stopQuestion,
  WAY_ON_LABEL,
  type WayOn,
} from "../project_state";
import type { Task } from "../records";
import { locateVideo } from "../relink";
import { confirmDialog, cover, pageMessages, progressLine, type PageMessages } from "../ui";
import { VirtualList } from "../virtual_list";
import { KeyedWork } from "../keyed_work";
import { LatestOnly } from "../latest_only";
import { gettingStarted } from "./getting_started";
import { libraryLine } from "./library_line";

export { VIDEO_EXTENSIONS };

const ROW_HEIGHT = 112;
// The first projects page of this page load runs the start-up recovery.
let firstStart = true;

// What one row shows. The program keeps the project; this is its picture on screen.
interface Row {
  task: Task;
  model: ProgressModel;
  cover: string | null | undefined; // undefined: not asked for yet
  // Whether the project's video is where its record says: asked once per page, and again
  // when the program says the source changed.
  source: "unknown" | "present" | "missing";
  // Whether the video and the cover were asked for since the source last changed.
  looked: boolean;
  // Counts the changes of the source: an answer asked for before the last one is dropped.
  sourceChanges: number;
  clipCount: number | null;
  // The action under way from this row ("Pausing…"), while its command runs.
  busy: string | null;
}

export interface ProjectsPage {
  element: HTMLElement;
  reload(): Promise<void>;
  dispose(): void;
}

export function projectsPage(open: (localId: string) => void): ProjectsPage {
  const { notify, attempt } = pageMessages();
  const rows = new Map<string, Row>();
  let session: PauseSession = pauseSessionOf(null);
  let setup: AnalysisSetup | null = null;
  const list = new VirtualList(ROW_HEIGHT, (key) => renderRow(key), "Projects");
  const empty = h(
    "div",
    { class: "empty", id: "task-empty", hidden: true },
    h("p", {}, "No projects yet."),
    h("p", {}, "Add a recording with “Add video”, or drop a video file anywhere on this window."),
    h("p", {}, "Or look around a finished project first: ", button("Open the sample project", () => void openSample(), { id: "open-sample" })),
    gettingStarted(),
  );
  const library = libraryLine();
  list.element.id = "task-list";
  const count = h("span", { class: "count", attrs: { "aria-live": "polite" } });
  const notice = h("div", { class: "notice", id: "analysis-notice", role: "note", hidden: true });
  const pauseAll = button("Pause all", () => void allTasks("pause"), { id: "pause-all" });
  const continueAll = button("Continue all", () => void allTasks("continue"), { id: "continue-all" });
  const element = h(
    "section",
    { class: "page projects", attrs: { "aria-labelledby": "projects-title", "aria-busy": "true" } },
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
        pauseAll,
        continueAll,
      ),
    ),
    notice,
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
      if (row) {
        // A project whose video was pointed elsewhere is asked about again.
        if (row.task.sourceVideoPath !== task.sourceVideoPath) forgetSource(row);
        row.task = task;
      } else
        rows.set(task.localId, {
          task,
          model: new ProgressModel(),
          cover: undefined,
          source: "unknown",
          looked: false,
          sourceChanges: 0,
          clipCount: null,
          busy: null,
        });
      rows.get(task.localId)!.model.add(task.progress, now);
    }
    for (const id of [...rows.keys()]) if (!seen.has(id)) rows.delete(id);
    const keys = order();
    empty.hidden = keys.length > 0;
    // An empty list takes no room of its own: the page then fits without a scroll bar.
    list.element.hidden = keys.length === 0;
    count.textContent = keys.length ? `${keys.length} project${keys.length === 1 ? "" : "s"}` : "";
    list.setKeys(keys);
    library.refresh(new Set(keys));
    showToolbar();
    // When the list first stood on screen, for the window tests' bound.
    if (!performance.getEntriesByName("projects-shown").length) performance.mark("projects-shown");
  }

  function showToolbar(): void {
    const running = [...rows.values()].some((r) => {
      const phase = phaseOf(r.task.status);
      return phase === "working" || phase === "waiting" || viewOf(r).pause;
    });
    pauseAll.disabled = !running;
    pauseAll.title = running ? "" : "Nothing is running";
    continueAll.disabled = session.taskIds.length === 0;
    continueAll.title = session.taskIds.length ? "" : "Nothing is paused";
  }

  function showSession(state: unknown): void {
    session = pauseSessionOf(state as never);
    for (const key of list.renderedKeys()) list.refresh(key);
    showToolbar();
  }

  async function readSession(): Promise<void> {
    const state = await attempt("Processing state", () => call("get_task_processing_state", {}));
    if (state) showSession(state);
  }

  // Which analysis new videos get, said before one is added; rows learn from it whether a
  // project's own analysis can run again.
  async function readSetup(): Promise<void> {
    setup = await loadSetup();
    const text = signalsNotice(setup);
    notice.textContent = text ?? "";
    if (text)
      notice.append(
        " ",
        h("a", { attrs: { href: "#/settings" }, id: "notice-settings" }, "Open Settings"),
      );
    notice.hidden = !text;
    for (const key of list.renderedKeys()) list.refresh(key);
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
      { class: "notice", role: "status", id: "resume-offer" },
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

  function viewOf(row: Row) {
    const ownCanRun = setup ? projectCanRun(row.task, setup) : true;
    return rowView(row.task, {
      sourceMissing: row.source === "missing",
      paused: new Set(session.taskIds),
      ownCanRun,
      fullCanRun: setup?.full.ready ?? false,
    });
  }

  function renderRow(key: string): HTMLElement {
    const row = rows.get(key);
    if (!row) return h("div", { class: "row" });
    const { task } = row;
    if (!row.looked) requestLook(key);
    const title = fileName(task.sourceVideoPath) || task.localId;
    const phase = phaseOf(task.status);
    const view = viewOf(row);
    // A project at work is told as such even while its video is not found (its chip says so too).
    const missing = row.source === "missing" && phase !== "working" && phase !== "waiting";
    const left = phase === "working" ? timeLeft(row.model.secondsLeft()) : null;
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
      h("p", { class: `row-stage stage-${missing ? "failed" : phase}`, title: view.stage }, row.busy ?? view.stage),
      phase === "working" || phase === "waiting" ? progressLine(task.progress, `Progress of ${title}`, left) : null,
    );
    const actions = h("div", { class: "row-actions" });
    const disabled = row.busy !== null;
    if (view.locate) actions.append(action("Locate video…", "locate", () => locate(key), title, "primary", disabled));
    if (view.pause) actions.append(action("Pause", "pause", () => pause(key), title, "", disabled));
    if (view.stop) actions.append(action("Stop", "stop", () => stop(key), title, "", disabled));
    if (canRetryImport(task)) actions.append(action("Try again", "retry-import", () => retryImport(key), title, "primary", disabled));
    else if (view.way) actions.append(action(WAY_ON_LABEL[view.way], wayAction(view.way), () => goOn(key), title, "primary", disabled));
    if (view.reanalyse) actions.append(action("Reanalyse", "reanalyse", () => reanalyse(key), title, "", disabled));
    if (view.copy) actions.append(action("Copy…", "copy", () => copy(key), title, "", disabled));
    actions.append(action("Delete…", "delete", () => remove(key), title, "danger", disabled));
    return h(
      "div",
      {
        class: `row phase-${phase}${missing ? " source-missing" : ""}`,
        attrs: { "data-status": task.status, "data-source": row.source },
      },
      cover(missing ? null : (row.cover ?? null), `Cover of ${title}`),
      info,
      h("span", { class: `chip chip-${missing ? "failed" : phase}` }, view.chip),
      actions,
    );
  }

  function wayAction(way: WayOn): string {
    return way === "continue" || way === "resume" ? "continue" : "analyse-again";
  }

  function action(label: string, name: string, run: () => Promise<void>, title: string, cls: string, disabled: boolean) {
    const b = button(label, () => void run(), {
      class: cls,
      attrs: { "data-action": name, "aria-label": `${label.replace(/…$/, "")} ${title}` },
    });
    b.disabled = disabled;
    return b;
  }

  // Whether the video is there, then its cover: asked by the program on demand, two at a time,
  // once per project and again after its source changed (an answer given for the source before
  // the change is dropped, and the look runs again).
  const looks = new KeyedWork(2, (key) => look(key));
  function forgetSource(row: Row): void {
    row.source = "unknown";
    row.cover = undefined;
    row.looked = false;
    row.sourceChanges += 1;
  }
  function requestLook(key: string): void {
    const row = rows.get(key);
    if (!row) return;
    row.looked = true;
    looks.request(key);
  }
  async function look(key: string): Promise<void> {
    const row = rows.get(key);
    if (!row) return;
    const changes = row.sourceChanges;
    const current = () => rows.get(key) === row && row.sourceChanges === changes;
    if (row.source === "unknown") {
      // The program answers the path while the file is there; its only other refusal is for a
      // project it no longer knows.
      const source = await call("resolve_source_video_path", { localId: key }).then(
        () => "present" as const,
        (reason) => (errorText(reason) === "Task not found" ? ("unknown" as const) : ("missing" as const)),
      );
      if (!current()) return;
      row.source = source;
      if (row.source === "missing") row.cover = null;
      list.refresh(key);
    }
    if (row.source !== "present" || row.cover !== undefined) return;
    row.cover = null;
    try {
      const results = await call("ensure_project_cover_thumbnails", { localId: key });
      const found = Array.isArray(results) ? results.find((r) => r && typeof r.path === "string") : undefined;
      if (found?.path && current()) {
        row.cover = found.path;
        list.refresh(key);
      }
    } catch {
      // No cover: the row keeps its placeholder.
    }
  }

  // ---- actions ------------------------------------------------------------------------------

  // Runs one row's action with the row saying what is under way, then shows the answer.
  async function busyWith<T>(key: string, doing: string, work: () => Promise<T | undefined>): Promise<T | undefined> {
    const row = rows.get(key);
    if (row) {
      row.busy = doing;
      list.refresh(key);
    }
    try {
      return await work();
    } finally {
      const after = rows.get(key);
      if (after) {
        after.busy = null;
        list.refresh(key);
      }
    }
  }

  // A project's name as messages and questions say it.
  const titleOf = (key: string) => shortName(fileName(rows.get(key)?.task.sourceVideoPath ?? "") || key);

  async function pause(key: string): Promise<void> {
    const tasks = await busyWith(key, "Pausing…", () => attempt(`Pause ${titleOf(key)}`, () => call("pause_task", { localId: key })));
    if (tasks) show(tasks);
    await readSession();
  }

  async function stop(key: string): Promise<void> {
    const q = stopQuestion(titleOf(key));
    if (!(await confirmDialog(q.title, q.lines, q.confirm))) return;
    const stopped = await busyWith(key, "Stopping…", () =>
      attempt(`Stop ${titleOf(key)}`, () => call("abort_local_pipeline", { request: { localId: key, message: STOP_REASON } })),
    );
    if (stopped === false) notify(`There was nothing to stop: the analysis of ${titleOf(key)} had already ended.`);
    await reload();
  }

  // The way on as the project stands when the button is pressed: a button kept in place while
  // its row changed may have been drawn for an earlier state of the project.
  async function goOn(key: string): Promise<void> {
    const row = rows.get(key);
    if (!row) return;
    const way = viewOf(row).way;
    if (!way) return;
    const task = row.task;
    const title = titleOf(key);
    if (way === "continue") {
      const tasks = await busyWith(key, "Continuing…", () =>
        attempt(`Continue ${title}`, () =>
          call("continue_task", { localId: key, sessions: continueSessions([key], knownTasks()), authContext: auth }),
        ),
      );
      if (tasks) show(tasks);
      else await reload();
      await readSession();
      return;
    }
    if (way === "resume") {
      const resumed = await busyWith(key, "Continuing…", () =>
        attempt(`Continue ${title}`, () =>
          call("resume_task", {
            localId: key,
            authContext: auth,
            ...(typeof task.sourceDurationSec === "number" ? { sourceDurationSec: task.sourceDurationSec } : {}),
          }),
        ),
      );
      if (resumed) notify(`${title} goes on from the stages already finished.`);
      await reload();
      return;
    }
    const q = againQuestion(title, way);
    if (!(await confirmDialog(q.title, q.lines, q.confirm, false))) return;
    const prefs = task.productionPreferences ?? startPreferences(setup?.config?.productionDefaults, "full");
    const analysisMode = way === "signals" ? SIGNALS_ANALYSIS : way === "full" ? "full" : (prefs.analysisMode as string) ?? "full";
    const started = await busyWith(key, "Starting…", () =>
      attempt(`Analyse ${title}`, () =>
        call("start_task", {
          request: {
            localId: key,
            sourceVideoPath: task.sourceVideoPath,
            ...(typeof task.sourceDurationSec === "number" ? { sourceDurationSec: task.sourceDurationSec } : {}),
            ...(way === "again" && task.llmMode ? { recognitionMode: task.llmMode } : {}),
            productionPreferences: { ...prefs, analysisMode },
          },
          authContext: auth,
        }),
      ),
    );
    if (started) notify(`${title} is being analysed again.`);
    await reload();
  }

  const knownTasks = () => [...rows.values()].map((r) => r.task);

  // The import goes on from what it already fetched.
  async function retryImport(key: string): Promise<void> {
    if (await attempt("Try the import again", () => call("resume_url_import", { localId: key }))) await reload();
  }

  async function allTasks(which: "pause" | "continue"): Promise<void> {
    if (which === "pause") {
      pauseAll.disabled = true;
      const tasks = await attempt("Pause all", () => call("pause_all_tasks", {}));
      pauseAll.disabled = false;
      if (tasks) show(tasks);
      await readSession();
      return;
    }
    continueAll.disabled = true;
    // The projects the last "Pause all" paused go on together; projects paused one by one
    // before it go on after them, each from its own pause.
    const global = session.globalTaskIds;
    const single = session.taskIds.filter((id) => !global.includes(id));
    let tasks: Task[] | undefined;
    if (global.length)
      tasks = await attempt("Continue all", () =>
        call("continue_all_tasks", { sessions: continueSessions(session.taskIds, knownTasks()), authContext: auth }),
      );
    for (const id of single) {
      const more = await attempt(`Continue ${titleOf(id)}`, () =>
        call("continue_task", { localId: id, sessions: continueSessions([id], knownTasks()), authContext: auth }),
      );
      if (more) tasks = more;
    }
    if (tasks) show(tasks);
    await readSession();
  }

  async function reanalyse(key: string): Promise<void> {
    const job = rows.get(key)?.task.serverJobId;
    if (!job) return;
    if (await attempt("Reanalyse", () => call("reanalyze_task", { jobId: job, authContext: auth }))) await reload();
  }

  async function copy(key: string): Promise<void> {
    const q = copyQuestion(titleOf(key));
    if (!(await confirmDialog(q.title, q.lines, q.confirm, false))) return;
    const made = await attempt("Copy", () =>
      call("copy_task_with_strategy", {
        request: { sourceLocalId: key, candidateStrategy: rows.get(key)?.task.candidateStrategy ?? "auto" },
        authContext: auth,
      }),
    );
    if (made) {
      notify(`A copy of ${titleOf(key)} is being analysed.`);
      await reload();
    }
  }

  async function locate(key: string): Promise<void> {
    const task = rows.get(key)?.task;
    if (!task) return;
    const updated = await busyWith(key, "Locating the video…", () => locateVideo(task, { notify, attempt }));
    if (updated) {
      const row = rows.get(key);
      if (row) forgetSource(row);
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
    const picked = await attempt("Add video", () => chooseVideo("Add a video"));
    if (picked && (await addVideo(picked, { notify, attempt }))) await reload();
  }

  // ---- add from a link -----------------------------------------------------------------------

  function linkForm(): HTMLElement {
    // A plain text field: the form's own check says what is wrong with a link, in the program's
    // words, instead of the engine's validation bubble.
    const input = h("input", {
      id: "link-url",
      attrs: { type: "text", inputmode: "url", placeholder: "https://…", "aria-label": "Video link", autocomplete: "off", spellcheck: "false" },
    }) as HTMLInputElement;
    const analyse = h("input", { id: "link-analyse", attrs: { type: "checkbox" } }) as HTMLInputElement;
    analyse.checked = true;
    const problem = h("p", { class: "link-problem", id: "link-problem", attrs: { "aria-live": "polite" } });
    const preview = linkPreview();
    const form = h(
      "form",
      { class: "link-form", id: "link-form", attrs: { hidden: "", novalidate: "" } },
      h("label", { attrs: { for: "link-url" } }, "An MP4 file, an HLS playlist (.m3u8), or a YouTube or Twitch video"),
      input,
      h("label", {}, analyse, " Find highlights when the video has arrived"),
      problem,
      preview.element,
      h(
        "div",
        { class: "link-buttons" },
        button("Preview", () => showPreview(), { id: "link-preview-button" }),
        h("button", { attrs: { type: "submit" }, class: "primary", id: "link-import" }, "Import"),
      ),
    );
    const checked = (): string | null => {
      const text = linkProblem(input.value);
      problem.textContent = text ?? "";
      input.setAttribute("aria-invalid", text ? "true" : "false");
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
      if (phaseOf(p.status) !== wasPhase && phaseOf(p.status) === "done") forgetSource(row);
      list.refresh(p.localId);
      if (phaseOf(p.status) !== wasPhase) showToolbar();
    }),
    on("task-clips-updated", (p) => {
      const row = rows.get(p.localId);
      if (!row) return;
      row.clipCount = p.clipCount;
      list.refresh(p.localId);
    }),
    on("task-processing-state", (state) => showSession(state)),
    on("url-import-event", (e) => {
      const failure = importFailure(e);
      if (failure) notify(failure, "error");
      const handOff = analysisHandOff(e);
      if (handOff)
        void startImported(handOff).then(() => scheduleReload());
      else if (e.status === "downloaded") scheduleReload();
    }),
    on("project-source-updated", (p) => {
      const row = rows.get(p.localId);
      if (row) forgetSource(row);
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

  // A finished import that asked for its analysis gets the analysis the settings can run.
  async function startImported(handOff: NonNullable<ReturnType<typeof analysisHandOff>>): Promise<void> {
    const now = setup ?? (await loadSetup());
    await attempt("Find highlights", () =>
      call("start_task", {
        request: { ...handOff, productionPreferences: startPreferences(now.config?.productionDefaults, analysisFor(now)) },
        authContext: auth,
      }),
    );
  }

  void (async () => {
    await Promise.all([firstStart ? startUp() : reload(), readSession(), readSetup()]);
    element.removeAttribute("aria-busy");
  })();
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
// the program's words), then the start with the analysis the settings can run: the full one
// when a language model is ready, else the one from the video's own sound and picture.
export async function addVideo(path: string, say: PageMessages = pageMessages()): Promise<boolean> {
  let duration: number | undefined;
  try {
    duration = await call("probe_source_video", { sourceVideoPath: path });
  } catch (reason) {
    say.notify(`${shortName(fileName(path))} cannot be added: ${errorText(reason)}`, "error");
    return false;
  }
  const setup = await loadSetup();
  const analysis = analysisFor(setup);
  const name = shortName(fileName(path));
  const started = await say.attempt(`Add ${name}`, () =>
    call("start_task", {
      request: {
        sourceVideoPath: path,
        ...(Number.isFinite(duration) ? { sourceDurationSec: duration } : {}),
        productionPreferences: startPreferences(setup.config?.productionDefaults, analysis),
      },
      authContext: auth,
    }),
  );
  if (!started) return false;
  say.notify(
    analysis === SIGNALS_ANALYSIS
      ? `${name} was added. No language model is ready, so its highlights are found from its own sound and picture.`
      : `${name} was added and is being analysed.`,
  );
  return true;
}
