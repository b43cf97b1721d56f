import assert from "node:assert/strict";
import { test } from "node:test";
import {
  HARDWARE_CHECK_VERSION,
  checkIsCurrent,
  completedCheck,
  profileLines,
  readHardwareProfile,
  recordedCheck,
  verificationView,
} from "../src/hardware";

const GiB = 1024 ** 3;
const profile = (extra: Record<string, unknown> = {}) => ({
  cpuModel: "AMD Ryzen 7 7840U",
  logicalCpuCount: 16,
  totalMemoryBytes: 32 * GiB,
  availableMemoryBytes: 20 * GiB,
  localAiSupported: true,
  hardwareTier: "medium",
  warning: null,
  contextTokens: 32768,
  cpuThreads: 12,
  gpuMemoryArchitecture: "uma",
  ...extra,
});

test("a measured profile is shown in a person's words, a refusal in the program's", () => {
  const cases: { name: string; raw: unknown; lines: string[] | null }[] = [
    {
      name: "a computer that runs local models",
      raw: profile(),
      lines: [
        "Processor: AMD Ryzen 7 7840U · 16 threads",
        "Memory: 32 GB, 20 GB free",
        "Local models can run here well, with 12 threads and a context of 32,768 tokens.",
      ],
    },
    {
      name: "too little memory",
      raw: profile({
        totalMemoryBytes: 8 * GiB,
        availableMemoryBytes: 0,
        localAiSupported: false,
        hardwareTier: "low",
        warning: "Local AI requires more than 15 GiB of memory. This computer has 8.0 GiB. Use your own provider in Settings instead.",
      }),
      lines: [
        "Processor: AMD Ryzen 7 7840U · 16 threads",
        "Memory: 8 GB",
        "Local AI requires more than 15 GiB of memory. This computer has 8.0 GiB. Use your own provider in Settings instead.",
      ],
    },
    {
      name: "a probe that measured nothing",
      raw: profile({ cpuModel: "", logicalCpuCount: 0, totalMemoryBytes: 0, localAiSupported: false, warning: "" }),
      lines: ["Processor: Processor not named", "Memory: not known", "Local models cannot run on this computer."],
    },
    { name: "no record", raw: null, lines: null },
    { name: "no verdict", raw: { cpuModel: "x" }, lines: null },
  ];
  for (const c of cases) {
    const p = readHardwareProfile(c.raw);
    assert.deepEqual(p ? profileLines(p) : null, c.lines, c.name);
  }
});

test("a recorded check stands only when it is this page's version and has its profile", () => {
  const cases: [unknown, boolean][] = [
    [{ hardwareCheckCompletedVersion: HARDWARE_CHECK_VERSION, hardwareProfile: profile() }, true],
    [{ hardwareCheckCompletedVersion: HARDWARE_CHECK_VERSION + 1, hardwareProfile: profile() }, true],
    [{ hardwareCheckCompletedVersion: 0, hardwareProfile: profile() }, false],
    [{ hardwareCheckCompletedVersion: HARDWARE_CHECK_VERSION, hardwareProfile: null }, false],
    [{ closeToTray: true }, false],
    [null, false],
  ];
  for (const [behavior, current] of cases) assert.equal(checkIsCurrent(recordedCheck(behavior)), current, JSON.stringify(behavior));
  const raw = profile();
  assert.deepEqual(completedCheck(raw, "a".repeat(64)), {
    version: HARDWARE_CHECK_VERSION,
    profile: raw,
    hardwareIdentity: "a".repeat(64),
  });
  assert.equal(completedCheck(raw, 5).hardwareIdentity, null, "an identity that is no text is not sent");
  assert.equal(completedCheck(raw, "x").profile, raw, "the measured record goes back as the program gave it");
});

test("the local servers' check says which server is ready and why one is not", () => {
  const cases: { name: string; raw: unknown; ready: boolean; headline: string; lines: string[]; detail: string | null }[] = [
    {
      name: "both ready",
      raw: { ready: true, llmReady: true, asrReady: true, failedComponent: null, message: "", detail: null, llmOrigin: "user", asrOrigin: "package" },
      ready: true,
      headline: "Both local servers started.",
      lines: ["Language-model server: ready (your own)", "Speech server: ready (downloaded)"],
      detail: null,
    },
    {
      name: "the speech server failed",
      raw: {
        ready: false,
        llmReady: true,
        asrReady: false,
        failedComponent: "asr",
        message: "This device could not start the local speech recognition service.",
        detail: "whisper-server exited during startup with status 1",
        llmOrigin: "package",
      },
      ready: false,
      headline: "This device could not start the local speech recognition service.",
      lines: ["Language-model server: ready (downloaded)", "Speech server: did not start"],
      detail: "whisper-server exited during startup with status 1",
    },
    {
      name: "highlights recognised by a provider: the language-model server is not started",
      raw: {
        ready: false,
        llmReady: true,
        asrReady: false,
        failedComponent: "asr",
        message: "This device could not start the local speech recognition service.",
        detail: null,
        llmOrigin: null,
      },
      ready: false,
      headline: "This device could not start the local speech recognition service.",
      lines: [
        "Language-model server: not started, as highlights are recognised by the provider chosen above",
        "Speech server: did not start",
      ],
      detail: null,
    },
    {
      name: "a detail that repeats the message",
      raw: { ready: false, llmReady: false, asrReady: false, failedComponent: "llm", message: "No server.", detail: "No server." },
      ready: false,
      headline: "No server.",
      lines: ["Language-model server: did not start", "Speech server: not checked"],
      detail: null,
    },
    { name: "no answer", raw: "ok", ready: false, headline: "The check gave no answer that can be read.", lines: [], detail: null },
  ];
  for (const c of cases) {
    const v = verificationView(c.raw);
    assert.deepEqual(v, { ready: c.ready, headline: c.headline, lines: c.lines, detail: c.detail }, c.name);
  }
});
