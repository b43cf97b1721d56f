// The projects page: every project with its cover, status, stage, progress and time left, and
// the ways to add one (the file dialog, a file dropped on the window, a link). From its row a
// project is paused, stopped, continued or analysed again, pointed at its moved video, copied
// or deleted; the toolbar pauses and continues all work.
//
// Its parts (pages/projects/): the list and its rows, what a row does, the toolbar, the link
// form and the notices, over one ProjectsState that they share.
import { auth, call, errorText } from "../bridge";
import { button, h } from "../dom";
import { on } from "../events";
import { analysisFor, loadSetup, SIGNALS_ANALYSIS, startPreferences } from "../analysis_choice";
import { chooseVideo, VIDEO_EXTENSIONS } from "../file_choice";
import { analysisHandOff, importFailure } from "../url_import";
import { fileName, shortName } from "../format";
import { pauseSessionOf } from "../project_state";
import type { Task } from "../records";
import { pageMessages, type PageMessages } from "../ui";
import { gettingStarted } from "./getting_started";
import { libraryLine } from "./library_line";
import { RowCommands } from "./projects/commands";
import { linkForm } from "./projects/link_form";
import { ProjectList } from "./projects/list";
import { analysisNotice, offerResume } from "./projects/notices";
import { forgetSource, ProjectsState } from "./projects/state";
import { projectsToolbar } from "./projects/toolbar";

export { VIDEO_EXTENSIONS };

// The first projects page of this page load runs the start-up recovery.
let firstStart = true;

export interface ProjectsPage {
  element: HTMLElement;
  reload(): Promise<void>;
  dispose(): void;
}

export function projectsPage(open: (localId: string) => void): ProjectsPage {
  const page = new ProjectsView(new ProjectsState(pageMessages(), open));
  void page.start(firstStart);
  firstStart = false;
  return { element: page.element, reload: () => page.reload(), dispose: () => page.dispose() };
}

class ProjectsView {
  private readonly commands = new RowCommands(
    this.state,
    (key) => this.list.refresh(key),
    (tasks) => this.show(tasks),
    () => this.reload(),
    () => this.readSession(),
  );
  private readonly list = new ProjectList(
    this.state,
    (key, action) => this.commands.run(key, action),
    (phaseChanged) => phaseChanged && this.toolbar.refresh(),
    () => this.scheduleReload(),
  );
  private readonly toolbar = projectsToolbar(this.state, (tasks) => this.show(tasks), () => this.readSession());
  private readonly library = libraryLine((stats) => this.list.learn(stats));
  private readonly notice = analysisNotice();
  private readonly link = linkForm(this.state.say, () => this.reload());
  private readonly count = h("span", { class: "count", attrs: { "aria-live": "polite" } });
  private readonly empty = h(
    "div",
    { class: "empty", id: "task-empty", hidden: true },
    h("p", {}, "No projects yet."),
    h("p", {}, "Add a recording with “Add video”, or drop a video file anywhere on this window."),
    h("p", {}, "Or look around a finished project first: ", button("Open the sample project", () => void this.openSample(), { id: "open-sample" })),
    gettingStarted(),
  );
  readonly element = h(
    "section",
    { class: "page projects", attrs: { "aria-labelledby": "projects-title", "aria-busy": "true" } },
    h(
      "div",
      { class: "page-head" },
      h("h1", { id: "projects-title" }, "Projects"),
      this.count,
      this.library.element,
      h(
        "div",
        { class: "toolbar" },
        button("Add video…", () => void this.addFromDialog(), { class: "primary", id: "add-video" }),
        button("Add from a link…", () => this.link.toggle(), { id: "add-link" }),
        this.toolbar.pauseAll,
        this.toolbar.continueAll,
      ),
    ),
    this.notice.element,
    this.link.element,
    this.empty,
    this.list.element,
  );
  private readonly unlisten = [
    on("task-processing-state", (state) => this.showSession(state)),
    on("url-import-event", (e) => this.imported(e)),
    on("project-source-updated", (p) => {
      const row = this.state.rows.get(p.localId);
      if (row) forgetSource(row);
      this.scheduleReload();
    }),
  ];
  private reloadTimer = 0;

