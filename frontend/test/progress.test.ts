import assert from "node:assert/strict";
import { test } from "node:test";
import { ProgressModel, actionsFor, captionsNote, phaseOf, statusLabel } from "../src/progress";

test("time left is unknown until the job has moved over at least a second", () => {
  const m = new ProgressModel();
  assert.equal(m.secondsLeft(), null);
  m.add(0.1, 0);
  assert.equal(m.secondsLeft(), null);
  m.add(0.1, 5000);
  assert.equal(m.secondsLeft(), null, "no movement");
  m.add(0.2, 500);
  const fresh = new ProgressModel();
  fresh.add(0.1, 0);
  fresh.add(0.15, 500);
  assert.equal(fresh.secondsLeft(), null, "half a second is too short to tell");
});

test("time left follows the rate of the recent readings", () => {
  const m = new ProgressModel(60_000);
  m.add(0, 0);
  m.add(0.25, 10_000); // 2.5% a second
  assert.equal(Math.round(m.secondsLeft()!), 30);
  m.add(0.5, 20_000);
  assert.equal(Math.round(m.secondsLeft()!), 20);
  // Readings older than the window stop counting: the job slowed to 1% a second.
  m.add(0.6, 80_000);
  m.add(0.7, 90_000);
  assert.equal(Math.round(m.secondsLeft()!), 30);
  m.add(1, 100_000);
  assert.equal(m.secondsLeft(), 0);
});

test("progress that goes back starts the estimate afresh; odd values are clamped", () => {
  const m = new ProgressModel();
  m.add(0.2, 0);
  m.add(0.6, 10_000);
  m.add(0.1, 11_000); // a new stage
  assert.equal(m.secondsLeft(), null);
  m.add(0.3, 21_000);
  assert.equal(Math.round(m.secondsLeft()!), 35);
  const odd = new ProgressModel();
  odd.add(NaN, 0);
  odd.add(7, 2000);
  assert.equal(odd.secondsLeft(), 0);
});

test("each status has a phase, a label and the actions that fit it", () => {
  const cases: { status: string; phase: string; label: string; pause: boolean; resume: boolean; copy: boolean }[] = [
    { status: "queued", phase: "waiting", label: "Queued", pause: true, resume: false, copy: false },
    { status: "waiting_models", phase: "waiting", label: "Preparing models", pause: true, resume: false, copy: false },
    { status: "running", phase: "working", label: "Analysing", pause: true, resume: false, copy: false },
    { status: "paused", phase: "paused", label: "Paused", pause: false, resume: true, copy: true },
    { status: "interrupted", phase: "paused", label: "Interrupted", pause: false, resume: true, copy: true },
    { status: "completed", phase: "done", label: "Completed", pause: false, resume: false, copy: true },
    { status: "failed", phase: "failed", label: "Failed", pause: false, resume: true, copy: true },
    { status: "local_ai_unavailable", phase: "failed", label: "Local AI unavailable", pause: false, resume: true, copy: true },
    { status: "some_new_stage", phase: "working", label: "some new stage", pause: true, resume: false, copy: false },
  ];
  for (const c of cases) {
    assert.equal(phaseOf(c.status), c.phase, c.status);
    assert.equal(statusLabel(c.status), c.label, c.status);
    const a = actionsFor(c.status, true);
    assert.deepEqual([a.pause, a.resume, a.copy], [c.pause, c.resume, c.copy], c.status);
  }
  assert.equal(actionsFor("completed", true).reanalyse, true);
  assert.equal(actionsFor("completed", false).reanalyse, false, "reanalysis needs the job id");
  assert.equal(actionsFor("running", true).reanalyse, false);
});

test("the project says why its clips carry no captions in the program's words, and nothing when speech was ready", () => {
  const why = "Local ASR runtime is not installed; choose your speech server in Settings";
  const cases: [unknown, string | null][] = [
    [why, `This project's clips carry no captions: ${why}`],
    [`  ${why}\n`, `This project's clips carry no captions: ${why}`],
    [undefined, null],
    [null, null],
    ["", null],
    ["   ", null],
    [42, null],
  ];
  for (const [captionsUnavailable, want] of cases)
    assert.equal(captionsNote({ captionsUnavailable }), want, JSON.stringify(captionsUnavailable));
});

test("the time left shown never goes up while the progress moves forward, and stands while it stands", async () => {
  const { TimeLeftShown } = await import("../src/progress");
  const shown = new TimeLeftShown();
  assert.equal(shown.next(null, 0.1), null, "nothing to show before an estimate");
  assert.equal(shown.next(40, 0.5), 40);
  // The pace dropped: the estimate says 2 minutes at 78 %, but what is left is told at the pace
  // told before, shrinking with the work done.
  const at78 = shown.next(120, 0.78)!;
  assert.ok(Math.abs(at78 - 40 * (0.22 / 0.5)) < 1e-9, String(at78));
  assert.equal(shown.next(null, 0.78), at78, "no estimate: the last one stands");
  assert.equal(shown.next(500, 0.78), at78, "progress that stands keeps the time left where it is");
  assert.equal(shown.next(3, 0.8), 3, "a lower estimate is taken at once");
  // Progress that goes back starts afresh.
  assert.equal(shown.next(90, 0.1), 90);
  assert.equal(shown.next(200, 1), 0);
});
