import assert from "node:assert/strict";
import { test } from "node:test";
import { elements, FakeElement, installFakeDom } from "./fake_dom";

installFakeDom();

test("the editor is named by its first segment's title, and a segment keeps its length in the clip", async () => {
  const { editorTitle } = await import("../src/pages/editor");
  assert.equal(editorTitle({ spec: { segments: [{ title: "  " }] } }, "clip-1"), "clip-1");
  assert.equal(editorTitle({ spec: { segments: [{ title: "Ace 🎯" }] } }, "clip-1"), "Ace 🎯");
  assert.equal(editorTitle({}, "clip-1"), "clip-1");
  const { keepTargetLength } = await import("../src/pages/editor/fields");
  const segment: Record<string, unknown> = { sourceStartMs: 1000, sourceEndMs: 4000, targetDurationMs: 9000 };
  keepTargetLength(segment);
  assert.equal(segment.targetDurationMs, 3000);
  const open: Record<string, unknown> = { sourceStartMs: 1000 };
  keepTargetLength(open);
  assert.equal("targetDurationMs" in open, false, "a segment without a target length gets none");
});

test("the segment fields write into the project as they are typed", async () => {
  const { showSegments } = await import("../src/pages/editor/fields");
  const box = new FakeElement("div");
  const spec = { segments: [{ title: "Ace", sourceStartMs: 1000, sourceEndMs: 4000 }] };
  let changes = 0;
  showSegments(box as never, spec, () => (changes += 1), () => undefined);
  const inputs = elements(box).filter((e) => e.tagName === "INPUT");
  const { secondsText } = await import("../src/edit_checks");
  assert.deepEqual(inputs.map((i) => i.value), ["Ace", secondsText(1000), secondsText(4000)]);
  const fire = (input: FakeElement, value: string) => {
    input.value = value;
    for (const l of (input as any).listeners.get("input") ?? []) l({ type: "input", target: input });
  };
  fire(inputs[2], "not a time");
  assert.equal("sourceEndMs" in spec.segments[0], false, "a field that is no time leaves no number for the check to name");
  fire(inputs[0], "Renamed");
  assert.equal(spec.segments[0].title, "Renamed");
  assert.equal(changes, 2);
  const empty = new FakeElement("div");
  showSegments(empty as never, {}, () => undefined, () => undefined);
  assert.equal(empty.textContent, "This clip has no segments.");
});
