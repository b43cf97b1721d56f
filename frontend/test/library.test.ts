import assert from "node:assert/strict";
import { test } from "node:test";
import { librarySummary, readLibraryStats, videoLength } from "../src/library";

const GB = 1024 ** 3;

test("the library's figures add up over the projects shown, leaving out what no project gives", () => {
  const stats = readLibraryStats([
    { localId: "a", clipCount: 5, sourceDurationSec: 3600, sourceSizeBytes: 4 * GB },
    { localId: "b", clipCount: 9, sourceDurationSec: 5460.5, sourceSizeBytes: 8 * GB },
    { localId: "hidden", clipCount: 100, sourceDurationSec: 100000, sourceSizeBytes: 100 * GB },
    { localId: "gone", clipCount: null, sourceDurationSec: null, sourceSizeBytes: null },
    { clipCount: 3 },
    "nonsense",
  ]);
  assert.deepEqual(stats.map((s) => s.localId), ["a", "b", "hidden", "gone"]);
  const cases: [string[], string | null][] = [
    [["a", "b", "gone"], "14 highlights · 2 h 31 min of video · 12 GB of recordings"],
    [["a"], "5 highlights · 1 h of video · 4 GB of recordings"],
    [["gone"], null],
    [[], null],
  ];
  for (const [shown, want] of cases) assert.equal(librarySummary(stats, new Set(shown)), want, shown.join(","));
  const one = readLibraryStats([{ localId: "x", clipCount: 1, sourceDurationSec: -5, sourceSizeBytes: "big" }]);
  assert.equal(librarySummary(one, new Set(["x"])), "1 highlight", "figures that are not sizes are not counted");
  assert.deepEqual(readLibraryStats({ localId: "a" }), []);
});

test("video lengths read as hours and minutes", () => {
  const cases: [number, string][] = [
    [0, "less than a minute"],
    [59, "less than a minute"],
    [60, "1 min"],
    [2700, "45 min"],
    [3600, "1 h"],
    [3660, "1 h 1 min"],
    [36000 + 59, "10 h"],
  ];
  for (const [s, want] of cases) assert.equal(videoLength(s), want, String(s));
});
