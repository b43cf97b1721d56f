import assert from "node:assert/strict";
import { test } from "node:test";
import { read } from "../src/events";
import { LatestOnly } from "../src/latest_only";
import {
  analysisHandOff,
  canRetryImport,
  importFailure,
  importRequest,
  linkProblem,
  previewRequest,
  previewSummary,
  readPreview,
} from "../src/url_import";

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

test("a preview answer is read, summed up and only the latest one counts", () => {
  assert.deepEqual(previewRequest("  https://www.youtube.com/watch?v=x \n"), {
    url: "https://www.youtube.com/watch?v=x",
    serverUrl: "",
  });
  const hls = readPreview({
    sourceType: "m3u8",
    playbackUrl: "http://127.0.0.1:4100/hls/t?url=https%3A%2F%2Fcdn.example%2Fa.m3u8",
    sourceResolution: { width: 1920, height: 1080 },
  })!;
  assert.equal(previewSummary(hls), "HLS stream · 1920 × 1080");
  const direct = readPreview({ sourceType: "direct_mp4", playbackUrl: "https://example.com/a.mp4", sourceResolution: null })!;
  assert.equal(previewSummary(direct), "MP4 file");
  assert.equal(previewSummary({ ...direct, sourceType: "twitch" }), "Twitch video");
  for (const bad of [
    null,
    "https://example.com/a.mp4",
    { sourceType: "vimeo", playbackUrl: "https://example.com/a.mp4", sourceResolution: null },
    { sourceType: "direct_mp4", playbackUrl: "javascript:alert(1)", sourceResolution: null },
    { sourceType: "direct_mp4", playbackUrl: 7, sourceResolution: null },
    { sourceType: "youtube", playbackUrl: "https://a/b", sourceResolution: { width: 0, height: 720 } },
    { sourceType: "youtube", playbackUrl: "https://a/b", sourceResolution: { width: "1280", height: 720 } },
  ])
    assert.equal(readPreview(bad), null, JSON.stringify(bad));

  const latest = new LatestOnly();
  const first = latest.begin();
  const second = latest.begin();
  assert.equal(latest.isLatest(first), false);
  assert.equal(latest.isLatest(second), true);
  latest.cancel();
  assert.equal(latest.isLatest(second), false);
});

test("only a link's project that failed or was interrupted offers to try its import again", () => {
  const urlImport = { sourceUrl: "https://example.com/a.mp4", sourceType: "direct_mp4", errorCode: "download_failed" };
  const cases: [string, boolean, boolean][] = [
    ["failed", true, true],
    ["interrupted", true, true],
    ["downloading", true, false],
    ["downloaded", true, false],
    ["completed", true, false],
    ["failed", false, false],
  ];
  for (const [status, fromLink, expected] of cases)
    assert.equal(canRetryImport({ status, urlImport: fromLink ? urlImport : null }), expected, `${status} ${fromLink}`);
});

test("a failed import says what failed in a person's words where the program speaks of its workings", async () => {
  const { importFailureText } = await import("../src/url_import");
  assert.match(importFailureText("yt_dlp_missing", "Kestrova could not prepare the web video runtime."), /yt-dlp, which is not on this computer/);
  assert.equal(importFailureText("yt_dlp_extract_failed", "The video site refused the download. Try again later."), "The video site refused the download. Try again later.");
  assert.equal(importFailureText(null, ""), "The video import failed.");
});
