import assert from "node:assert/strict";
import { test } from "node:test";
import { downloaderLine } from "../src/video_downloader";

test("the downloader line names the yt-dlp in use and where it comes from, or why there is none", () => {
  const cases: { name: string; answer: unknown; line: { text: string; ok: boolean; chosen: boolean } }[] = [
    {
      name: "the system's",
      answer: { chosen: null, inUse: { path: "/usr/bin/yt-dlp", version: "2023.03.04", origin: "path" }, message: null },
      line: { text: "yt-dlp 2023.03.04 (found on this computer): /usr/bin/yt-dlp", ok: true, chosen: false },
    },
    {
      name: "chosen here",
      answer: {
        chosen: { path: "/opt/yt/yt-dlp", version: "2025.10.22" },
        inUse: { path: "/opt/yt/yt-dlp", version: "2025.10.22", origin: "settings" },
        message: null,
      },
      line: { text: "yt-dlp 2025.10.22 (chosen here): /opt/yt/yt-dlp", ok: true, chosen: true },
    },
    {
      name: "a broken choice",
      answer: { chosen: { path: "/opt/yt/yt-dlp", version: "2025.10.22" }, inUse: null, message: "changed" },
      line: { text: "changed", ok: false, chosen: true },
    },
    {
      name: "none",
      answer: { chosen: null, inUse: null, message: "Install yt-dlp (sudo apt install yt-dlp) or choose it in Settings." },
      line: { text: "Install yt-dlp (sudo apt install yt-dlp) or choose it in Settings.", ok: false, chosen: false },
    },
    { name: "not an answer", answer: "yt-dlp", line: { text: "No video downloader is known.", ok: false, chosen: false } },
    { name: "null", answer: null, line: { text: "No video downloader is known.", ok: false, chosen: false } },
    {
      name: "an origin it does not know",
      answer: { inUse: { path: "/x/yt-dlp", origin: "elsewhere" } },
      line: { text: "yt-dlp (in use): /x/yt-dlp", ok: true, chosen: false },
    },
  ];
  for (const c of cases) assert.deepEqual(downloaderLine(c.answer), c.line, c.name);
});
