import assert from "node:assert/strict";
import { test } from "node:test";
import { read } from "../src/events";
import type { ClipRenderState } from "../src/records";
import { exportFileName, mergeRenderState, renderView } from "../src/render_view";

const state = (status: string, extra: Partial<ClipRenderState> = {}): ClipRenderState => ({
  localId: "p",
  clipId: "clip-1",
  status,
  progress: 0,
  outputPath: null,
  previewRequired: false,
  previewPath: null,
  error: null,
  updatedAt: "2026-12-16T10:00:00+00:00",
  ...extra,
});

test("each render state says where the clip is and offers what fits it", () => {
  interface Case {
    state: ClipRenderState | undefined;
    label: string;
    progress: number | null;
    render: string | null; // the render button's label, null when it is not offered
    file: boolean;
    resume: boolean;
    detail?: string;
  }
  const cases: Case[] = [
    { state: undefined, label: "Not rendered", progress: null, render: "Render", file: false, resume: false },
    { state: state("queued"), label: "Waiting to render", progress: 0, render: null, file: false, resume: false },
    { state: state("scheduled"), label: "Waiting to render", progress: 0, render: null, file: false, resume: false },
    { state: state("rendering", { progress: 0.426 }), label: "Rendering 42%", progress: 0.426, render: null, file: false, resume: false },
    { state: state("rendering", { progress: 7 }), label: "Rendering 100%", progress: 1, render: null, file: false, resume: false },
    { state: state("rendering", { progress: NaN }), label: "Rendering 0%", progress: 0, render: null, file: false, resume: false },
    { state: state("ready", { progress: 1 }), label: "Rendered", progress: null, render: "Render again", file: true, resume: false },
    { state: state("stale"), label: "Edited since its render", progress: null, render: "Render again", file: false, resume: false },
    { state: state("paused"), label: "Render paused", progress: null, render: null, file: false, resume: true },
    {
      state: state("interrupted", { error: "The program stopped while rendering" }),
      label: "Render interrupted",
      progress: null,
      render: null,
      file: false,
      resume: true,
      detail: "The program stopped while rendering",
    },
    {
      state: state("failed", { error: "Original video not found; cannot render clips" }),
      label: "Render failed",
      progress: null,
      render: "Try again",
      file: false,
      resume: false,
      detail: "Original video not found; cannot render clips",
    },
    { state: state("melted"), label: "Render melted", progress: null, render: "Try again", file: false, resume: false },
  ];
  for (const c of cases) {
    const v = renderView(c.state);
    const what = c.state?.status ?? "none";
    assert.equal(v.label, c.label, what);
    assert.equal(v.progress, c.progress, what);
    assert.equal(v.canRender ? v.renderLabel : null, c.render, what);
    assert.equal(v.hasFile, c.file, what);
    assert.equal(v.canContinue, c.resume, what);
    assert.equal(v.detail, c.detail ?? "", what);
  }
});

test("an older state does not replace a newer one that arrived first", () => {
  const held = new Map<string, ClipRenderState>();
  assert.ok(mergeRenderState(held, state("rendering", { updatedAt: "2026-12-16T10:00:05+00:00" })));
  assert.equal(mergeRenderState(held, state("queued", { updatedAt: "2026-12-16T10:00:01+00:00" })), null);
  assert.equal(held.get("clip-1")!.status, "rendering");
  assert.ok(mergeRenderState(held, state("ready", { updatedAt: "2026-12-16T10:00:09+00:00" })));
  assert.equal(held.get("clip-1")!.status, "ready");
  // Another clip is its own.
  assert.ok(mergeRenderState(held, state("queued", { clipId: "clip-2", updatedAt: "2026-12-16T09:00:00+00:00" })));
  assert.equal(held.size, 2);
});

test("render state events with fields missing or of the wrong type are dropped", () => {
  const good = state("rendering", { progress: 0.5 });
  assert.deepEqual(read("clip-render-state", good), good);
  assert.deepEqual(read("clip-render-state", { ...good, previewRequired: undefined, updatedAt: undefined }), {
    ...good,
    previewRequired: false,
    updatedAt: "",
  });
  for (const bad of [
    null,
    [],
    { ...good, clipId: 4 },
    { ...good, status: null },
    { ...good, progress: "0.5" },
    { ...good, progress: Infinity },
    { ...good, outputPath: 3 },
    { ...good, error: { text: "x" } },
  ])
    assert.equal(read("clip-render-state", bad), null, JSON.stringify(bad));
});

test("an exported clip is named after its highlight, safely", () => {
  const cases: [string, string, string][] = [
    ["Ace clutch", "clip-1", "Ace clutch.mp4"],
    ["  ", "clip-1", "clip-1.mp4"],
    ["../../etc/passwd", "clip-2", "etc passwd.mp4"],
    ['<img src=x onerror="1">', "clip-3", 'img src=x onerror= 1.mp4'],
    ["line\nbreak\ttab", "c", "line break tab.mp4"],
    ["W".repeat(300), "c", `${"W".repeat(80)}.mp4`],
    ["...hidden", "c", "hidden.mp4"],
  ];
  for (const [title, id, want] of cases) assert.equal(exportFileName(title, id), want, title);
});
