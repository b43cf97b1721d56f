import assert from "node:assert/strict";
import { test } from "node:test";
import {
  continueSessions,
  pauseSessionOf,
  processingLabel,
  rowView,
  stageText,
  STOP_REASON,
  wayOn,
  type WayOn,
} from "../src/project_state";
import type { Task } from "../src/records";

const task = (status: string, extra: Partial<Task> = {}): Task => ({
  localId: "p1",
  status,
  progress: 0.4,
  message: "Task failed",
  sourceVideoPath: "/videos/match.mp4",
  createdAt: "1765000000",
  updatedAt: "1765000000",
  ...extra,
});

test("continue sends one session per paused project, with its length when known", () => {
  const tasks = [
    { localId: "a", sourceDurationSec: 2700.5 },
    { localId: "b", sourceDurationSec: null },
    { localId: "c", sourceDurationSec: NaN },
  ];
  assert.deepEqual(continueSessions(["a", "b", "c", "a", "gone"], tasks), [
    { localId: "a", sourceDurationSec: 2700.5 },
    { localId: "b" },
    { localId: "c" },
    { localId: "gone" },
  ]);
  assert.deepEqual(continueSessions([], tasks), []);
});

test("the pause session reads what the processing state carries, and the head says only what matters", () => {
  const empty = pauseSessionOf(null);
  assert.deepEqual(empty, { phase: "running", taskIds: [], globalTaskIds: [], analysisTaskIds: [] });
  assert.equal(processingLabel(empty), "", "nothing while work simply runs");
  const cases: [unknown, string][] = [
    [{ phase: "running", taskIds: ["a", "b"] }, "2 paused"],
    [{ phase: "pausing", taskIds: [] }, "Pausing…"],
    [{ phase: "paused", taskIds: ["a"] }, "Paused"],
    [{ phase: "resuming" }, "Resuming…"],
    [{ phase: "pause_failed" }, "Pause failed"],
    [{ phase: "running", taskIds: "a" }, ""],
  ];
  for (const [state, want] of cases) assert.equal(processingLabel(pauseSessionOf(state as never)), want, JSON.stringify(state));
  assert.deepEqual(pauseSessionOf({ phase: "running", taskIds: ["a", 3 as never], globalTaskIds: ["a"] }).taskIds, ["a"]);
});

test("the way on after a pause or a failure: continue, resume, or analyse again with what can run", () => {
  interface Case {
    status: string;
    paused: boolean;
    own: boolean; // the project's own analysis can run
    full: boolean; // the settings' full analysis can run
    signals?: boolean; // the project was analysed from its signals
    url?: boolean;
    want: WayOn | null;
  }
  const cases: Case[] = [
    { status: "paused", paused: true, own: false, full: false, want: "continue" },
    { status: "running", paused: true, own: true, full: true, want: "continue" },
    { status: "paused", paused: false, own: true, full: true, want: "resume" },
    { status: "failed", paused: false, own: true, full: false, want: "resume" },
    { status: "interrupted", paused: false, own: true, full: false, want: "resume" },
    { status: "model_setup_failed", paused: false, own: false, full: false, want: "signals" },
    { status: "local_ai_unavailable", paused: false, own: false, full: true, want: "full" },
    { status: "failed", paused: false, own: false, full: true, signals: true, want: "signals" },
    { status: "cancelled", paused: false, own: true, full: true, want: "again" },
    { status: "completed", paused: false, own: true, full: true, want: null },
    { status: "running", paused: false, own: true, full: true, want: null },
    { status: "unsupported_content", paused: false, own: true, full: true, want: null },
    { status: "failed", paused: false, own: true, full: true, url: true, want: null },
  ];
  for (const c of cases) {
    const t = task(c.status, {
      productionPreferences: { analysisMode: c.signals ? "candidate_render" : "full" },
      urlImport: c.url ? { sourceUrl: "https://x/v.mp4", sourceType: "direct_mp4" } : null,
    });
    assert.equal(wayOn(t, new Set(c.paused ? ["p1"] : []), c.own, c.full), c.want, JSON.stringify(c));
  }
});

test("a row says what it shows and offers what fits: a moved video first of all", () => {
  const opts = { sourceMissing: false, paused: new Set<string>(), ownCanRun: true, fullCanRun: true };
  const running = rowView(task("running", { message: "Running project.build.priority" }), opts);
  assert.deepEqual([running.pause, running.stop, running.way, running.copy], [true, true, null, false]);
  assert.equal(running.stage, "Building the clips…");
  const queued = rowView(task("queued", { message: "Waiting for previous local task" }), opts);
  assert.deepEqual([queued.pause, queued.stop], [true, false], "a queued job is paused, not stopped");
  assert.equal(queued.stage, "Waiting for previous local task");
  const failed = rowView(task("failed", { error: "Custom LLM API key is missing" }), opts);
  assert.equal(failed.stage, "Custom LLM API key is missing", "the program's words as they stand");
  assert.equal(failed.way, "resume");
  const gone = rowView(task("completed", { message: "Task complete" }), { ...opts, sourceMissing: true });
  assert.equal(gone.chip, "Video missing", "never Completed for a project whose video is gone");
  assert.equal(gone.stage, "The video is no longer at /videos/match.mp4");
  assert.deepEqual([gone.locate, gone.copy], [true, false]);
  const analysed = task("completed", { message: "Task complete", serverJobId: "job-1" });
  assert.equal(rowView(analysed, opts).reanalyse, true);
  assert.equal(rowView(analysed, { ...opts, ownCanRun: false }).reanalyse, false, "its own analysis cannot run now");
  const stopped = rowView(task("failed", { error: STOP_REASON }), opts);
  assert.equal(stopped.chip, "Stopped");
  assert.equal(stopped.way, "resume");
  // A link's project whose import failed has no video yet: its failure is told, not a missing video.
  const imported = task("failed", {
    error: "Kestrova could not reach the video site. Check that this computer is connected to the internet, then try again.",
    urlImport: { sourceUrl: "https://www.youtube.com/watch?v=x", sourceType: "youtube", errorCode: "yt_dlp_extract_failed" },
  });
  const failedImport = rowView(imported, { ...opts, sourceMissing: true });
  assert.deepEqual([failedImport.missing, failedImport.chip, failedImport.locate], [false, "Failed", false]);
  assert.equal(failedImport.stage, imported.error);
  const goneWhileRunning = rowView(task("running"), { ...opts, sourceMissing: true });
  assert.equal(goneWhileRunning.locate, false, "nothing of a running project is relinked");
});

test("the engine's stage lines speak a user's words; the program's sentences stand", () => {
  const cases: [string, string][] = [
    ["Running project.build.priority", "Building the clips…"],
    ["Completed media.audio_extract", "Reading the sound: done"],
    ["Running candidate.signal_scan", "Listening and looking for exciting moments…"],
    ["Running candidate.rank_select", "Choosing the best moments…"],
    ["Running precision.visual.aggregate/clip-2", "Framing the clips…"],
    ["Running some.new_node", "Analysing…"],
    ["Speech recognition is unavailable; clips get no captions", "Speech recognition is unavailable; clips get no captions"],
    ["Paused. Select Continue to resume from saved progress.", "Paused. Select Continue to resume from saved progress."],
    ["Running late", "Analysing…"],
    ["Task complete", "Highlights are ready"],
    ["Preparing built-in media components...", "Preparing the import…"],
    ["", ""],
  ];
  for (const [message, want] of cases) assert.equal(stageText(message), want, message);
});
