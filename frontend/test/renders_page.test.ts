import assert from "node:assert/strict";
import { test } from "node:test";
import type { QueueEntry } from "../src/render_queue";
import { renderState } from "./render_states";
import { elements, FakeElement, installFakeDom } from "./fake_dom";

installFakeDom();
let answers: Record<string, (args: any) => unknown> = {};
const listeners = new Map<string, ((payload: unknown) => void)[]>();
(globalThis as any).window = {
  __KESTROVA__: {
    invoke: async (name: string, args: unknown) => {
      const answer = answers[name];
      if (!answer) throw new Error(`Command ${name} not found`);
      return answer(args);
    },
    listen: (event: string, handler: (payload: unknown) => void) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => undefined;
    },
  },
};

const entry = (kind: "clip" | "promo", status: string, outputPath: string | null = "/r/clip.mp4"): QueueEntry => ({
  key: `p1\u0000c1`,
  kind,
  localId: "p1",
  highlightId: "c1",
  state: { ...renderState({ localId: "p1", clipId: kind === "promo" ? "rodavezezu-promo-c1" : "c1", status, updatedAt: "1" }), outputPath },
});

test("a render's actions stand in fixed slots: play, show and export once its file is there", async () => {
  const { hasFile, renderSlots } = await import("../src/pages/renders/row");
  interface Case {
    e: QueueEntry;
    slots: string[];
    enabled: boolean[];
    way: string | null;
  }
  const cases: Case[] = [
    { e: entry("clip", "rendering", null), slots: ["play", "reveal", "export", "way"], enabled: [false, false, false], way: null },
    { e: entry("clip", "ready"), slots: ["play", "reveal", "export", "way"], enabled: [true, true, true], way: null },
    { e: entry("clip", "failed", null), slots: ["play", "reveal", "export", "way"], enabled: [false, false, false], way: "retry" },
    { e: entry("clip", "interrupted", null), slots: ["play", "reveal", "export", "way"], enabled: [false, false, false], way: "continue" },
    { e: entry("promo", "ready"), slots: ["play", "reveal", "way"], enabled: [true, true], way: null },
  ];
  for (const c of cases) {
    const slots = renderSlots(c.e);
    const name = `${c.e.kind} ${c.e.state.status}`;
    assert.deepEqual(slots.map((s) => s.slot), c.slots, name);
    assert.deepEqual(slots.slice(0, -1).map((s) => s.action!.enabled), c.enabled, name);
    assert.equal(slots[slots.length - 1].action?.name ?? null, c.way, name);
    assert.equal(hasFile(c.e), c.enabled[0], name);
  }
  assert.equal(renderSlots(entry("promo", "failed"))[2].action?.label, "Make it again");
});

test("the row on screen and its actions; an edited clip is named by its saved edit", async () => {
  const { renderRow } = await import("../src/pages/renders/row");
  const ran: string[] = [];
  const row = renderRow(
    { entry: entry("clip", "ready"), what: "Ace clutch", project: "match.mp4", label: "Rendered", detail: "", left: null },
    (a) => ran.push(a),
  ) as unknown as FakeElement;
  const buttons = elements(row).filter((e) => e.tagName === "BUTTON");
  assert.deepEqual(buttons.map((b) => b.textContent), ["match.mp4", "Play", "Show file", "Export…", "Render again"]);
  for (const b of buttons) b.click();
  assert.deepEqual(ran, ["open", "play", "reveal", "export"], "an empty slot takes no click");
  const { RenderTitles, titlesOf } = await import("../src/pages/renders/titles");
  assert.deepEqual([...titlesOf({ manifest: { highlights: [{ id: "c1", title: "Ace" }, { id: "c2", title: "" }] } } as never)], [["c1", "Ace"]]);
  answers = {
    load_task_artifacts: () => ({ manifest: { highlights: [{ id: "c1", title: "Ace" }] } }),
    load_edit_project: () => ({ editProject: { spec: { segments: [{ title: "Ace, edited", sourceStartMs: 0, sourceEndMs: 5000 }] } } }),
  };
  const changed: string[] = [];
  const titles = new RenderTitles((id) => changed.push(id));
  assert.equal(titles.title("p1", "c1"), "c1", "the clip's id until its project answers");
  await titles.readProject("p1");
  assert.equal(titles.title("p1", "c1"), "Ace");
  await titles.readEdit("p1", "c1");
  assert.equal(titles.title("p1", "c1"), "Ace, edited");
  for (const handler of listeners.get("clip-edited") ?? [])
    handler({ localId: "p1", clipId: "c1", title: "Renamed in the editor", startSec: 0, endSec: 5 });
  assert.equal(titles.title("p1", "c1"), "Renamed in the editor", "a save in the editor names it at once");
  assert.deepEqual(changed, ["p1", "p1", "p1"]);
  const { renderWhat } = await import("../src/pages/renders");
  assert.equal(renderWhat({ kind: "promo" }, "Ace"), "Promo video of Ace");
});
