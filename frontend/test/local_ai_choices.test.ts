import assert from "node:assert/strict";
import { test } from "node:test";
import {
  NO_PACKAGES_HINT,
  OWN_FILE_SLOTS,
  chooseRequest,
  ownFileLine,
  pickedChoice,
  pickedPath,
  ROW_STATUS,
  inSentence,
  readOwnFiles,
  rowOffer,
  runtimeOffer,
} from "../src/local_ai_choices";

const chosen = (path: string) => ({
  path,
  sha256: "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
  sizeBytes: 2202009,
  modifiedNs: 1700000000000000000,
  chosenAt: "1700000000",
});

test("the chosen files are read from the program's record, and damaged entries are left out", () => {
  const cases: { name: string; record: unknown; slots: string[] }[] = [
    { name: "nothing chosen", record: {}, slots: [] },
    { name: "not a record", record: "whisperServer", slots: [] },
    { name: "null", record: null, slots: [] },
    { name: "an array", record: [chosen("/a")], slots: [] },
    {
      name: "every slot",
      record: {
        whisperServer: chosen("/opt/w/whisper-server"),
        llamaServer: chosen("/opt/l/llama-server"),
        whisperModel: chosen("/m/ggml-small.bin"),
        languageModel: chosen("/m/model.gguf"),
        projector: chosen("/m/mmproj.gguf"),
        faceModel: chosen("/m/yunet.onnx"),
      },
      slots: ["whisperServer", "llamaServer", "whisperModel", "languageModel", "projector", "faceModel"],
    },
    {
      name: "unknown slot and bad shapes",
      record: {
        someOtherServer: chosen("/x"),
        whisperServer: { path: "", sha256: "00" },
        llamaServer: { path: "/l", sha256: 5 },
        whisperModel: "ggml.bin",
        projector: chosen("/m/mmproj.gguf"),
      },
      slots: ["projector"],
    },
  ];
  for (const c of cases) assert.deepEqual(Object.keys(readOwnFiles(c.record)).sort(), [...c.slots].sort(), c.name);
  const read = readOwnFiles({ whisperModel: { ...chosen("/m/w.bin"), sizeBytes: "big" } });
  assert.equal(read.whisperModel?.sizeBytes, 0, "a size that is not a number is not shown");
});

test("a chosen file shows its path, size and the start of its digest; nothing chosen says so", () => {
  assert.equal(ownFileLine(undefined), "Not chosen");
  assert.equal(ownFileLine(readOwnFiles({ whisperServer: chosen("/opt/w/whisper-server") }).whisperServer),
    "/opt/w/whisper-server · 2.1 MB · SHA-256 9f86d081884c…");
  assert.equal(ownFileLine({ path: "/x", sha256: "", sizeBytes: 0, chosenAt: "" }), "/x");
});

test("servers are chosen by their component, model files by their slot", () => {
  const cases: [string, unknown][] = [
    ["whisperServer", { command: "choose_local_ai_server", args: { component: "asr", path: "/p", token: "t-1" } }],
    ["llamaServer", { command: "choose_local_ai_server", args: { component: "llm", path: "/p", token: "t-1" } }],
    ["whisperModel", { command: "choose_local_ai_model_file", args: { file: "whisperModel", path: "/p", token: "t-1" } }],
    ["languageModel", { command: "choose_local_ai_model_file", args: { file: "languageModel", path: "/p", token: "t-1" } }],
    ["projector", { command: "choose_local_ai_model_file", args: { file: "projector", path: "/p", token: "t-1" } }],
    [
      "speakerSegmentationModel",
      { command: "choose_local_ai_model_file", args: { file: "speakerSegmentationModel", path: "/p", token: "t-1" } },
    ],
    [
      "speakerEmbeddingModel",
      { command: "choose_local_ai_model_file", args: { file: "speakerEmbeddingModel", path: "/p", token: "t-1" } },
    ],
    ["faceModel", { command: "choose_local_ai_model_file", args: { file: "faceModel", path: "/p", token: "t-1" } }],
  ];
  for (const [slot, want] of cases) assert.deepEqual(chooseRequest(slot as never, { path: "/p", token: "t-1" }), want, slot);
  assert.deepEqual(
    OWN_FILE_SLOTS.map((s) => s.slot),
    [
      "whisperServer",
      "llamaServer",
      "whisperModel",
      "languageModel",
      "projector",
      "speakerSegmentationModel",
      "speakerEmbeddingModel",
      "faceModel",
    ],
    "every slot of the record is offered, in the record's order",
  );
});

test("a dialog's answer is a path, or nothing when the user cancelled", () => {
  const cases: [unknown, string | null][] = [
    ["/home/u/llama-server", "/home/u/llama-server"],
    [["/home/u/a.gguf"], "/home/u/a.gguf"],
    [null, null],
    ["", null],
    [[], null],
    [42, null],
  ];
  for (const [answer, want] of cases) assert.equal(pickedPath(answer), want, JSON.stringify(answer));
});

test("a dialog asked for its token answers the path with it, or nothing when the user cancelled", () => {
  const cases: [unknown, { path: string; token: string } | null][] = [
    [{ path: "/home/u/llama-server", token: "t-1" }, { path: "/home/u/llama-server", token: "t-1" }],
    [[{ path: "/home/u/a.gguf", token: "t-2" }], { path: "/home/u/a.gguf", token: "t-2" }],
    ["/home/u/llama-server", null],
    [{ path: "/home/u/llama-server" }, null],
    [{ path: "", token: "t-1" }, null],
    [{ path: "/p", token: 7 }, null],
    [null, null],
    [[], null],
  ];
  for (const [answer, want] of cases) assert.deepEqual(pickedChoice(answer), want, JSON.stringify(answer));
});

