// What a row of the projects list does: pause, stop (after the question that says what is
// kept), the way on after a pause, a failure or a stop, a link's import tried again, a project
// of the analysis service reanalysed, a copy (after its question), its video located again, and
// delete (after the question that says what goes and what stays). Each runs with its row saying
// what is under way, and the way on is taken as the project stands when the button is pressed:
// a button kept in its place while its row changed may have been drawn for an earlier state.
import { auth, call } from "../../bridge";
import { SIGNALS_ANALYSIS, startPreferences } from "../../analysis_choice";
import { fileName } from "../../format";
import { againQuestion, continueSessions, copyQuestion, STOP_REASON, stopQuestion } from "../../project_state";
import type { Task } from "../../records";
import { locateVideo } from "../../relink";
import { confirmDialog } from "../../ui";
import { forgetSource, type ProjectsState } from "./state";

// The question before a project is deleted, in what goes and what stays.
export function deleteQuestion(title: string, task: Pick<Task, "sourceVideoPath">): { title: string; lines: string[]; confirm: string } {
  return {
    title: `Delete “${title}”?`,
    lines: [
      "This removes the project from Kestrova: its analysis, its highlights, their thumbnails and any clips rendered from it.",
      `The recording itself stays where it is: ${task.sourceVideoPath}`,
      "Clips you exported to other folders are not touched.",
    ],
    confirm: "Delete project",
  };
}

// The analysis mode a start of the way on asks for.
export function analysisModeFor(way: "again" | "full" | "signals", prefs: Record<string, unknown>): string {
  if (way === "signals") return SIGNALS_ANALYSIS;
  if (way === "full") return "full";
  return typeof prefs.analysisMode === "string" ? prefs.analysisMode : "full";
}

const duration = (task: Task) => (typeof task.sourceDurationSec === "number" ? { sourceDurationSec: task.sourceDurationSec } : {});

export class RowCommands {
  constructor(
    private readonly state: ProjectsState,
    private readonly refresh: (key: string) => void,
    private readonly show: (tasks: Task[]) => void,
    private readonly reload: () => Promise<void>,
    private readonly readSession: () => Promise<void>,
  ) {}

  run(key: string, action: string): void {
    const commands: Record<string, (key: string) => Promise<void>> = {
      locate: (k) => this.locate(k),
      pause: (k) => this.pause(k),
      stop: (k) => this.stop(k),
      continue: (k) => this.goOn(k),
      "analyse-again": (k) => this.goOn(k),
      "retry-import": (k) => this.retryImport(k),
      reanalyse: (k) => this.reanalyse(k),
      copy: (k) => this.copy(k),
      delete: (k) => this.remove(k),
    };
    void commands[action]?.(key);
  }

  // Runs one row's action with the row saying what is under way, then shows the answer.
  private async busyWith<T>(key: string, doing: string, work: () => Promise<T | undefined>): Promise<T | undefined> {
    const row = this.state.rows.get(key);
    if (row) {
      row.busy = doing;
      this.refresh(key);
    }
    try {
      return await work();
    } finally {
      const after = this.state.rows.get(key);
      if (after) {
        after.busy = null;
        this.refresh(key);
      }
    }
  }

  private async pause(key: string): Promise<void> {
    const title = this.state.titleOf(key);
    const tasks = await this.busyWith(key, "Pausing…", () => this.state.say.attempt(`Pause ${title}`, () => call("pause_task", { localId: key })));
    if (tasks) this.show(tasks);
    await this.readSession();
  }

  private async stop(key: string): Promise<void> {
    const title = this.state.titleOf(key);
    const q = stopQuestion(title);
    if (!(await confirmDialog(q.title, q.lines, q.confirm))) return;
    const stopped = await this.busyWith(key, "Stopping…", () =>
      this.state.say.attempt(`Stop ${title}`, () => call("abort_local_pipeline", { request: { localId: key, message: STOP_REASON } })),
    );
    if (stopped === false) this.state.say.notify(`There was nothing to stop: the analysis of ${title} had already ended.`);
    await this.reload();
  }

