import assert from "node:assert/strict";
import { test } from "node:test";
import type { ArtifactBundle, Highlight, Task } from "../src/records";
import { installFakeDom } from "./fake_dom";

installFakeDom();
// The shell as the page sees it: each command answered from the table, or refused in its words.
let answers: Record<string, (args: any) => unknown> = {};
(globalThis as any).window = {
  __KESTROVA__: {
    invoke: async (name: string, args: unknown) => {
      const answer = answers[name];
      if (!answer) throw new Error(`Command ${name} not found`);
      return answer(args);
    },
    listen: () => () => undefined,
  },
};

const task = (status: string, extra: Partial<Task> = {}): Task => ({
  localId: "p1",
  status,
  progress: 0.5,
  message: "",
  sourceVideoPath: "/videos/match.mp4",
  createdAt: "1",
  updatedAt: "1",
  ...extra,
});

test("the status line's actions keep their two slots: the way on, and Stop", async () => {
  const { statusSlots } = await import("../src/pages/project/status");
  const { rowView, STOP_REASON } = await import("../src/project_state");
  const opts = { sourceMissing: false, paused: new Set<string>(), ownCanRun: true, fullCanRun: true };
  const cases: [string, Task, string | null, boolean][] = [
    ["running", task("running"), "pause", true],
    ["completed", task("completed"), null, false],
    ["stopped", task("failed", { error: STOP_REASON }), "continue", false],
    ["failed", task("failed", { error: "The model is not loaded" }), "continue", false],
  ];
  for (const [name, t, go, stop] of cases) {
    const slots = statusSlots(rowView(t, opts), false);
    assert.deepEqual(slots.map((s) => [s.slot, s.room]), [["go", "Pause"], ["stop", "Stop"]], name);
    assert.equal(slots[0].action?.name ?? null, go, name);
    assert.equal(slots[1].action !== null, stop, name);
  }
  const paused = statusSlots(rowView(task("running"), { ...opts, paused: new Set(["p1"]) }), true);
  assert.equal(paused[0].action?.label, "Continue");
  assert.equal(paused[0].action?.enabled, false, "disabled while an action runs");
});

