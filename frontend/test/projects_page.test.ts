import assert from "node:assert/strict";
import { test } from "node:test";
import type { Task } from "../src/records";
import { elements, FakeElement, installFakeDom } from "./fake_dom";

installFakeDom();

const task = (status: string, extra: Partial<Task> = {}): Task => ({
  localId: "p1",
  status,
  progress: 0.4,
  message: "",
  sourceVideoPath: "/videos/match.mp4",
  createdAt: "1765000000",
  updatedAt: "1765000000",
  ...extra,
});
const options = { sourceMissing: false, paused: new Set<string>(), ownCanRun: true, fullCanRun: false };

test("a row's actions stand in the same slots whatever state its project is in", async () => {
  const { rowSlots } = await import("../src/pages/projects/row");
  const { rowView, STOP_REASON } = await import("../src/project_state");
  interface Case {
    name: string;
    task: Task;
    missing?: boolean;
    paused?: boolean;
    go: string | null;
    stop: boolean;
    copy: boolean;
  }
  const cases: Case[] = [
    { name: "running", task: task("running"), go: "pause", stop: true, copy: false },
    { name: "queued", task: task("queued"), go: "pause", stop: false, copy: false },
    { name: "completed", task: task("completed"), go: null, stop: false, copy: true },
    { name: "paused", task: task("paused"), paused: true, go: "continue", stop: false, copy: true },
    { name: "pausing", task: task("running"), paused: true, go: "continue", stop: true, copy: false },
    { name: "stopped", task: task("failed", { error: STOP_REASON }), go: "continue", stop: false, copy: true },
    { name: "video missing", task: task("completed"), missing: true, go: "locate", stop: false, copy: false },
    {
      name: "import failed",
      task: task("failed", { urlImport: { sourceUrl: "https://x/v", sourceType: "youtube" } }),
      go: "retry-import",
      stop: false,
      copy: true,
    },
  ];
  for (const c of cases) {
    const view = rowView(c.task, { ...options, sourceMissing: !!c.missing, paused: new Set(c.paused ? ["p1"] : []) });
    const slots = rowSlots(c.task, view, false);
    assert.deepEqual(slots.map((s) => s.slot), ["go", "stop", "copy", "delete"], c.name);
    assert.equal(slots[0].action?.name ?? null, c.go, `${c.name}: the way on`);
    assert.equal(slots[1].action !== null, c.stop, `${c.name}: Stop`);
    assert.equal(slots[2].action?.enabled, c.copy, `${c.name}: Copy… is there, enabled or not`);
    assert.equal(slots[3].action?.name, "delete");
    // A slot left empty keeps the room of the label it stands for.
    assert.deepEqual(slots.map((s) => s.room), ["Pause", "Stop", "Copy…", "Delete…"]);
  }
  const busy = rowSlots(task("running"), rowView(task("running"), options), true);
  assert.ok(busy.every((s) => !s.action || !s.action.enabled), "nothing is offered while an action runs");
  const cloud = rowSlots(task("completed", { serverJobId: "job" }), rowView(task("completed", { serverJobId: "job" }), options), false);
  assert.equal(cloud[0].slot, "reanalyse", "a project of the service has its Reanalyse first, where it changes nothing else");
});

test("the row on screen: an empty slot is an invisible control of the same room that takes no click", async () => {
  const { rowElement, rowSlots } = await import("../src/pages/projects/row");
  const { rowView } = await import("../src/project_state");
  const ran: string[] = [];
  const draw = (t: Task) => {
    const view = rowView(t, options);
    return rowElement(
      { task: t, view, phase: "done", title: "match.mp4", missing: false, source: "present", cover: null, meta: "", stage: view.stage, timeLeft: null, slots: rowSlots(t, view, false) },
      () => ran.push("open"),
      (name) => ran.push(name),
    ) as unknown as FakeElement;
  };
  const slotsOf = (r: FakeElement) => elements(r).filter((e) => e.hasAttribute("data-slot"));
  const running = slotsOf(draw(task("running")));
  const done = slotsOf(draw(task("completed")));
  assert.deepEqual(running.map((e) => e.dataset.slot), done.map((e) => e.dataset.slot));
  assert.deepEqual(running.map((e) => e.textContent), ["Pause", "Stop", "Copy…", "Delete…"]);
  // Where Stop stood, the finished project has an empty control with Stop's label, which takes no click.
  const empty = done[1];
  assert.equal(empty.className, "slot-empty");
  assert.equal(empty.textContent, "Stop");
  assert.equal(empty.dataset.action, undefined);
  empty.click();
  assert.deepEqual(ran, []);
  done[2].click();
  assert.deepEqual(ran, ["copy"]);
  running[2].click();
  assert.deepEqual(ran, ["copy"], "a disabled Copy… takes no click");
});

