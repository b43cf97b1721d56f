import assert from "node:assert/strict";
import { test } from "node:test";
import { isPromoProject, needsRequestAgain, promoClipId, promoRequest, promoSource, promoView, requestFromParts } from "../src/promo";
import type { ClipRenderState } from "../src/records";
import { renderState } from "./render_states";

const clip = (status: string, extra: Partial<ClipRenderState> = {}) => renderState({ clipId: "clip-001", status, ...extra });
const highlight = { id: "clip-001", title: "Triple kill", start_sec: 12.5, end_sec: 40 };

test("a promo is asked for from its highlight's rendered clip, and not before the clip is there", () => {
  assert.deepEqual(promoRequest("p", highlight, clip("ready", { outputPath: "/d/rendered-clips/p/clip-001/master.mp4" }), "  Watch this  "), {
    localId: "p",
    sourceClipId: "clip-001",
    highlights: [{ video: "/d/rendered-clips/p/clip-001/master.mp4", title: "Triple kill", sourceStartSec: 12.5, sourceEndSec: 40 }],
    hook: "Watch this",
  });
  const noHook = promoRequest("p", { ...highlight, title: "" }, clip("ready", { outputPath: "/m.mp4" }));
  assert.ok(!("problem" in noHook) && noHook.hook === undefined && noHook.highlights[0].title === "Highlight");
  for (const c of [undefined, clip("rendering"), clip("ready"), clip("failed", { outputPath: "/m.mp4" })])
    assert.ok("problem" in promoRequest("p", highlight, c), JSON.stringify(c));
  assert.ok("problem" in requestFromParts("p", "gone", [highlight], [clip("ready", { outputPath: "/m.mp4" })]));
  assert.ok(!("problem" in requestFromParts("p", "clip-001", [highlight], [clip("ready", { outputPath: "/m.mp4" })])));
});

test("promo clip ids, the projects made for promos, and the promos the page has to ask for again", () => {
  assert.equal(promoClipId(" clip-001 "), "rodavezezu-promo-clip-001");
  assert.equal(promoSource("rodavezezu-promo-clip-001"), "clip-001");
  assert.equal(promoSource("clip-001"), null);
  assert.equal(promoSource("rodavezezu-promo-"), null);
  assert.equal(isPromoProject({ productionPreferences: { resultMode: "promo_video" } }), true);
  assert.equal(isPromoProject({ productionPreferences: { resultMode: "highlight_clips" } }), false);
  assert.equal(isPromoProject({}), false);
  assert.equal(isPromoProject(undefined), false);
  const cases: [string | undefined, string, boolean][] = [
    ["paused", "queued", true],
    ["interrupted", "queued", true],
    ["failed", "queued", true],
    [undefined, "queued", false],
    ["queued", "queued", false],
    ["ready", "queued", false],
    ["paused", "rendering", false],
  ];
  for (const [before, now, again] of cases) assert.equal(needsRequestAgain(before, now), again, `${before} -> ${now}`);
});

test("a promo's state says where it is and what can be done", () => {
  const cases: [ClipRenderState | undefined, string, string | null, boolean, boolean][] = [
    [undefined, "No promo video", "Make promo video", false, false],
    [clip("queued"), "Promo video waiting", null, false, false],
    [clip("rendering", { progress: 0.08 }), "Promo video 8%", null, false, false],
    [clip("paused"), "Promo video paused", null, false, false],
    [clip("interrupted", { error: "RodaVezezu rendering stopped when Kestrova closed; select Continue to resume" }), "Promo video interrupted", null, true, false],
    [clip("ready", { outputPath: "/m.mp4", progress: 1 }), "Promo video ready", null, false, true],
    [clip("failed", { error: "RodaVezezu rendering failed" }), "Promo video failed", "Try again", false, false],
  ];
  for (const [s, label, make, cont, file] of cases) {
    const v = promoView(s);
    assert.deepEqual([v.label, v.makeLabel, v.canContinue, v.hasFile], [label, make, cont, file], s?.status ?? "none");
  }
  assert.equal(promoView(clip("failed", { error: "RodaVezezu rendering failed" })).detail, "RodaVezezu rendering failed");
});