test("no captions: one sentence of what it means, the program's reasons kept for Details", async () => {
  const { captionsWords } = await import("../src/pages/project/status");
  const chained =
    "The local speech runtime is not available in this build: This build has no Local AI runtime signing key; runtime packages are refused; choose your speech server in Settings";
  const words = captionsWords(chained);
  assert.match(words, /^This project's clips carry no captions: speech recognition could not run/);
  for (const inner of ["signing key", "runtime package", "this build"]) assert.ok(!words.includes(inner), inner);
  assert.equal(captionsWords(""), "");
});

test("a highlight's captions come from whichever field has timed text, and show at their times", async () => {
  const { captionAt, captionsOf } = await import("../src/pages/project/player");
  const x = {
    id: "h",
    start_sec: 0,
    end_sec: 10,
    captions: [{ start_sec: 1, end_sec: 2, text: " gg " }, { start: 3, end: 4, text: "" }, "odd"],
    transcript: { segments: [{ start: 5, end: 6, text: "wow" }] },
  } as unknown as Highlight;
  const lines = captionsOf(x);
  assert.deepEqual(lines, [
    { start: 1, end: 2, text: "gg" },
    { start: 5, end: 6, text: "wow" },
  ]);
  assert.equal(captionAt(lines, 1.5), "gg");
  assert.equal(captionAt(lines, 2), null, "a line ends where its end is");
  assert.equal(captionAt(lines, 5.5), "wow");
});

test("highlights by score, the clip as its saved edit plays it, and the requests of the page", async () => {
  const { highlightsOf } = await import("../src/pages/project/highlights");
  const bundle = {
    manifest: {
      highlights: [
        { id: "low", start_sec: 1, end_sec: 2, score: 0.2 },
        { id: "bad", start_sec: "x", end_sec: 2 },
        { id: "high", start_sec: 3, end_sec: 9, score: 0.9 },
      ],
    },
  } as unknown as ArtifactBundle;
  assert.deepEqual(highlightsOf(bundle).map((x) => x.id), ["high", "low"]);
  assert.deepEqual(highlightsOf(undefined), []);
  const { spanOf } = await import("../src/pages/project/highlight_row");
  const x = { id: "h", start_sec: 65, end_sec: 80, title: "" } as Highlight;
  assert.deepEqual(spanOf(x), { title: "Highlight at 1:05", startSec: 65, endSec: 80 });
  assert.deepEqual(spanOf(x, { title: "Edited", startSec: 66, endSec: 70 }), { title: "Edited", startSec: 66, endSec: 70 });
  const { exportedText } = await import("../src/pages/project/exports");
  assert.equal(exportedText("/out/clip.mp4"), "Exported to /out/clip.mp4");
  assert.equal(exportedText(undefined), "");
  const { fullAnalysisRequest } = await import("../src/pages/project/analysis_actions");
  const request = fullAnalysisRequest(task("completed", { sourceDurationSec: 60, productionPreferences: { analysisMode: "candidate_render", reframe: "9:16" } }));
  assert.deepEqual(request, {
    localId: "p1",
    sourceVideoPath: "/videos/match.mp4",
    sourceDurationSec: 60,
    productionPreferences: { analysisMode: "full", reframe: "9:16" },
  });
});

test("the page's record: a video that is gone is told apart from other refusals", async () => {
  const { ProjectModel, SOURCE_GONE } = await import("../src/pages/project/model");
  const model = new ProjectModel("p1");
  let changes = 0;
  model.onChange(() => (changes += 1));
  answers = { get_tasks: () => [task("completed"), task("completed", { localId: "p2", hidden: true })] };
  assert.equal(await model.readTask(), true);
  assert.equal(model.all.length, 1, "hidden projects are not among the others");
  answers.resolve_playback_video_path = () => {
    throw new Error(SOURCE_GONE);
  };
  assert.deepEqual(await model.readSource(), { problem: SOURCE_GONE });
  assert.equal(model.sourceMissing, true);
  assert.equal(model.view(model.task!).locate, true);
  answers.resolve_playback_video_path = () => "http://127.0.0.1:9/media/t";
  assert.deepEqual(await model.readSource(), { url: "http://127.0.0.1:9/media/t" });
  assert.equal(model.sourceMissing, false);
  answers.resolve_playback_video_path = () => {
    throw new Error("Task not found");
  };
  await model.readSource();
  assert.equal(model.sourceMissing, false, "another refusal is not a missing video");
  const busy = await model.busyWith("Pausing…", async () => model.busy);
  assert.equal(busy, "Pausing…");
  assert.equal(model.busy, null);
  assert.ok(changes >= 5);
  answers = {};
  assert.equal(await model.readTask(), false, "a project the program no longer answers");
});

test("a moment the signals found is named and explained in a person's words; other words stand", async () => {
  const { highlightReason, highlightTitle } = await import("../src/highlight_words");
  assert.equal(highlightTitle("Candidate at 0:29"), "Moment at 0:29");
  assert.equal(highlightTitle("Ace clutch"), "Ace clutch");
  assert.equal(
    highlightReason("generic highlight signals: audio_energy, audio_burst, visual_change; strategy: sliding_window"),
    "It stood out by loud sound, a sudden burst of sound and quick changes in the picture.",
  );
  assert.equal(highlightReason("generic highlight signals: ; strategy: sliding_window"), "It stood out from the rest of the video.");
  assert.equal(highlightReason("Loud reaction and a kill feed burst"), "Loud reaction and a kill feed burst");
  const { spanOf } = await import("../src/pages/project/highlight_row");
  assert.equal(spanOf({ id: "h", start_sec: 29, end_sec: 40, title: "Candidate at 0:29" } as Highlight).title, "Moment at 0:29");
});
