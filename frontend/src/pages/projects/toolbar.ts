// The projects page's "Pause all" and "Continue all": offered only while something runs or
// waits paused. The projects the last "Pause all" paused go on together; projects paused one by
// one before it go on after them, each from its own pause.
import { auth, call } from "../../bridge";
import { button } from "../../dom";
import { phaseOf } from "../../progress";
import { continueSessions, type PauseSession } from "../../project_state";
import type { Task } from "../../records";
import type { ProjectsState } from "./state";

// Whether each of the two is offered, and why not when it is not.
export function toolbarOffers(running: boolean, session: PauseSession): { pause: string | null; resume: string | null } {
  return {
    pause: running ? null : "Nothing is running",
    resume: session.taskIds.length ? null : "Nothing is paused",
  };
}

// The projects of the pause session that go on by themselves, after the last "Pause all"'s.
export function pausedOnTheirOwn(session: PauseSession): string[] {
  return session.taskIds.filter((id) => !session.globalTaskIds.includes(id));
}

export function projectsToolbar(
  state: ProjectsState,
  show: (tasks: Task[]) => void,
  readSession: () => Promise<void>,
): { pauseAll: HTMLButtonElement; continueAll: HTMLButtonElement; refresh(): void } {
  const pauseAll = button("Pause all", () => void pauseEverything(), { id: "pause-all" });
  const continueAll = button("Continue all", () => void continueEverything(), { id: "continue-all" });

  function refresh(): void {
    const running = [...state.rows.values()].some((r) => {
      const phase = phaseOf(r.task.status);
      return phase === "working" || phase === "waiting" || state.viewOf(r).pause;
    });
    const offers = toolbarOffers(running, state.session);
    pauseAll.disabled = offers.pause !== null;
    pauseAll.title = offers.pause ?? "";
    continueAll.disabled = offers.resume !== null;
    continueAll.title = offers.resume ?? "";
  }

  async function pauseEverything(): Promise<void> {
    pauseAll.disabled = true;
    const tasks = await state.say.attempt("Pause all", () => call("pause_all_tasks", {}));
    pauseAll.disabled = false;
    if (tasks) show(tasks);
    await readSession();
  }

  async function continueEverything(): Promise<void> {
    continueAll.disabled = true;
    const session = state.session;
    let tasks: Task[] | undefined;
    if (session.globalTaskIds.length)
      tasks = await state.say.attempt("Continue all", () =>
        call("continue_all_tasks", { sessions: continueSessions(session.taskIds, state.tasks()), authContext: auth }),
      );
    for (const id of pausedOnTheirOwn(session)) {
      const more = await state.say.attempt(`Continue ${state.titleOf(id)}`, () =>
        call("continue_task", { localId: id, sessions: continueSessions([id], state.tasks()), authContext: auth }),
      );
      if (more) tasks = more;
    }
    if (tasks) show(tasks);
    await readSession();
  }

  return { pauseAll, continueAll, refresh };
}
