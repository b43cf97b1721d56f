import assert from "node:assert/strict";
import { test } from "node:test";
import { read } from "../src/events";
import { analysisHandOff, importFailure, importRequest, linkProblem } from "../src/url_import";

const downloaded = {
  importJobId: "p1",
  localId: "p1",
  status: "downloaded",
  sourceType: "direct_mp4",
  progress: 1,
  message: "Video imported.",
  autoAnalyze: true,
  analysisAttemptId: "a-1",
  recognitionMode: "local",
  productionPreferences: {},
  outputPath: "/data/tasks/p1/source/match.mp4",
  outputDir: "/data/tasks/p1/source",
  errorCode: null,
};

test("links the program refuses are refused in its words before anything is sent", () => {
  assert.equal(linkProblem("   "), "Enter a video URL to import.");
  assert.equal(linkProblem("not a link"), "Enter a valid HTTPS video URL.");
  assert.equal(linkProblem("http://example.com/a.mp4"), "Only HTTPS video URLs are supported.");
  assert.equal(linkProblem(" https://example.com/a.mp4 "), null);
  assert.deepEqual(importRequest(" https://example.com/a.mp4 ", true), {
    url: "https://example.com/a.mp4",
    serverUrl: "",
    autoAnalyze: true,
  });
});

test("only a finished import that asked for analysis hands over its attempt", () => {
  const event = read("url-import-event", downloaded)!;
  assert.deepEqual(analysisHandOff(event), {
    localId: "p1",
    sourceVideoPath: "/data/tasks/p1/source/match.mp4",
    urlImportAttemptId: "a-1",
  });
  const plain = read("url-import-event", { ...downloaded, autoAnalyze: false, analysisAttemptId: undefined })!;
  assert.equal(analysisHandOff(plain), null);
  const running = read("url-import-event", { ...downloaded, status: "downloading", progress: 0.4 })!;
  assert.equal(analysisHandOff(running), null);
  assert.equal(importFailure(running), null);
  const failed = read("url-import-event", {
    ...downloaded,
    status: "failed",
    progress: 0,
    message: "The video URL was not found.",
    errorCode: "http_not_found",
    analysisAttemptId: undefined,
  })!;
  assert.equal(importFailure(failed), "The video URL was not found.");
  assert.equal(failed.errorCode, "http_not_found");
});

test("import events of the wrong shape are dropped", () => {
  for (const bad of [
    { ...downloaded, autoAnalyze: "yes" },
    { ...downloaded, progress: "1" },
    { ...downloaded, analysisAttemptId: 7 },
    { ...downloaded, localId: undefined },
  ])
    assert.equal(read("url-import-event", bad), null, JSON.stringify(bad));
});
