// What a project offers from its row and its page, and the requests those offers send: pause,
// stop, the way on after a pause or a failure, pointing it at its moved video, a copy; and the
// texts that say what each does before it is done.
import { fromSignals } from "./analysis_choice";
import { fileName, shortName, when } from "./format";
import { actionsFor, phaseOf, statusLabel } from "./progress";
import type { ProcessingState, Task } from "./records";
import { canRetryImport, importFailureText } from "./url_import";

// One paused project handed to the continue commands, with its length so that its analysis
// goes on with the duration it had.
export interface ContinueTaskSession {
  localId: string;
  sourceDurationSec?: number;
}

export function continueSessions(ids: Iterable<string>, tasks: Pick<Task, "localId" | "sourceDurationSec">[]): ContinueTaskSession[] {
  const byId = new Map(tasks.map((t) => [t.localId, t]));
  const out: ContinueTaskSession[] = [];
  const seen = new Set<string>();
  for (const id of ids) {
    if (seen.has(id)) continue;
    seen.add(id);
    const d = byId.get(id)?.sourceDurationSec;
    out.push(typeof d === "number" && Number.isFinite(d) && d > 0 ? { localId: id, sourceDurationSec: d } : { localId: id });
  }
  return out;
}

// The pause session as the processing state tells it; lists that are missing are empty.
export interface PauseSession {
  phase: string;
  taskIds: string[];
  globalTaskIds: string[];
  analysisTaskIds: string[];
}

export function pauseSessionOf(state: Partial<ProcessingState> | null | undefined): PauseSession {
  const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
  return {
    phase: typeof state?.phase === "string" ? state.phase : "running",
    taskIds: list(state?.taskIds),
    globalTaskIds: list(state?.globalTaskIds),
    analysisTaskIds: list(state?.analysisTaskIds),
  };
}

// The chip in the window's head: nothing while work simply runs, the phase while it changes,
// and how many projects wait paused.
export function processingLabel(session: PauseSession): string {
  switch (session.phase) {
    case "pausing":
      return "Pausing…";
    case "paused":
      return "Paused";
    case "resuming":
      return "Resuming…";
    case "pause_failed":
      return "Pause failed";
  }
  const n = session.taskIds.length;
  return n === 0 ? "" : `${n} paused`;
}

// The way on for a project that stopped before its end:
// - "continue": it is in the pause session; continue it from where it was paused;
// - "resume": it failed or was interrupted; its analysis goes on from the work already done;
// - "again": it was cancelled, which cannot go on; analyse it again with its own settings;
// - "full": its own analysis cannot run now, but the full analysis of the current settings can;
// - "signals": no language model can run; analyse it from the video's own sound and picture.
export type WayOn = "continue" | "resume" | "again" | "full" | "signals";

const RESUMABLE = new Set(["failed", "paused", "interrupted", "model_setup_failed", "local_ai_unavailable"]);

export function wayOn(
  task: Pick<Task, "localId" | "status" | "urlImport" | "productionPreferences">,
  pausedIds: ReadonlySet<string>,
  ownAnalysisCanRun: boolean,
  fullCanRun: boolean,
): WayOn | null {
  if (pausedIds.has(task.localId)) return "continue";
  // A link's project goes on with its import first (the page's "Try again").
  if (task.urlImport) return null;
  if (!RESUMABLE.has(task.status) && task.status !== "cancelled") return null;
  if (ownAnalysisCanRun) return task.status === "cancelled" ? "again" : "resume";
  return fullCanRun && !fromSignals(task.productionPreferences?.analysisMode) ? "full" : "signals";
}

export const WAY_ON_LABEL: Record<WayOn, string> = {
  continue: "Continue",
  resume: "Continue",
  again: "Analyse again",
  full: "Analyse again",
  signals: "Analyse from the video",
};

// What a row shows and offers.
export interface RowView {
  // Its video is not where the record says (told as a fault, with the way to locate it).
  missing: boolean;
  chip: string;
  stage: string;
  pause: boolean;
  stop: boolean;
  way: WayOn | null;
  locate: boolean;
  copy: boolean;
  reanalyse: boolean;
}

export function rowView(
  task: Task,
  options: { sourceMissing: boolean; paused: ReadonlySet<string>; ownCanRun: boolean; fullCanRun: boolean },
): RowView {
  const phase = phaseOf(task.status);
  const acts = actionsFor(task.status, Boolean(task.serverJobId));
  const busy = phase === "working" || phase === "waiting";
  // A link's project whose import has not finished has no video yet: it is not missing.
  const missing = options.sourceMissing && !busy && !canRetryImport(task);
  const failed = task.error && phase === "failed" ? task.error : null;
  const words = failed !== null && task.urlImport ? importFailureText(task.urlImport.errorCode, failed) : (failed ?? task.message);
  const way = missing ? null : wayOn(task, options.paused, options.ownCanRun, options.fullCanRun);
  const stopped = task.status === "failed" && task.error === STOP_REASON;
  return {
    missing,
    chip: missing ? "Video missing" : stopped ? "Stopped" : statusLabel(task.status),
    stage: missing ? `The video is no longer at ${task.sourceVideoPath}` : stageText(words) || statusLabel(task.status),
    pause: acts.pause,
    stop: phase === "working",
    way,
    locate: missing && !task.urlImport,
    copy: acts.copy && !options.sourceMissing,
    // Nothing is started that is known to fail: a reanalysis runs the project's own analysis.
    reanalyse: acts.reanalyse && !options.sourceMissing && options.ownCanRun,
  };
}

