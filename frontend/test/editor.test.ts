import assert from "node:assert/strict";
import { test } from "node:test";
import { editProblem, parseSeconds, secondsText, timelineDurationMs } from "../src/edit_checks";
import { editorLabel, editorRoute, editorUrl } from "../src/editor_window";

const seg = (start: number, end: number, target?: number) => ({
  sourceStartMs: start,
  sourceEndMs: end,
  ...(target === undefined ? {} : { targetDurationMs: target }),
});

test("an edit breaking a rule is named in the program's words, the first one first", () => {
  interface Case {
    name: string;
    spec: unknown;
    clip: boolean;
    problem: string | null;
  }
  const cases: Case[] = [
    { name: "fine", spec: { segments: [seg(1000, 9000), seg(9000, 12000)] }, clip: true, problem: null },
    { name: "no segments", spec: { title: "x" }, clip: true, problem: null },
    { name: "not an object", spec: [], clip: true, problem: "The edited project has no valid video spec" },
    { name: "missing end", spec: { segments: [{ sourceStartMs: 0 }] }, clip: true, problem: "Segment 1 has no valid source start and end" },
    { name: "end as text", spec: { segments: [{ sourceStartMs: 0, sourceEndMs: "9" }] }, clip: true, problem: "Segment 1 has no valid source start and end" },
    { name: "before the video", spec: { segments: [seg(-5, 9000)] }, clip: true, problem: "Segment 1 starts before the video" },
    { name: "end at start", spec: { segments: [seg(5000, 5000)] }, clip: true, problem: "Segment 1 ends at 5000 ms, not after its start at 5000 ms" },
    {
      name: "overlap in a clip",
      spec: { segments: [seg(0, 8000), seg(7000, 9000)] },
      clip: true,
      problem: "Segment 2 starts at 7000 ms, before the segment ahead of it ends at 8000 ms",
    },
    { name: "overlap in a project", spec: { segments: [seg(0, 8000), seg(7000, 9000)] }, clip: false, problem: null },
    {
      name: "caption outside",
      spec: { segments: [seg(0, 4000)], captions: [{ id: "main", items: [{ startMs: 3000, endMs: 4500 }] }] },
      clip: true,
      problem: "Caption 1 of track main lies outside the clip (4500 ms of 4000 ms)",
    },
    {
      name: "caption reversed",
      spec: { segments: [seg(0, 4000)], captions: [{ items: [{}, { startMs: 3000, endMs: 2000 }] }] },
      clip: true,
      problem: "Caption 2 ends before it starts",
    },
    {
      name: "element before the clip",
      spec: { segments: [seg(0, 4000)], elements: [{ startMs: -1 }] },
      clip: true,
      problem: "Element 1 starts before the clip",
    },
    {
      name: "target duration counts",
      spec: { segments: [seg(0, 4000, 6000)], elements: [{ startMs: 0, endMs: 5500 }] },
      clip: true,
      problem: null,
    },
  ];
  for (const c of cases) assert.equal(editProblem(c.spec, c.clip), c.problem, c.name);
  assert.equal(timelineDurationMs([seg(0, 4000), seg(10000, 12500, 2000), { x: 1 }]), 6000);
});

test("the editor's second fields read and write whole milliseconds", () => {
  assert.equal(secondsText(12345), "12.35");
  assert.equal(secondsText(0), "0.00");
  const cases: [string, number | null][] = [
    ["12.345", 12345],
    [" 3 ", 3000],
    ["3,5", 3500],
    ["", null],
    ["-1", null],
    ["1e3", null],
    ["abc", null],
    ["1.2.3", null],
  ];
  for (const [text, want] of cases) assert.equal(parseSeconds(text), want, text);
});

test("each clip opens an editor window of its own at its address", () => {
  assert.equal(editorLabel("clip-001"), "editor-clip-001");
  const odd = ["clip_1", "clip 1", "клип", "a/b", ""];
  const labels = new Set(odd.map(editorLabel));
  assert.equal(labels.size, odd.length);
  for (const label of labels) assert.match(label, /^editor-[A-Za-z0-9-]*$/);
  for (const [id, clip] of [["p-1", "clip-001"], ["a b/c", "x#y?z"], ["ü", "%41"]]) {
    const url = editorUrl(id, clip);
    assert.ok(url.startsWith("index.html#/editor/"), url);
    assert.deepEqual(editorRoute(url.slice("index.html".length)), { localId: id, clipId: clip });
  }
  assert.equal(editorRoute("#/project/p-1"), null);
  assert.equal(editorRoute("#/editor/p-1"), null);
  assert.equal(editorRoute("#/editor/%E0%A4%A/c"), null);
});
