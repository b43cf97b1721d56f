import assert from "node:assert/strict";
import { test } from "node:test";
import type { ClipRenderState } from "../src/records";
import { RenderQueue, actionOf, entryKey, groupOf } from "../src/render_queue";
import { renderState } from "./render_states";

const state = (localId: string, clipId: string, status: string, updatedAt: string, extra: Partial<ClipRenderState> = {}) =>
  renderState({ localId, clipId, status, updatedAt, ...extra });

test("the renders of every project are listed running first, then waiting in order, then the rest latest first", () => {
  const q = new RenderQueue();
  q.replace(
    "clip",
    [
      state("a", "c1", "ready", "2026-12-16T10:00:00Z"),
      state("a", "c2", "queued", "2026-12-16T10:05:00Z"),
      state("b", "c1", "queued", "2026-12-16T10:01:00Z"),
      state("b", "c2", "rendering", "2026-12-16T10:06:00Z", { progress: 0.3 }),
      state("b", "c3", "failed", "2026-12-16T10:02:00Z", { error: "Original video not found; cannot render clips" }),
      state("c", "c1", "interrupted", "2026-12-16T10:03:00Z"),
      state("c", "c2", "ready", "2026-12-16T10:04:00Z"),
    ],
    0,
  );
  q.replace("promo", [state("a", "rodavezezu-promo-c1", "rendering", "2026-12-16T10:07:00Z", { progress: 0.08 })], 0);
  const order = q.list().map((e) => `${e.kind}:${e.localId}/${e.highlightId}`);
  assert.deepEqual(order, ["promo:a/c1", "clip:b/c2", "clip:b/c1", "clip:a/c2", "clip:c/c1", "clip:b/c3", "clip:c/c2", "clip:a/c1"]);
  assert.equal(q.summary(), "2 rendering · 2 waiting · 1 paused · 1 failed · 2 rendered");
  assert.equal(q.summary(new Set(["a"])), "1 rendering · 1 waiting · 1 rendered", "the projects on the list only");
  assert.equal(new RenderQueue().summary(), "No renders yet");
});

test("an older state does not replace a newer one, and a full answer drops what it no longer holds", () => {
  const q = new RenderQueue();
  assert.ok(q.put("clip", state("a", "c1", "rendering", "2026-12-16T10:05:00Z"), 0));
  assert.equal(q.put("clip", state("a", "c1", "queued", "2026-12-16T10:04:00Z"), 0), false);
  assert.equal(q.get(entryKey("a", "c1"))?.state.status, "rendering");
  assert.ok(q.put("clip", state("a", "c1", "ready", "2026-12-16T10:06:00Z"), 0));
  q.replace("promo", [state("a", "rodavezezu-promo-c1", "ready", "2026-12-16T10:07:00Z")], 0);
  q.replace("clip", [], 0);
  assert.deepEqual(q.list().map((e) => e.kind), ["promo"], "the clip's entry went, the promo's stayed");
  assert.equal(q.put("promo", state("a", "c9", "ready", "x"), 0), false, "a promo state needs a promo clip id");
  assert.equal(q.put("promo", state("a", "rodavezezu-promo-", "ready", "x"), 0), false);
});

test("each render's time left comes from its own progress", () => {
  const q = new RenderQueue();
  const key = entryKey("a", "c1");
  q.put("clip", state("a", "c1", "rendering", "t1", { progress: 0.1 }), 0);
  assert.equal(q.left(key), null, "not known from one reading");
  q.put("clip", state("a", "c1", "rendering", "t2", { progress: 0.3 }), 30_000);
  assert.equal(q.left(key), "about 2 minutes left");
  q.put("clip", state("a", "c1", "ready", "t3", { progress: 1 }), 40_000);
  assert.equal(q.left(key), null, "a finished render has no time left");
  q.put("clip", state("a", "c1", "rendering", "t4", { progress: 0.5 }), 50_000);
  assert.equal(q.left(key), null, "a new render starts its estimate afresh");
});

test("what each render offers: continue what stopped, render again what failed", () => {
  const cases: [string, string, ReturnType<typeof actionOf>, string][] = [
    ["clip", "interrupted", "continue", "stopped"],
    ["clip", "paused", "continue", "stopped"],
    ["clip", "failed", "retry", "failed"],
    ["clip", "rendering", null, "rendering"],
    ["clip", "scheduled", null, "waiting"],
    ["clip", "stale", null, "done"],
    ["promo", "interrupted", "continue", "stopped"],
    ["promo", "paused", null, "stopped"],
    ["promo", "failed", "retry", "failed"],
    ["promo", "ready", null, "done"],
    ["clip", "something new", null, "failed"],
  ];
  for (const [kind, status, action, group] of cases) {
    const clipId = kind === "promo" ? "rodavezezu-promo-c1" : "c1";
    const q = new RenderQueue();
    q.put(kind as "clip" | "promo", state("a", clipId, status, "t"), 0);
    const entry = q.get(entryKey("a", clipId))!;
    assert.equal(actionOf(entry), action, `${kind} ${status}`);
    assert.equal(groupOf(status), group, status);
  }
});