test("a row's line says the video's length, when it was added and its highlights", async () => {
  const { rowMeta } = await import("../src/pages/projects/row");
  assert.match(rowMeta(125, "1765000000", 3), /^2:05 · Added .+ · 3 highlights$/);
  assert.match(rowMeta(null, "1765000000", 1), /^Added .+ · 1 highlight$/);
  assert.match(rowMeta(undefined, "1765000000", null), /^Added [^·]+$/);
});

test("two projects of one video are told apart in the questions, by when each was added", async () => {
  const { ProjectsState, newRow } = await import("../src/pages/projects/state");
  const { pageMessages } = await import("../src/ui");
  const state = new ProjectsState(pageMessages(), () => undefined);
  const a = task("completed", { localId: "a", createdAt: "100" });
  const b = task("completed", { localId: "b", createdAt: "200" });
  const c = task("completed", { localId: "c", sourceVideoPath: "/videos/other.mp4", createdAt: "300" });
  for (const t of [a, b, c]) state.rows.set(t.localId, newRow(t));
  assert.deepEqual(state.order(), ["c", "b", "a"], "newest first");
  assert.notEqual(state.titleOf("a"), state.titleOf("b"));
  assert.match(state.titleOf("a"), /^match\.mp4 \(added .+\)$/);
  assert.equal(state.titleOf("c"), "other.mp4");
  const { projectLabel } = await import("../src/project_state");
  assert.equal(projectLabel(a, [a, b], (s) => `at ${s}`), "match.mp4 (added at 100)");
  assert.equal(projectLabel(a, [a, c]), "match.mp4");
});

test("the toolbar offers what can be done, and the delete question says what goes and what stays", async () => {
  const { pausedOnTheirOwn, toolbarOffers } = await import("../src/pages/projects/toolbar");
  const { pauseSessionOf } = await import("../src/project_state");
  const session = pauseSessionOf({ phase: "paused", taskIds: ["a", "b", "c"], globalTaskIds: ["b"] });
  assert.deepEqual(toolbarOffers(false, session), { pause: "Nothing is running", resume: null });
  assert.deepEqual(toolbarOffers(true, pauseSessionOf(null)), { pause: null, resume: "Nothing is paused" });
  assert.deepEqual(pausedOnTheirOwn(session), ["a", "c"], "the last Pause all's go on together, the others after them");
  const { analysisModeFor, deleteQuestion } = await import("../src/pages/projects/commands");
  const q = deleteQuestion("match.mp4", { sourceVideoPath: "/videos/match.mp4" });
  assert.equal(q.title, "Delete “match.mp4”?");
  assert.ok(q.lines.some((l) => l.endsWith("stays where it is: /videos/match.mp4")));
  assert.equal(analysisModeFor("signals", {}), "candidate_render");
  assert.equal(analysisModeFor("full", { analysisMode: "candidate_render" }), "full");
  assert.equal(analysisModeFor("again", { analysisMode: "candidate_render" }), "candidate_render", "its own analysis again");
});

test("the link form's preview line, the resume offer and the library's figures of one recording", async () => {
  const { previewLine } = await import("../src/pages/projects/link_form");
  assert.deepEqual(previewLine({ sourceType: "youtube", playbackUrl: "https://x/v.m3u8", sourceResolution: { width: 1920, height: 1080 } }), {
    text: "YouTube video · 1920 × 1080",
    playbackUrl: "https://x/v.m3u8",
  });
  assert.deepEqual(previewLine({ sourceType: "youtube", playbackUrl: "file:///etc/passwd", sourceResolution: null }), {
    text: "No preview: the answer could not be read.",
    playbackUrl: null,
  });
  const { interruptedText } = await import("../src/pages/projects/notices");
  assert.equal(interruptedText(1), "1 project was interrupted when Kestrova last closed.");
  assert.equal(interruptedText(3), "3 projects were interrupted when Kestrova last closed.");
  const { librarySummary } = await import("../src/library");
  const stats = [
    { localId: "a", clipCount: 3, sourceDurationSec: 600, sourceSizeBytes: 1024 ** 3 },
    { localId: "copy", clipCount: 2, sourceDurationSec: 600, sourceSizeBytes: 1024 ** 3 },
  ];
  const paths = new Map([["a", "/v/m.mp4"], ["copy", "/v/m.mp4"]]);
  assert.equal(librarySummary(stats, new Set(paths.keys()), (id) => paths.get(id)), "5 highlights · 10 min of video · 1 GB of recordings");
  assert.equal(librarySummary(stats, new Set(paths.keys())), "5 highlights · 20 min of video · 2 GB of recordings", "without paths each counts");
});
