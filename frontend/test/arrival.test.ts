import assert from "node:assert/strict";
import { test } from "node:test";
import { byAttr, FakeElement, installFakeDom } from "./fake_dom";

installFakeDom();

test("a control takes no click while it is arriving, and does after the moment", async () => {
  const { ARRIVAL_MS, stillArriving } = await import("../src/arrival");
  assert.equal(stillArriving(undefined, 5), false, "never marked");
  assert.equal(stillArriving(1000, 1000), true);
  assert.equal(stillArriving(1000, 1000 + ARRIVAL_MS - 1), true);
  assert.equal(stillArriving(1000, 1000 + ARRIVAL_MS), false);
});

const row = (action: string | null, label: string, disabled = false) => {
  const r = new FakeElement("div");
  const b = new FakeElement("button");
  if (action) b.setAttribute("data-action", action);
  if (disabled) b.setAttribute("disabled", "");
  b.append(label);
  const stage = new FakeElement("p");
  stage.append("Analysing");
  r.append(stage, b);
  return r;
};

test("morph marks a control that takes another's place, or is enabled again, and only those", async () => {
  const { morph } = await import("../src/morph");
  const shown = row("pause", "Pause");
  const pause = shown.childNodes[1] as FakeElement;
  // Progress moves: the same button stays, unmarked.
  morph(shown as never, row("pause", "Pause") as never);
  assert.equal(shown.childNodes[1], pause);
  assert.equal(pause.hasAttribute("data-arriving"), false);
  // The project was paused under the pointer: Continue takes Pause's place and is arriving.
  morph(shown as never, row("continue", "Continue") as never);
  const go = shown.childNodes[1] as FakeElement;
  assert.notEqual(go, pause);
  assert.equal(go.hasAttribute("data-arriving"), true, "the new control is marked");
  // A later refresh keeps the mark while it lasts: the fresh copy has no such attribute.
  morph(shown as never, row("continue", "Continue") as never);
  assert.equal(go.hasAttribute("data-arriving"), true);
  // A disabled control enabled again is marked too.
  const copy = row("copy", "Copy…", true);
  const button = copy.childNodes[1] as FakeElement;
  morph(copy as never, row("copy", "Copy…") as never);
  assert.equal(copy.childNodes[1], button);
  assert.equal(button.hasAttribute("disabled"), false);
  assert.equal(button.hasAttribute("data-arriving"), true);
  // An empty slot (an element that is no control) marks nothing.
  const { markControlsIn } = await import("../src/arrival");
  const plain = new FakeElement("span");
  markControlsIn(plain as never);
  assert.equal(plain.hasAttribute("data-arriving"), false);
  const nested = new FakeElement("div");
  const inner = new FakeElement("button");
  inner.setAttribute("data-action", "x");
  nested.append(inner);
  markControlsIn(nested as never);
  assert.ok(byAttr(nested, "data-action", "x")!.hasAttribute("data-arriving"), "controls inside a new part are marked");
});
