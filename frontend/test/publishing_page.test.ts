import assert from "node:assert/strict";
import { test } from "node:test";
import { byAttr, elements, FakeElement, installFakeDom } from "./fake_dom";

installFakeDom();

test("a schedule preset: a wrong time is refused in the program's words, a right one is added and removed", async () => {
  const { presetEditor } = await import("../src/pages/publishing/settings_card");
  const editor = presetEditor([]);
  const [list, adding, problem] = editor.elements as unknown as FakeElement[];
  assert.equal(list.textContent, "No schedule yet.");
  const time = byAttr(adding, "id", "preset-time")!;
  time.value = "25:00";
  byAttr(adding, "id", "preset-add")!.click();
  assert.equal(problem.hidden, false);
  assert.match(problem.textContent, /“25:00” is not a time of day/);
  assert.deepEqual(editor.presets(), []);
  time.value = "18:30";
  byAttr(adding, "id", "preset-add")!.click();
  assert.equal(problem.hidden, true);
  assert.equal(editor.presets().length, 1);
  assert.match(list.textContent, /18:30/);
  elements(list).find((e) => e.tagName === "BUTTON")!.click();
  assert.deepEqual(editor.presets(), []);
});

test("what the program holds: no channel, and a scheduled clip with its state", async () => {
  const { scheduledCard } = await import("../src/pages/publishing/scheduled");
  const card = scheduledCard({
    channels: [],
    currentChannel: "",
    tasks: [{ localPublishId: "t1", title: "Ace", status: "scheduled", uploadProgress: 0, scheduledAt: "2026-01-01 18:30", error: "", youtubeUrl: "" }],
  } as never) as unknown as FakeElement;
  assert.match(byAttr(card, "id", "publishing-channels")!.textContent, /No channel is connected/);
  assert.match(byAttr(card, "data-publish", "t1")!.textContent, /^Ace · .+ · at 2026-01-01 18:30$/);
});
