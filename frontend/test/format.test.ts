import assert from "node:assert/strict";
import { test } from "node:test";
import { bytes, clock, fileName, percent, score, timeLeft, shortName } from "../src/format";

test("clock shows video positions as m:ss or h:mm:ss", () => {
  const cases: [number, string][] = [
    [0, "0:00"],
    [7.9, "0:07"],
    [59.99, "0:59"],
    [60, "1:00"],
    [725, "12:05"],
    [3600, "1:00:00"],
    [3729, "1:02:09"],
    [7200 + 59, "2:00:59"],
    [-5, "0:00"],
    [NaN, "0:00"],
    [Infinity, "0:00"],
  ];
  for (const [seconds, text] of cases) assert.equal(clock(seconds), text, `clock(${seconds})`);
});

test("time left reads as words and is absent when unknown", () => {
  const cases: [number | null, string | null][] = [
    [null, null],
    [-1, null],
    [NaN, null],
    [0, "less than a minute left"],
    [59, "less than a minute left"],
    [60, "about 1 minute left"],
    [89, "about 1 minute left"],
    [90, "about 2 minutes left"],
    [59 * 60, "about 59 minutes left"],
    [3600, "about 1 hour left"],
    [3600 + 60, "about 1 hour 1 minute left"],
    [2 * 3600 + 20 * 60, "about 2 hours 20 minutes left"],
  ];
  for (const [seconds, text] of cases) assert.equal(timeLeft(seconds), text, `timeLeft(${seconds})`);
});

test("sizes use units of 1024 with one decimal below ten", () => {
  const cases: [number, string][] = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [10 * 1024, "10 KB"],
    [12.4 * 1024 * 1024, "12 MB"],
    [3.25 * 1024 ** 3, "3.3 GB"],
    [2 * 1024 ** 5, "2048 TB"],
    [-1, "—"],
    [NaN, "—"],
  ];
  for (const [n, text] of cases) assert.equal(bytes(n), text, `bytes(${n})`);
});

test("shares and scores are clamped whole numbers", () => {
  const shares: [number, string][] = [
    [0, "0%"],
    [0.999, "99%"],
    [1, "100%"],
    [1.7, "100%"],
    [-0.2, "0%"],
    [NaN, "0%"],
  ];
  for (const [f, text] of shares) assert.equal(percent(f), text, `percent(${f})`);
  const scores: [number, string][] = [
    [0.874, "87"],
    [1, "100"],
    [87, "87"],
    [140, "100"],
    [-3, "0"],
    [NaN, "—"],
  ];
  for (const [v, text] of scores) assert.equal(score(v), text, `score(${v})`);
});

test("file names come from the last part of a path", () => {
  assert.equal(fileName("/home/me/Videos/stream night.mkv"), "stream night.mkv");
  assert.equal(fileName("/videos/"), "videos");
  assert.equal(fileName(""), "");
});

test("a long name is shortened in its middle, whole characters kept", () => {
  assert.equal(shortName("first-match.mp4"), "first-match.mp4");
  const long = `ranked-${"r".repeat(220)}.mp4`;
  const short = shortName(long);
  assert.equal([...short].length, 48);
  assert.ok(short.startsWith("ranked-rrr") && short.endsWith("rrr.mp4") && short.includes("…"), short);
  assert.equal(shortName("🎮".repeat(60), 5), "🎮🎮…🎮🎮");
});
