// What the parts of the projects page share: the rows of the projects on the list, the pause
// session and the analysis the settings can run. The page's parts read it and bring themselves
// up to date when it changes; the program keeps the projects, this is their picture on screen.
import type { AnalysisSetup } from "../../analysis_choice";
import { projectCanRun } from "../../analysis_choice";
import { ProgressModel, TimeLeftShown } from "../../progress";
import { type PauseSession, pauseSessionOf, projectLabel, type RowView, rowView } from "../../project_state";
import type { Task } from "../../records";
import type { PageMessages } from "../../ui";

// One project on the list.
export interface Row {
  task: Task;
  model: ProgressModel;
  shown: TimeLeftShown;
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

export function newRow(task: Task): Row {
  return {
    task,
    model: new ProgressModel(),
    shown: new TimeLeftShown(),
    cover: undefined,
    source: "unknown",
    looked: false,
    sourceChanges: 0,
    clipCount: null,
    busy: null,
  };
}

// The video was pointed elsewhere, or the analysis finished: whether it is there is asked again.
export function forgetSource(row: Row): void {
  row.source = "unknown";
  row.cover = undefined;
  row.looked = false;
  row.sourceChanges += 1;
}

export class ProjectsState {
  readonly rows = new Map<string, Row>();
  session: PauseSession = pauseSessionOf(null);
  setup: AnalysisSetup | null = null;

  constructor(
    readonly say: PageMessages,
    readonly open: (localId: string) => void,
  ) {}

  tasks(): Task[] {
    return [...this.rows.values()].map((r) => r.task);
  }

  // The list's order: newest first.
  order(): string[] {
    return [...this.rows.values()]
      .sort((a, b) => Number(b.task.createdAt) - Number(a.task.createdAt) || a.task.localId.localeCompare(b.task.localId))
      .map((r) => r.task.localId);
  }

  viewOf(row: Row): RowView {
    return rowView(row.task, {
      sourceMissing: row.source === "missing",
      paused: new Set(this.session.taskIds),
      ownCanRun: this.setup ? projectCanRun(row.task, this.setup) : true,
      fullCanRun: this.setup?.full.ready ?? false,
    });
  }

  // A project's name as messages and questions say it, told apart from another of the same video.
  titleOf(key: string): string {
    const row = this.rows.get(key);
    return row ? projectLabel(row.task, this.tasks()) : key;
  }
}
