import assert from "node:assert/strict";
import { test } from "node:test";
import {
  DEFAULT_PREFERENCES,
  LAYOUTS,
  aspectRatio,
  coverRegion,
  defaultsToSave,
  faceNote,
  facecamRegion,
  layoutNamed,
  readFacePreview,
  resolvedLayout,
  storedDefaults,
} from "../src/new_projects";

test("the choices of new projects are saved into the whole record, keeping what the page does not edit", () => {
  const choices = {
    resultMode: "promo_video",
    reframe: "1:1",
    reframeLayout: "split",
    introTitle: false,
    captions: true,
    profanityFilter: false,
  };
  const stored = { ...DEFAULT_PREFERENCES, analysisMode: "candidate_render", outputQuality: "720p", autoPublishMinScore: 90 };
  assert.deepEqual(defaultsToSave(stored, choices), { ...stored, ...choices });
  assert.deepEqual(defaultsToSave(null, choices), { ...DEFAULT_PREFERENCES, ...choices }, "nothing stored: the record's defaults");
  assert.equal(Object.keys(DEFAULT_PREFERENCES).length, 23, "every key of the record but the output quality");
  assert.equal(storedDefaults({ reframe: "16:9" }).profanityFilter, true, "a key the stored record lacks takes the default");
  assert.deepEqual(storedDefaults([1, 2]), DEFAULT_PREFERENCES);
});

test("a layout that needs a face falls back without one, and the automatic choice follows the face", () => {
  const cases: [string, boolean, string][] = [
    ["auto", true, "small-facecam"],
    ["auto", false, "blurred"],
    ["split", true, "split"],
    ["split", false, "blurred"],
    ["fullscreen", false, "fullscreen"],
    ["blurred", true, "blurred"],
    ["nonsense", true, "small-facecam"],
  ];
  for (const [id, face, want] of cases) assert.equal(resolvedLayout(id, face).id, want, `${id} ${face}`);
  assert.equal(layoutNamed(undefined).id, "auto");
  for (const layout of LAYOUTS)
    for (const part of layout.parts)
      assert.ok(part.x >= 0 && part.y >= 0 && part.x + part.width <= 1.0001 && part.y + part.height <= 1.0001, layout.id);
  assert.deepEqual(
    LAYOUTS.filter((l) => l.needsFace).map((l) => l.id).sort(),
    ["basecam", "circle-facecam", "dual-facecam", "duo-split", "half", "small-facecam", "split"],
  );
});

test("the preview's answer is read strictly: a face outside the frame is no face", () => {
  const frame = "data:image/jpeg;base64,/9j/4AAQ";
  const cases: [unknown, unknown][] = [
    [{ face: { x: 0.1, y: 0.2, width: 0.3, height: 0.4 }, frameDataUrl: frame }, { face: { x: 0.1, y: 0.2, width: 0.3, height: 0.4 }, frameDataUrl: frame }],
    [{ face: null, frameDataUrl: frame }, { face: null, frameDataUrl: frame }],
    [{ face: { x: 1.5, y: 0, width: 0.1, height: 0.1 }, frameDataUrl: frame }, { face: null, frameDataUrl: frame }],
    [{ face: { x: 0, y: 0, width: 0, height: 0.1 }, frameDataUrl: frame }, { face: null, frameDataUrl: frame }],
    [{ face: null, frameDataUrl: "javascript:alert(1)" }, null],
    [{ face: null }, null],
    [null, null],
  ];
  for (const [raw, want] of cases) assert.deepEqual(readFacePreview(raw), want, JSON.stringify(raw));
  const preview = readFacePreview({ face: null, frameDataUrl: frame })!;
  assert.equal(faceNote(preview, layoutNamed("split"), false),
    "No face can be found without a face detection model (choose one under Local AI): clips without a face get “Gameplay on a blurred background”.");
  assert.equal(faceNote({ ...preview, face: { x: 0, y: 0, width: 0.2, height: 0.2 } }, layoutNamed("auto"), true),
    "A face was found on the first frame: clips of this video get “Gameplay with a small facecam”.");
});

test("a part of the output shows its region of the frame as the renderer covers it", () => {
  // A 1920 x 1080 frame in a 90 x 160 part: the whole frame covers by its height.
  assert.deepEqual(coverRegion({ x: 0, y: 0, width: 1, height: 1 }, 1920, 1080, 90, 160), {
    width: 1920 * (160 / 1080),
    height: 160,
    left: 90 / 2 - (1920 * (160 / 1080)) / 2,
    top: 0,
  });
  // A face in the top right corner: the region is centred as far as the frame allows.
  const face = coverRegion({ x: 0.8, y: 0.05, width: 0.1, height: 0.2 }, 1920, 1080, 100, 100);
  const scale = Math.max(100 / 192, 100 / 216);
  assert.equal(face.width, 1920 * scale);
  assert.ok(face.left <= 0 && face.left >= 100 - face.width, "the picture always fills the part");
  assert.ok(Math.abs(face.left - (50 - 0.85 * face.width)) < 1e-9);
  assert.equal(aspectRatio("9:16", 1920, 1080), 9 / 16);
  assert.equal(aspectRatio("original", 1920, 1080), 1920 / 1080);
  assert.equal(aspectRatio("original", 0, 0), 16 / 9);
});

test("a face stands for a facecam region around it, inside the frame", () => {
  const close = (a: { x: number; y: number; width: number; height: number }, b: typeof a) =>
    Object.keys(a).every((k) => Math.abs(a[k as keyof typeof a] - b[k as keyof typeof a]) < 1e-9);
  const cases: [Parameters<typeof facecamRegion>[0], ReturnType<typeof facecamRegion>][] = [
    [{ x: 0.4, y: 0.4, width: 0.1, height: 0.1 }, { x: 0.36, y: 0.36, width: 0.18, height: 0.18 }],
    [{ x: 0.9, y: 0.0, width: 0.1, height: 0.2 }, { x: 0.82, y: 0, width: 0.18, height: 0.36 }],
    [{ x: 0.2, y: 0.1, width: 0.7, height: 0.8 }, { x: 0, y: 0, width: 1, height: 1 }],
  ];
  for (const [face, want] of cases) assert.ok(close(facecamRegion(face), want), JSON.stringify([face, facecamRegion(face)]));
});
