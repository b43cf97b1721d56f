// Pointing a project at its video again after the file was moved or renamed: the person picks
// the file in the dialog and the program checks it (a readable video of the project's length,
// outside Kestrova's own files); its refusal is shown in its own words and nothing changes.
// Another recording of the same length is taken, but its project is analysed again.
import { call } from "./bridge";
import { chooseVideo } from "./file_choice";
import { fileName, shortName } from "./format";
import type { Task } from "./records";
import type { PageMessages } from "./ui";

export const LOCATE_DIALOG_TITLE = "Locate the original video";

export async function locateVideo(task: Task, say: PageMessages): Promise<Task | null> {
  const name = shortName(fileName(task.sourceVideoPath) || task.localId);
  // Each answer replaces what the earlier tries of this project said.
  const topic = `locate:${task.localId}`;
  const path = await say.attempt("Locate the video", () => chooseVideo(LOCATE_DIALOG_TITLE), topic);
  if (!path) return null;
  const updated = await say.attempt(
    `Locate the video of ${name}`,
    () => call("relink_task_source", { localId: task.localId, sourceVideoPath: path }),
    topic,
  );
  if (!updated) return null;
  // A video of the project's length that is another recording comes back with its analysis
  // marked for a new run, and its message says so.
  const another = updated.status !== task.status || updated.message !== task.message;
  if (another) say.notify(updated.message, "info", topic);
  else say.notify(`${name} plays and renders again from ${shortName(fileName(path))}.`, "info", topic);
  return updated;
}