test("a status row offers a download only where one can work, and points to the user's own servers otherwise", () => {
  const refused =
    "This build has no Local AI runtime signing key; runtime packages are refused; choose your speech server in Settings";
  const cases: { name: string; status: unknown; want: unknown }[] = [
    { name: "not installed", status: { installed: false }, want: { text: "Not installed", installed: false, download: true } },
    {
      name: "no packages in this build",
      status: { component: "asr", installed: false, packagesUnavailable: refused },
      want: { text: "Not installed", installed: false, download: false, hint: NO_PACKAGES_HINT },
    },
    {
      name: "the user's changed server in a build without packages",
      status: { installed: false, origin: "user", packagesUnavailable: refused },
      want: { text: "Not installed", installed: false, download: false, hint: NO_PACKAGES_HINT },
    },
    {
      name: "a package",
      status: { installed: true, version: "b5200", packagesUnavailable: refused },
      want: { text: "Installed · b5200", installed: true, download: false },
    },
    {
      name: "the user's own",
      status: { installed: true, origin: "user", version: "" },
      want: { text: "Installed · your own", installed: true, download: false },
    },
    {
      name: "a model with its size",
      status: { installed: true, sizeBytes: 2202009 },
      want: { text: "Installed · 2.1 MB", installed: true, download: false },
    },
    { name: "no record", status: null, want: { text: "Not installed", installed: false, download: true } },
    {
      name: "an empty reason",
      status: { installed: false, packagesUnavailable: "" },
      want: { text: "Not installed", installed: false, download: true },
    },
  ];
  for (const c of cases) assert.deepEqual(runtimeOffer(c.status), c.want, c.name);
  assert.match(NO_PACKAGES_HINT.text, /use Choose…/);
  assert.match(NO_PACKAGES_HINT.detail, /Use Choose… to pick a whisper-server or llama-server/);
  // A person is pointed to the row's own Choose…, never to a developer's script.
  for (const words of [NO_PACKAGES_HINT.text, NO_PACKAGES_HINT.detail]) assert.doesNotMatch(words, /scripts\/|setup-local-ai/);
});

test("each file has one row: the download's state and the user's own file together", () => {
  const own = readOwnFiles({
    whisperModel: chosen("/m/ggml-small.bin"),
    languageModel: chosen("/m/model.gguf"),
    projector: chosen("/m/mmproj.gguf"),
  });
  const cases: { slot: Parameters<typeof rowOffer>[0]; status: unknown; own?: boolean; want: unknown }[] = [
    { slot: "faceModel", status: null, want: null },
    { slot: "speakerEmbeddingModel", status: { installed: true }, want: null },
    { slot: "whisperModel", status: { installed: true, sizeBytes: 2202009 }, own: true, want: { text: "Installed · your own · 2.1 MB", installed: true, download: false } },
    { slot: "whisperModel", status: { installed: false }, want: { text: "Not installed", installed: false, download: true } },
    { slot: "llamaServer", status: { installed: true, origin: "user" }, own: true, want: { text: "Installed · your own", installed: true, download: false } },
    { slot: "projector", status: { installed: true, mmprojPath: "/m/mmproj.gguf" }, own: true, want: { text: "Installed · your own", installed: true, download: false } },
    // The language model's size is its file's and its projector's together.
    { slot: "languageModel", status: { installed: true, sizeBytes: 960, mmprojPath: "/m/mmproj.gguf", origin: "user" }, own: true, want: { text: "Installed · your own · 960 B with its vision projector", installed: true, download: false } },
    { slot: "languageModel", status: { installed: true, sizeBytes: 416, mmprojPath: "" }, want: { text: "Installed · 416 B", installed: true, download: false } },
    // One half of the pair chosen: the row says which other file it waits for, and offers no download.
    { slot: "languageModel", status: { installed: false, modelPath: "/m/model.gguf", mmprojPath: "" }, own: true, want: { text: "Not ready: choose its vision projector too", installed: false, download: false } },
    { slot: "projector", status: { installed: false, modelPath: "", mmprojPath: "/m/mmproj.gguf" }, own: true, want: { text: "Not ready: choose its language model too", installed: false, download: false } },
    { slot: "languageModel", status: { installed: false, modelPath: "", mmprojPath: "" }, want: { text: "Not installed", installed: false, download: true } },
    { slot: "projector", status: { installed: true, mmprojPath: "" }, want: { text: "Not installed", installed: false, download: false } },
    { slot: "projector", status: { installed: false }, want: { text: "Not installed", installed: false, download: false } },
  ];
  for (const c of cases) assert.deepEqual(rowOffer(c.slot, c.status, c.own ? own[c.slot] : undefined), c.want, `${c.slot} ${JSON.stringify(c.status)}`);
  for (const slot of OWN_FILE_SLOTS.map((s) => s.slot)) assert.ok(slot in ROW_STATUS, slot);
});

test("a file's name reads inside a sentence, a name keeping its capital", () => {
  assert.deepEqual(
    OWN_FILE_SLOTS.map((s) => inSentence(s.label)),
    ["speech server", "language-model server", "Whisper model", "language model", "vision projector",
     "speaker segmentation model", "speaker embedding model", "face detection model"],
  );
});
