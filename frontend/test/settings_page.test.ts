import assert from "node:assert/strict";
import { test } from "node:test";
import { byAttr, elements, FakeElement, installFakeDom } from "./fake_dom";

installFakeDom();
let answers: Record<string, (args: any) => unknown> = {};
(globalThis as any).window = {
  __KESTROVA__: {
    invoke: async (name: string, args: unknown) => {
      const answer = answers[name];
      if (!answer) throw new Error(`Command ${name} not found`);
      return answer(args);
    },
    listen: () => () => undefined,
  },
};

test("a save sends back the fields the program gave, and the key is never kept", async () => {
  const { saveBase, withoutKey } = await import("../src/pages/settings/store");
  assert.deepEqual(saveBase({}), { serverUrl: "", candidateStrategy: "auto", whisperModel: "small", localAiBackend: "auto" });
  assert.deepEqual(saveBase({ serverUrl: "https://s", whisperModel: "base" }).whisperModel, "base");
  const { rest, hasKey } = withoutKey({ providerApiKey: "sk-1", providerModel: "m" } as never);
  assert.equal(hasKey, true);
  assert.equal("providerApiKey" in rest, false);
  assert.equal(withoutKey({ providerApiKey: "" } as never).hasKey, false);
});

test("the recognition card refuses the own provider without a key, in the program's words", async () => {
  const { recognitionChanges } = await import("../src/pages/settings/recognition");
  const fields = { mode: "custom", url: "http://127.0.0.1:1/v1", model: "m", tokens: "", typedKey: "" };
  assert.deepEqual(recognitionChanges(fields, undefined, false), { problem: "Custom LLM API key is missing" });
  const saved = recognitionChanges(fields, undefined, true);
  assert.ok("changes" in saved && !("providerApiKey" in saved.changes), "a saved key stays as it is");
  const typed = recognitionChanges({ ...fields, typedKey: "sk-2" }, undefined, false);
  assert.ok("changes" in typed && typed.changes.providerApiKey === "sk-2" && typed.changes.providerContextTokens === 32768);
  const removed = recognitionChanges(fields, "", true);
  assert.ok("changes" in removed && removed.changes.providerApiKey === "", "a key removed on purpose is removed");
  assert.ok("changes" in recognitionChanges({ ...fields, mode: "local" }, undefined, false), "the local models need no key");
});

test("a refused file is named by its name, not its whole path", async () => {
  const { namingFile } = await import("../src/local_ai_choices");
  const path = "/home/me/models/model.gguf";
  assert.equal(
    namingFile(`Cannot use ${path} as the Whisper model: it is a GGUF model (${path})`, path),
    "Cannot use model.gguf as the Whisper model: it is a GGUF model (model.gguf)",
  );
  assert.equal(namingFile("Not a folder", ""), "Not a folder");
});

test("a row of the local files: its state, its download kept in place while it runs, the choice and the refusal", async () => {
  const { ownFileRow } = await import("../src/pages/settings/own_file_row");
  const { OWN_FILE_SLOTS } = await import("../src/local_ai_choices");
  const info = OWN_FILE_SLOTS.find((s) => s.slot === "whisperModel")!;
  const ran: string[] = [];
  const actions = { download: () => ran.push("download"), choose: () => ran.push("choose"), forget: () => ran.push("forget") };
  const draw = (running: boolean, refusal?: string) =>
    ownFileRow(
      { info, file: undefined, offer: { text: "Not installed", installed: false, download: true }, progress: "whisper", download: { running }, refusal },
      actions,
    ) as unknown as FakeElement;
  const idle = draw(false);
  const busy = draw(true, "model.gguf cannot be used as the Whisper model");
  const labels = (r: FakeElement) => elements(r).filter((e) => e.tagName === "BUTTON").map((e) => e.textContent);
  assert.deepEqual(labels(idle), ["Download", "Choose…"]);
  assert.deepEqual(labels(busy), ["Downloading…", "Choose…"], "the download keeps its place while it runs");
  byAttr(busy, "data-action", "download")!.click();
  assert.deepEqual(ran, [], "a running download is not started again");
  byAttr(idle, "id", "own-whisperModel-choose")!.click();
  assert.deepEqual(ran, ["choose"]);
  assert.equal(byAttr(busy, "id", "own-whisperModel-error")?.textContent, "model.gguf cannot be used as the Whisper model");
  assert.equal(byAttr(idle, "id", "own-whisperModel-value")?.textContent, "Not chosen");
});

test("the local servers' states are asked once each, and a download the program runs shows where it is", async () => {
  const asked: string[] = [];
  answers = {
    get_local_ai_runtime_status: (a) => (asked.push(`runtime ${a.component}`), { installed: a.component === "asr" }),
    get_whisper_model_status: (a) => (asked.push(`whisper ${a.model}`), { installed: false }),
    get_gemma_model_status: () => (asked.push("gemma"), { installed: false }),
    get_model_download_tasks: () => ({ whisper: { running: true, receivedBytes: 5, totalBytes: 10, progress: 0.5 }, gemma: { running: false } }),
  };
  const { rowStatuses } = await import("../src/pages/settings/local_ai");
  const readings = new Map([["gemma", { receivedBytes: 1, totalBytes: 2, progress: 0.5 }]]);
  const statuses = await rowStatuses("base", readings);
  assert.deepEqual(asked.sort(), ["gemma", "runtime asr", "runtime llm", "whisper base"]);
  assert.deepEqual(statuses.get("asrServer"), { installed: true });
  assert.equal(statuses.get("projector"), statuses.get("languageModel"), "the projector's state is the language model's");
  assert.deepEqual(readings.get("whisper"), { receivedBytes: 5, totalBytes: 10, progress: 0.5 });
  assert.equal(readings.has("gemma"), false, "a download that ended shows no bar");
});
