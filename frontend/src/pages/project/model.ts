// What the parts of a project's page share: the project's record as the program last told it,
// the pause session, the analysis the settings can run, whether its video is where the record
// says, and the action under way from the page. Each part draws itself from it; `changed` tells
// them all that it moved.
import { call, errorText } from "../../bridge";
import { type AnalysisSetup, loadSetup, projectCanRun } from "../../analysis_choice";
import { ProgressModel, TimeLeftShown } from "../../progress";
import { type PauseSession, pauseSessionOf, type RowView, rowView } from "../../project_state";
import type { Task } from "../../records";
import { pageMessages, type PageMessages } from "../../ui";

// The program's refusal to play a source whose file is gone.
export const SOURCE_GONE = "Source video file not found";

export class ProjectModel {
  task: Task | undefined;
  // Every project the program holds, for telling this one apart from another of the same video.
  all: Task[] = [];
  session: PauseSession = pauseSessionOf(null);
  setup: AnalysisSetup | null = null;
  sourceMissing = false;
  // The highlights its analysis gave, once they are read.
  clipCount: number | null = null;
  busy: string | null = null;
  readonly analysis = new ProgressModel();
  readonly shownLeft = new TimeLeftShown();
  readonly say: PageMessages = pageMessages();
  private readonly listeners: (() => void)[] = [];

  constructor(readonly localId: string) {}

  onChange(listener: () => void): void {
    this.listeners.push(listener);
  }

  changed(): void {
    for (const listener of this.listeners) listener();
  }

  // The record from the program's list; false when the project is not (or no longer) there.
  async readTask(): Promise<boolean> {
    const tasks = await this.say.attempt("Project", () => call("get_tasks", {}));
    if (tasks) this.all = tasks.filter((t) => !t.hidden);
    const fresh = tasks?.find((t) => t.localId === this.localId);
    if (!fresh) return false;
    this.task = fresh;
    this.changed();
    return true;
  }

  async readSession(): Promise<void> {
    const state = await call("get_task_processing_state", {}).catch(() => null);
    if (!state) return;
    this.session = pauseSessionOf(state);
    this.changed();
  }

  async readSetup(): Promise<void> {
    this.setup = await loadSetup();
    this.changed();
  }

  // The source's playback address; a source that is gone is told apart from other refusals.
  async readSource(): Promise<{ url: string } | { problem: string }> {
    try {
      const url = await call("resolve_playback_video_path", { localId: this.localId });
      this.sourceMissing = false;
      return { url };
    } catch (reason) {
      const text = errorText(reason);
      this.sourceMissing = text === SOURCE_GONE;
      return { problem: text };
    } finally {
      this.changed();
    }
  }

  // What the project's view offers now, from its record, the pause session and the settings.
  view(current: Task): RowView {
    return rowView(current, {
      sourceMissing: this.sourceMissing,
      paused: new Set(this.session.taskIds),
      ownCanRun: this.setup ? projectCanRun(current, this.setup) : true,
      fullCanRun: this.setup?.full.ready ?? false,
    });
  }

  // Runs an action of the page with its status saying what is under way.
  async busyWith<T>(doing: string, work: () => Promise<T | undefined>): Promise<T | undefined> {
    this.busy = doing;
    this.changed();
    try {
      return await work();
    } finally {
      this.busy = null;
      this.changed();
    }
  }
}
