import assert from "node:assert/strict";
import { test } from "node:test";
import { renderState } from "./render_states";

// The shell the runner speaks to, as the program's window gives it to the page: every command
// call is recorded and answered from the table; events are delivered by the test.
const calls: { name: string; args: any }[] = [];
const listeners = new Map<string, ((payload: unknown) => void)[]>();
let answers: Record<string, (args: any) => unknown> = {};
(globalThis as any).window = {
  __KESTROVA__: {
    invoke: async (name: string, args: unknown) => {
      calls.push({ name, args });
      const answer = answers[name];
      if (!answer) throw new Error(`Command ${name} not found`);
      return answer(args);
    },
    listen: (event: string, handler: (payload: unknown) => void) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler));
    },
  },
};
const emit = (event: string, payload: unknown) => {
  for (const handler of listeners.get(event) ?? []) handler(payload);
};
const settle = () => new Promise((resolve) => setTimeout(resolve, 10));

const promo = (status: string, clipId = "rodavezezu-promo-clip-1") =>
  renderState({ localId: "p1", clipId, status, updatedAt: `t-${status}` });
const clip = { ...promo("ready", "clip-1"), outputPath: "/d/rendered-clips/p1/clip-1/master.mp4" };
const highlight = { id: "clip-1", title: "Ace", start_sec: 10, end_sec: 20, score: 0.9, description: "", reason: "" };

test("a promo the program put back in line is asked for again once, from its highlight and rendered clip", async () => {
  answers = {
    get_all_roda_vezezu_render_states: () => [promo("interrupted")],
    load_task_artifacts: () => ({ manifest: { highlights: [highlight] }, highlightScript: null, editingScript: null }),
    get_clip_render_states: () => [clip],
    render_roda_vezezu_promo: () => new Promise((resolve) => setTimeout(() => resolve({ sourceVideoPath: "/m.mp4", sizeBytes: 5 }), 30)),
    continue_roda_vezezu_renders: () => [promo("queued")],
  };
  const { PromoRunner } = await import("../src/promo/runner");
  const runner = new PromoRunner();
  const outcomes: unknown[] = [];
  runner.onOutcome((o) => outcomes.push(o));
  await settle();

  await runner.continueProject("p1");
  emit("roda-vezezu-render-state", promo("queued"));
  // A second event while the first request runs asks nothing more.
  emit("roda-vezezu-render-state", { ...promo("queued"), updatedAt: "t-queued-2" });
  await new Promise((resolve) => setTimeout(resolve, 80));
  const rendered = calls.filter((c) => c.name === "render_roda_vezezu_promo");
  assert.equal(rendered.length, 1);
  assert.deepEqual(rendered[0].args.request, {
    localId: "p1",
    sourceClipId: "clip-1",
    highlights: [{ video: clip.outputPath, title: "Ace", sourceStartSec: 10, sourceEndSec: 20 }],
  });
  assert.deepEqual(outcomes, [{ ok: true, text: "" }]);

  // A promo first seen as queued (its own request made it so) is not asked for again.
  calls.length = 0;
  emit("roda-vezezu-render-state", promo("queued", "rodavezezu-promo-clip-9"));
  await settle();
  assert.equal(calls.length, 0);

  // A promo whose clip is not rendered cannot be asked for; the reason is told, nothing is sent.
  answers.get_clip_render_states = () => [];
  emit("roda-vezezu-render-state", { ...promo("failed"), updatedAt: "t-f" });
  emit("roda-vezezu-render-state", { ...promo("queued"), updatedAt: "t-q3" });
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(calls.filter((c) => c.name === "render_roda_vezezu_promo").length, 0);
  assert.deepEqual(outcomes.at(-1), { ok: false, text: "Render the clip first: the promo video is made from it." });

  // A refusal of the program reaches the page in its words.
  answers.get_clip_render_states = () => [clip];
  answers.render_roda_vezezu_promo = () => {
    throw new Error("This task is paused. Select Continue in Projects first.");
  };
  await runner.make("p1", highlight, clip);
  assert.deepEqual(outcomes.at(-1), { ok: false, text: "This task is paused. Select Continue in Projects first." });
});