// The engine's own stage lines ("Running project.build.priority", "Completed media.audio_extract")
// and the program's sentences about its workings in a user's words; every other text of the
// program is shown as it stands.
const NODE_WORDS: [string, string][] = [
  ["resources.sync", "Preparing the analysis"],
  ["media.audio_extract", "Reading the sound"],
  ["media.frame_extract", "Looking through the picture"],
  ["session.segment", "Finding the gameplay"],
  ["game.detect", "Recognising the game"],
  ["candidate.signal_scan", "Listening and looking for exciting moments"],
  ["candidate.", "Choosing the best moments"],
  ["event.localize", "Finding where the action is"],
  ["highlight.select", "Scoring the highlights"],
  ["clip.understand", "Describing the clips"],
  ["clip.production_input", "Preparing the clips"],
  ["caption.refine", "Writing the captions"],
  ["precision.visual", "Framing the clips"],
  ["project.build", "Building the clips"],
  ["content.profanity_filter", "Checking the words"],
];

// Sentences of the program that speak of its own workings, as the page says them to a person:
// the record keeps the program's text (and the log with it).
const PLAIN_WORDS = new Map<string, string>([
  ["Task complete", "Highlights are ready"],
  // The import's preparation: this build has no media components of its own to prepare.
  ["Preparing built-in media components...", "Preparing the import…"],
]);

// What a finished analysis says when the video gave no highlight (instead of "Highlights are ready").
export const NO_HIGHLIGHTS = "No highlights were found in this video";

export function stageText(message: string): string {
  const plain = PLAIN_WORDS.get(message.trim());
  if (plain) return plain;
  const m = /^(Running|Completed) ([a-z0-9_]+(?:\.[a-z0-9_]+)*)(?:\/\S*)?$/.exec(message.trim());
  if (!m) return message;
  const node = m[2];
  const found = NODE_WORDS.find(([key]) =>
    key.endsWith(".") ? node.startsWith(key) : node === key || node.startsWith(`${key}.`),
  );
  const words = found ? found[1] : "Analysing";
  return m[1] === "Completed" ? `${words}: done` : `${words}…`;
}

// The questions asked before what cannot be taken back, in what they keep and what they redo.
export function stopQuestion(title: string): { title: string; lines: string[]; confirm: string } {
  return {
    title: `Stop the analysis of “${title}”?`,
    lines: [
      "The analysis stops now and the project is marked as stopped.",
      "Kept: the recording, every stage the analysis has finished, its highlights so far and any rendered clips.",
      "Continue takes it up again from the finished stages.",
    ],
    confirm: "Stop analysis",
  };
}

export const STOP_REASON = "Stopped on request; Continue goes on from the finished stages.";

export function copyQuestion(title: string): { title: string; lines: string[]; confirm: string } {
  return {
    title: `Copy “${title}”?`,
    lines: [
      "The copy is a new project of the same recording, and Kestrova analyses the whole video again for it.",
      "This project and its highlights stay as they are.",
    ],
    confirm: "Copy and analyse again",
  };
}

export function againQuestion(title: string, way: "again" | "full" | "signals"): { title: string; lines: string[]; confirm: string } {
  const how =
    way === "signals"
      ? "No language model is ready, so its highlights are found from the video's own sound and picture."
      : way === "full"
        ? "It is analysed in full with the language model of your settings."
        : "It is analysed with its own settings.";
  return {
    title: `Analyse “${title}” again?`,
    lines: [`The analysis starts again from the beginning. ${how}`, "The recording stays where it is."],
    confirm: "Analyse again",
  };
}

export function fullQuestion(title: string): { title: string; lines: string[]; confirm: string } {
  return {
    title: `Analyse “${title}” in full?`,
    lines: [
      "The whole video is analysed again with the language model of your settings.",
      "Its highlights are replaced by those of the full analysis; clips rendered so far stay where they are.",
    ],
    confirm: "Analyse in full",
  };
}

// A project's name as its questions and messages say it: its video's file name, shortened; when
// another project of the list has a video of that name (a copy, the same match recorded twice),
// the time it was added too, so that the questions tell the two apart.
type Named = Pick<Task, "localId" | "sourceVideoPath" | "createdAt">;
export function projectLabel(task: Named, others: Iterable<Named>, added: (createdAt: string) => string = when): string {
  const name = fileName(task.sourceVideoPath) || task.localId;
  for (const other of others)
    if (other.localId !== task.localId && (fileName(other.sourceVideoPath) || other.localId) === name)
      return `${shortName(name)} (added ${added(task.createdAt)})`;
  return shortName(name);
}
