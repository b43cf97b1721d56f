import assert from "node:assert/strict";
import { test } from "node:test";
import { clipSeconds, editOf } from "../src/clip_edit";
import { pictureRequests, picturesOf, pictureTime } from "../src/highlight_pictures";
import { DEFAULT_PACE, RenderPace } from "../src/render_pace";

test("a highlight's picture is taken a moment into it", () => {
  const cases: [number, number, number][] = [
    [30, 31, 30.15],
    [30, 30.25, 30.125],
    [30, 90, 30.35],
    [30, 30, 30],
    [-5, 10, 0.35],
    [NaN, 10, 0.35],
    [10, NaN, 10],
  ];
  for (const [s, e, want] of cases) assert.ok(Math.abs(pictureTime(s, e) - want) < 1e-9, `${s}..${e}: ${pictureTime(s, e)}`);
});

test("pictures are asked in requests the program takes, and read back by key", () => {
  const many = Array.from({ length: 450 }, (_, i) => ({ id: `clip-${i}`, start_sec: i, end_sec: i + 20 }));
  const requests = pictureRequests(many);
  assert.deepEqual(requests.map((r) => r.length), [200, 200, 50]);
  assert.deepEqual(requests[0][0], { key: "clip-0", timeSec: 0.35, maxDimension: 320 });
  assert.deepEqual(pictureRequests([]), []);
  const answer = [
    { key: "clip-1", path: "/d/tasks/p/thumbnails/clip-1-1350-abc.jpg", error: null },
    { key: "clip-2", path: null, error: "Source video file not found" },
    { key: 7, path: "/x.jpg" },
    null,
  ];
  assert.deepEqual([...picturesOf(answer)], [["clip-1", "/d/tasks/p/thumbnails/clip-1-1350-abc.jpg"]]);
  assert.equal(picturesOf({ key: "a" }).size, 0);
});

test("a render's time left follows the pace of renders seen finishing here", () => {
  const kept: { value: string | null } = { value: null };
  const pace = new RenderPace({ get: () => kept.value, set: (v) => (kept.value = v) });
  assert.equal(pace.pace(), DEFAULT_PACE, "about as long as the clip until one has finished");
  assert.deepEqual(pace.estimate(30, 10), { fraction: 10 / 30, secondsLeft: 20 });
  assert.deepEqual(pace.estimate(30, 100), { fraction: 0.95, secondsLeft: 0 }, "never shown done before it is");
  assert.deepEqual(pace.estimate(0, 5), { fraction: 0, secondsLeft: null });
  pace.learn(30, 60); // twice as long as the clip
  assert.equal(pace.pace(), 2);
  pace.learn(30, 30);
  assert.equal(pace.pace(), 1.5, "each measurement moves what was learnt half way");
  for (const [clip, took] of [[0, 5], [30, 0], [NaN, 3], [30, Infinity]]) pace.learn(clip, took);
  assert.equal(pace.pace(), 1.5, "nonsense readings are ignored");
  kept.value = "garbage";
  assert.equal(pace.pace(), DEFAULT_PACE);
  assert.equal(new RenderPace().pace(), DEFAULT_PACE, "without a store it still estimates");
});

test("a saved edit gives the clip's title, its source span and its length", () => {
  const project = {
    version: 1,
    spec: {
      segments: [
        { title: " Edited in the page ", sourceStartMs: 15000, sourceEndMs: 25000, targetDurationMs: 10000 },
        { title: "b", sourceStartMs: 30000, sourceEndMs: 36000 },
      ],
    },
  };
  assert.deepEqual(editOf(project), { title: "Edited in the page", startSec: 15, endSec: 36 });
  assert.equal(clipSeconds(project.spec), 16);
  for (const bad of [null, {}, { spec: [] }, { spec: { segments: [] } }, { spec: { segments: [{ sourceStartMs: 5, sourceEndMs: 5 }] } }])
    assert.equal(editOf(bad), null, JSON.stringify(bad));
  assert.equal(clipSeconds(undefined), 0);
});
