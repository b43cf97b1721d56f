// What a project's page does with its analysis: pause it, stop it after the question that says
// what is kept, the way on (continue after a pause; resume after a failure or a stop, from the
// finished stages), "Analyse in full" for a project analysed from its signals, and its video
// located again after it was moved. The way on is taken as the project stands when the button
// is pressed: a button kept in place may have been drawn for an earlier state.
import { auth, call } from "../../bridge";
import { continueSessions, fullQuestion, projectLabel, STOP_REASON, stopQuestion } from "../../project_state";
import type { Task } from "../../records";
import { locateVideo } from "../../relink";
import { confirmDialog } from "../../ui";
import type { ProjectModel } from "./model";

const duration = (task: Task) => (typeof task.sourceDurationSec === "number" ? { sourceDurationSec: task.sourceDurationSec } : {});

// The request that analyses a project again in full, with its own choices otherwise.
export function fullAnalysisRequest(task: Task): Record<string, unknown> {
  return {
    localId: task.localId,
    sourceVideoPath: task.sourceVideoPath,
    ...duration(task),
    productionPreferences: { ...(task.productionPreferences ?? {}), analysisMode: "full" },
  };
}

export class AnalysisActions {
  constructor(
    private readonly model: ProjectModel,
    private readonly relinked: (task: Task) => Promise<void>,
  ) {}

  private title(task: Task): string {
    return projectLabel(task, this.model.all);
  }

  async pause(): Promise<void> {
    const { model } = this;
    await model.busyWith("Pausing…", () => model.say.attempt("Pause", () => call("pause_task", { localId: model.localId })));
    await Promise.all([model.readTask(), model.readSession()]);
  }

  async stop(): Promise<void> {
    const { model } = this;
    if (!model.task) return;
    const q = stopQuestion(this.title(model.task));
    if (!(await confirmDialog(q.title, q.lines, q.confirm))) return;
    const request = { localId: model.localId, message: STOP_REASON };
    const stopped = await model.busyWith("Stopping…", () => model.say.attempt("Stop", () => call("abort_local_pipeline", { request })));
    if (stopped === false) model.say.notify("There was nothing to stop: the analysis had already ended.");
    await model.readTask();
  }

  async goOn(): Promise<void> {
    const { model } = this;
    const current = model.task;
    if (!current) return;
    const way = model.view(current).way;
    if (way === "continue")
      await model.busyWith("Continuing…", () =>
        model.say.attempt("Continue", () =>
          call("continue_task", { localId: model.localId, sessions: continueSessions([model.localId], [current]), authContext: auth }),
        ),
      );
    else if (way === "resume")
      await model.busyWith("Continuing…", () =>
        model.say.attempt("Continue", () => call("resume_task", { localId: model.localId, authContext: auth, ...duration(current) })),
      );
    else return;
    await Promise.all([model.readTask(), model.readSession()]);
  }

  // A project analysed from its signals, analysed again with the language model of the settings.
  async analyseInFull(): Promise<void> {
    const { model } = this;
    const current = model.task;
    if (!current) return;
    const q = fullQuestion(this.title(current));
    if (!(await confirmDialog(q.title, q.lines, q.confirm, false))) return;
    const request = fullAnalysisRequest(current) as never;
    const started = await model.busyWith("Starting…", () =>
      model.say.attempt("Analyse in full", () => call("start_task", { request, authContext: auth })),
    );
    if (!started) return;
    model.task = started;
    model.analysis.reset();
    model.shownLeft.reset();
    model.changed();
  }

  async locate(): Promise<void> {
    const { model } = this;
    const current = model.task;
    if (!current) return;
    const updated = await model.busyWith("Locating the video…", () => locateVideo(current, model.say));
    if (!updated) return;
    model.task = updated;
    await this.relinked(updated);
  }
}
