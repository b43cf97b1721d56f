import assert from "node:assert/strict";
import { test } from "node:test";
import { read } from "../src/events";

test("event payloads with fields missing or of the wrong type are refused", () => {
  const bad: unknown[] = [
    null,
    "text",
    [],
    {},
    { localId: "a", status: "running" },
    { localId: 3, status: "running", progress: 0.5 },
    { localId: "a", status: "running", progress: "0.5" },
    { localId: "a", status: "running", progress: NaN },
    { localId: "a", status: "running", progress: 0.5, message: 4 },
    { localId: "a", status: "running", progress: 0.5, error: {} },
  ];
  for (const payload of bad) assert.equal(read("task-progress", payload), null, JSON.stringify(payload));
  assert.equal(read("task-clips-updated", { localId: "a", clipCount: "3" }), null);
  assert.equal(read("task-processing-state", { phase: 1 }), null);
  assert.equal(read("whisper-model-download-progress", { progress: 0.5 }), null);
  assert.equal(read("original-clip-export-progress", { operationId: "x", clipId: "c" }), null);
});

test("fitting payloads arrive typed, with optional texts filled in", () => {
  assert.deepEqual(read("task-progress", { localId: "a", status: "running", progress: 0.5, serverJobId: null }), {
    localId: "a",
    status: "running",
    progress: 0.5,
    message: "",
    error: null,
  });
  assert.deepEqual(read("task-clips-updated", { clipCount: 4, localId: "b", extra: true }), { localId: "b", clipCount: 4 });
  assert.deepEqual(read("gemma-model-download-progress", { receivedBytes: 10, totalBytes: null, progress: 0 }), {
    receivedBytes: 10,
    totalBytes: 0,
    progress: 0,
    message: "",
  });
});

test("the processing state carries the pause session's lists, and a saved edit its clip", () => {
  assert.deepEqual(read("task-processing-state", { phase: "running" }), {
    phase: "running",
    taskIds: [],
    globalTaskIds: [],
    analysisTaskIds: [],
  });
  assert.deepEqual(read("task-processing-state", { phase: "running", taskIds: ["a"], globalTaskIds: [], analysisTaskIds: ["a"] }), {
    phase: "running",
    taskIds: ["a"],
    globalTaskIds: [],
    analysisTaskIds: ["a"],
  });
  assert.equal(read("task-processing-state", { phase: "running", taskIds: [1] }), null);
  assert.equal(read("task-processing-state", { phase: "running", globalTaskIds: "a" }), null);
  const edited = { localId: "p", clipId: "clip-1", title: "New", startSec: 1.5, endSec: 9 };
  assert.deepEqual(read("clip-edited", edited), edited);
  assert.equal(read("clip-edited", { ...edited, startSec: "1.5" }), null);
  assert.equal(read("clip-edited", { ...edited, title: null }), null);
});