  private async goOn(key: string): Promise<void> {
    const row = this.state.rows.get(key);
    if (!row) return;
    const way = this.state.viewOf(row).way;
    if (way === "continue") return this.continueIt(key);
    if (way === "resume") return this.resume(key, row.task);
    if (way) return this.analyseAgain(key, row.task, way);
  }

  private async continueIt(key: string): Promise<void> {
    const title = this.state.titleOf(key);
    const tasks = await this.busyWith(key, "Continuing…", () =>
      this.state.say.attempt(`Continue ${title}`, () =>
        call("continue_task", { localId: key, sessions: continueSessions([key], this.state.tasks()), authContext: auth }),
      ),
    );
    if (tasks) this.show(tasks);
    else await this.reload();
    await this.readSession();
  }

  private async resume(key: string, task: Task): Promise<void> {
    const title = this.state.titleOf(key);
    const resumed = await this.busyWith(key, "Continuing…", () =>
      this.state.say.attempt(`Continue ${title}`, () => call("resume_task", { localId: key, authContext: auth, ...duration(task) })),
    );
    if (resumed) this.state.say.notify(`${title} goes on from the stages already finished.`);
    await this.reload();
  }

  private async analyseAgain(key: string, task: Task, way: "again" | "full" | "signals"): Promise<void> {
    const title = this.state.titleOf(key);
    const q = againQuestion(title, way);
    if (!(await confirmDialog(q.title, q.lines, q.confirm, false))) return;
    const prefs = task.productionPreferences ?? startPreferences(this.state.setup?.config?.productionDefaults, "full");
    const request = {
      localId: key,
      sourceVideoPath: task.sourceVideoPath,
      ...duration(task),
      ...(way === "again" && task.llmMode ? { recognitionMode: task.llmMode } : {}),
      productionPreferences: { ...prefs, analysisMode: analysisModeFor(way, prefs) },
    };
    const started = await this.busyWith(key, "Starting…", () =>
      this.state.say.attempt(`Analyse ${title}`, () => call("start_task", { request, authContext: auth })),
    );
    if (started) this.state.say.notify(`${title} is being analysed again.`);
    await this.reload();
  }

  // The import goes on from what it already fetched.
  private async retryImport(key: string): Promise<void> {
    if (await this.state.say.attempt("Try the import again", () => call("resume_url_import", { localId: key }))) await this.reload();
  }

  private async reanalyse(key: string): Promise<void> {
    const job = this.state.rows.get(key)?.task.serverJobId;
    if (!job) return;
    if (await this.state.say.attempt("Reanalyse", () => call("reanalyze_task", { jobId: job, authContext: auth }))) await this.reload();
  }

  // The copy keeps its recording's length, so its row says it from the start.
  private async copy(key: string): Promise<void> {
    const source = this.state.rows.get(key)?.task;
    if (!source) return;
    const title = this.state.titleOf(key);
    const q = copyQuestion(title);
    if (!(await confirmDialog(q.title, q.lines, q.confirm, false))) return;
    const request = { sourceLocalId: key, candidateStrategy: source.candidateStrategy ?? "auto", ...duration(source) };
    const made = await this.state.say.attempt("Copy", () => call("copy_task_with_strategy", { request, authContext: auth }));
    if (!made) return;
    this.state.say.notify(`A copy of ${title} is being analysed.`);
    await this.reload();
  }

  private async locate(key: string): Promise<void> {
    const task = this.state.rows.get(key)?.task;
    if (!task) return;
    const updated = await this.busyWith(key, "Locating the video…", () => locateVideo(task, this.state.say));
    if (!updated) return;
    const row = this.state.rows.get(key);
    if (row) forgetSource(row);
    await this.reload();
  }

  private async remove(key: string): Promise<void> {
    const task = this.state.rows.get(key)?.task;
    if (!task) return;
    const same = this.state.tasks().some((t) => t.localId !== key && fileName(t.sourceVideoPath) === fileName(task.sourceVideoPath));
    const q = deleteQuestion(same ? this.state.titleOf(key) : fileName(task.sourceVideoPath) || key, task);
    if (!(await confirmDialog(q.title, q.lines, q.confirm))) return;
    const tasks = await this.state.say.attempt("Delete", () => call("delete_local_project", { localId: key }));
    if (tasks) this.show(tasks);
  }
}
