import assert from "node:assert/strict";
import { test } from "node:test";
import {
  analysisFor,
  analysisNote,
  type LocalAi,
  NOTHING_LOCAL,
  normalizeMode,
  projectCanRun,
  readiness,
  setupOf,
  signalsNotice,
  startPreferences,
  statusReady,
} from "../src/analysis_choice";

const ALL_LOCAL: LocalAi = { speechServer: true, speechModel: true, languageServer: true, languageModel: true };

test("the recognition mode is read as the program reads it", () => {
  const cases: [string | undefined, string][] = [
    [undefined, "local"],
    ["", "local"],
    ["local", "local"],
    [" provider ", "custom"],
    ["custom", "custom"],
    ["cloud", "orvanecloud"],
    ["orvanecloud", "orvanecloud"],
    ["Cloud", "local"],
  ];
  for (const [text, want] of cases) assert.equal(normalizeMode(text), want, String(text));
});

test("the full analysis runs only when the language model of the mode can; otherwise the page says why", () => {
  interface Case {
    name: string;
    config: Record<string, unknown> | null;
    local: LocalAi;
    ready: boolean;
    reason?: string;
  }
  const cases: Case[] = [
    {
      name: "a new user: no settings, nothing on the computer",
      config: null,
      local: NOTHING_LOCAL,
      ready: false,
      reason:
        "this computer has no language-model server, no language model, no speech server and no speech model for the local analysis",
    },
    { name: "everything local", config: { recognitionMode: "local" }, local: ALL_LOCAL, ready: true },
    {
      name: "local without the speech model",
      config: { recognitionMode: "local" },
      local: { ...ALL_LOCAL, speechModel: false },
      ready: false,
      reason: "this computer has no speech model for the local analysis",
    },
    {
      name: "own provider without an address",
      config: { recognitionMode: "custom", providerBaseUrl: "  ", providerApiKey: "k" },
      local: NOTHING_LOCAL,
      ready: false,
      reason: "Custom LLM endpoint is missing",
    },
    {
      name: "own provider without a key, which the program requires",
      config: { recognitionMode: "custom", providerBaseUrl: "http://127.0.0.1:9/v1", providerApiKey: "" },
      local: ALL_LOCAL,
      ready: false,
      reason: "Custom LLM API key is missing",
    },
    {
      name: "own provider, speech not needed",
      config: { recognitionMode: "provider", providerBaseUrl: "http://127.0.0.1:9/v1", providerApiKey: "k" },
      local: NOTHING_LOCAL,
      ready: true,
    },
    {
      name: "the cloud without an account",
      config: { recognitionMode: "orvanecloud" },
      local: ALL_LOCAL,
      ready: false,
      reason: "Orvane Cloud credentials are required",
    },
  ];
  for (const c of cases) {
    const setup = setupOf(c.config as never, c.local);
    assert.equal(setup.full.ready, c.ready, c.name);
    assert.equal(setup.full.reason, c.ready ? null : c.reason, c.name);
    assert.equal(analysisFor(setup), c.ready ? "full" : "candidate_render", c.name);
    const notice = signalsNotice(setup);
    if (c.ready) assert.equal(notice, null, c.name);
    else {
      assert.ok(notice!.startsWith(`No language model is ready: ${c.reason}.`), `${c.name}: ${notice}`);
      assert.ok(notice!.includes("or an OpenAI-compatible address"), c.name);
    }
  }
});

test("a status counts as ready when installed and not unverified", () => {
  const cases: [unknown, boolean][] = [
    [{ installed: true, verified: true }, true],
    [{ installed: true }, true],
    [{ installed: true, verified: false }, false],
    [{ installed: false, verified: true }, false],
    [{ installed: "yes" }, false],
    [null, false],
    ["installed", false],
  ];
  for (const [status, want] of cases) assert.equal(statusReady(status), want, JSON.stringify(status));
});

test("a project's own analysis can run again when it came from the signals or its mode is ready", () => {
  const nothing = setupOf(null, NOTHING_LOCAL);
  const custom = setupOf({ recognitionMode: "custom", providerBaseUrl: "http://h/v1", providerApiKey: "k" } as never, NOTHING_LOCAL);
  const signals = { llmMode: "local", productionPreferences: { analysisMode: "candidate_render" } };
  const fullLocal = { llmMode: "local", productionPreferences: { analysisMode: "full" } };
  const fullCustom = { llmMode: "custom", productionPreferences: {} };
  assert.equal(projectCanRun(signals, nothing), true);
  assert.equal(projectCanRun(fullLocal, nothing), false);
  assert.equal(projectCanRun(fullLocal, custom), false, "its own mode decides, not the settings'");
  assert.equal(projectCanRun(fullCustom, custom), true);
  assert.equal(projectCanRun(fullCustom, nothing), false);
});

test("a start keeps the settings' defaults, names the analysis and the profanity filter", () => {
  assert.deepEqual(startPreferences(null, "candidate_render"), { analysisMode: "candidate_render", profanityFilter: true });
  assert.deepEqual(startPreferences({ clipLength: "30s", profanityFilter: false, analysisMode: "full" }, "candidate_render"), {
    clipLength: "30s",
    profanityFilter: false,
    analysisMode: "candidate_render",
  });
});

test("the project page says which analysis it had and how to get the full one", () => {
  const ready = setupOf({ recognitionMode: "custom", providerBaseUrl: "http://h/v1", providerApiKey: "k" } as never, NOTHING_LOCAL);
  const nothing = setupOf(null, NOTHING_LOCAL);
  const signals = { productionPreferences: { analysisMode: "candidate_render" } };
  assert.equal(analysisNote({ productionPreferences: { analysisMode: "full" } }, nothing), null);
  assert.equal(analysisNote({}, nothing), null);
  const offer = analysisNote(signals, ready)!;
  assert.equal(offer.full, "ready");
  assert.match(offer.text, /own sound and picture, without a language model/);
  const setUp = analysisNote(signals, nothing)!;
  assert.equal(setUp.full, "setup");
  assert.match(setUp.text, /choose your servers and models in Settings, or an OpenAI-compatible address/);
});
