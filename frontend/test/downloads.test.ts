import assert from "node:assert/strict";
import { test } from "node:test";
import { DownloadMeter, downloadText } from "../src/downloads";

const MB = 1024 * 1024;

test("a download's bar says how far it is and, once it has moved, the time left", () => {
  const meter = new DownloadMeter();
  assert.equal(meter.add({ receivedBytes: 0, totalBytes: 400 * MB, progress: 0 }, 0), "0%");
  assert.equal(meter.add({ receivedBytes: 100 * MB, totalBytes: 400 * MB, progress: 0.25 }, 60_000), "25% · 100 MB of 400 MB · about 3 minutes left");
  assert.equal(meter.add({ receivedBytes: 200 * MB, totalBytes: 400 * MB, progress: 0.5 }, 120_000), "50% · 200 MB of 400 MB · about 2 minutes left");
  assert.equal(meter.add({ receivedBytes: 400 * MB, totalBytes: 400 * MB, progress: 1 }, 240_000), "100% · 400 MB of 400 MB");
});

test("what a download does not report is left out", () => {
  const cases: [Parameters<typeof downloadText>, string][] = [
    [[{ receivedBytes: 5 * MB, totalBytes: 0, progress: 0.1 }, null], "10% · 5 MB"],
    [[{ receivedBytes: 0, totalBytes: 0, progress: 0 }, 30], "0% · less than a minute left"],
    [[{ receivedBytes: 1, totalBytes: 2, progress: Number.NaN }, 5], "0% · 1 B of 2 B · less than a minute left"],
    [[{ receivedBytes: 2, totalBytes: 2, progress: 1 }, 0], "100% · 2 B of 2 B"],
  ];
  for (const [args, want] of cases) assert.equal(downloadText(...args), want, JSON.stringify(args));
});