  constructor(private readonly state: ProjectsState) {}

  async start(first: boolean): Promise<void> {
    await Promise.all([first ? this.startUp() : this.reload(), this.readSession(), this.readSetup()]);
    this.element.removeAttribute("aria-busy");
  }

  async reload(): Promise<void> {
    const tasks = await this.state.say.attempt("Projects", () => call("get_tasks", {}));
    if (tasks) this.show(tasks);
  }

  dispose(): void {
    for (const off of this.unlisten) off();
    this.list.dispose();
    this.library.dispose();
    window.clearTimeout(this.reloadTimer);
  }

  private show(tasks: Task[]): void {
    const keys = this.list.show(tasks);
    this.empty.hidden = keys.length > 0;
    this.count.textContent = keys.length ? `${keys.length} project${keys.length === 1 ? "" : "s"}` : "";
    this.library.refresh(new Map(keys.map((k) => [k, this.state.rows.get(k)!.task.sourceVideoPath])));
    this.toolbar.refresh();
    // When the list first stood on screen, for the window tests' bound.
    if (!performance.getEntriesByName("projects-shown").length) performance.mark("projects-shown");
  }

  private showSession(state: unknown): void {
    this.state.session = pauseSessionOf(state as never);
    this.list.refreshShown();
    this.toolbar.refresh();
  }

  private async readSession(): Promise<void> {
    const state = await this.state.say.attempt("Processing state", () => call("get_task_processing_state", {}));
    if (state) this.showSession(state);
  }

  // Which analysis new videos get, said before one is added; rows learn from it whether a
  // project's own analysis can run again.
  private async readSetup(): Promise<void> {
    this.state.setup = await loadSetup();
    this.notice.refresh(this.state.setup);
    this.list.refreshShown();
  }

  // At the page's start the program marks unfinished work as interrupted and hands over what
  // can be resumed, once; the page offers to resume it.
  private async startUp(): Promise<void> {
    const tasks = await this.state.say.attempt("Projects", () => call("mark_interrupted_tasks", {}));
    if (tasks) this.show(tasks);
    const resumable = await this.state.say.attempt("Interrupted projects", () => call("claim_startup_recovery_tasks", {}));
    if (resumable && resumable.length) offerResume(resumable.length, this.empty, this.state.say, () => this.reload());
  }

  // The program places its sample project (a finished analysis with a rendered clip) once and
  // answers the same project on every later request.
  private async openSample(): Promise<void> {
    const task = await this.state.say.attempt("Sample project", () => call("install_sample_project", {}));
    if (!task) return;
    await this.reload();
    this.state.open(task.localId);
  }

  private async addFromDialog(): Promise<void> {
    const picked = await this.state.say.attempt("Add video", () => chooseVideo("Add a video"));
    if (picked && (await addVideo(picked, this.state.say))) await this.reload();
  }

  private imported(e: Parameters<typeof importFailure>[0]): void {
    const failure = importFailure(e);
    if (failure) this.state.say.notify(failure, "error");
    const handOff = analysisHandOff(e);
    if (handOff) void this.startImported(handOff).then(() => this.scheduleReload());
    else if (e.status === "downloaded") this.scheduleReload();
  }

  // A finished import that asked for its analysis gets the analysis the settings can run.
  private async startImported(handOff: NonNullable<ReturnType<typeof analysisHandOff>>): Promise<void> {
    const now = this.state.setup ?? (await loadSetup());
    const productionPreferences = startPreferences(now.config?.productionDefaults, analysisFor(now));
    await this.state.say.attempt("Find highlights", () =>
      call("start_task", { request: { ...handOff, productionPreferences }, authContext: auth }),
    );
  }

  private scheduleReload(): void {
    if (this.reloadTimer) return;
    this.reloadTimer = window.setTimeout(() => {
      this.reloadTimer = 0;
      void this.reload();
    }, 300);
  }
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
