// The user's own local AI files as the settings show them: the two servers and six model
// files the program can take instead of its runtime packages and downloads. What is chosen
// comes from `get_local_ai_user_files`; each choice goes to the program, which checks it and
// answers either what it recorded or its refusal, shown to the user as it stands.
import { bytes, fileName } from "./format";

export type OwnFileSlot =
  | "whisperServer"
  | "llamaServer"
  | "whisperModel"
  | "languageModel"
  | "projector"
  | "speakerSegmentationModel"
  | "speakerEmbeddingModel"
  | "faceModel";

export interface OwnFileSlotInfo {
  slot: OwnFileSlot;
  label: string;
  // The runtime component a server serves; absent for model files.
  component?: "asr" | "llm";
  // The title of the file dialog that picks it.
  dialogTitle: string;
  hint: string;
}

// In the order the settings list them.
export const OWN_FILE_SLOTS: readonly OwnFileSlotInfo[] = [
  {
    slot: "whisperServer",
    label: "Speech server",
    component: "asr",
    dialogTitle: "Choose your whisper-server",
    hint: "A whisper-server program you built or installed.",
  },
  {
    slot: "llamaServer",
    label: "Language-model server",
    component: "llm",
    dialogTitle: "Choose your llama-server",
    hint: "A llama-server program you built or installed.",
  },
  {
    slot: "whisperModel",
    label: "Whisper model",
    dialogTitle: "Choose your Whisper model file",
    hint: "A whisper.cpp model file (ggml .bin).",
  },
  {
    slot: "languageModel",
    label: "Language model",
    dialogTitle: "Choose your language model file",
    hint: "A GGUF language model; it needs its vision projector too.",
  },
  {
    slot: "projector",
    label: "Vision projector",
    dialogTitle: "Choose the language model's vision projector",
    hint: "The GGUF projector (mmproj) that belongs to the language model.",
  },
  {
    slot: "speakerSegmentationModel",
    label: "Speaker segmentation model",
    dialogTitle: "Choose your speaker segmentation model",
    hint: "The pyannote segmentation 3.0 ONNX model of sherpa-onnx.",
  },
  {
    slot: "speakerEmbeddingModel",
    label: "Speaker embedding model",
    dialogTitle: "Choose your speaker embedding model",
    hint: "A 16 kHz speaker-embedding ONNX model of sherpa-onnx (3D-Speaker ERes2Net).",
  },
  {
    slot: "faceModel",
    label: "Face detection model",
    dialogTitle: "Choose your face detection model",
    hint: "A YuNet face detector ONNX model (2023 March, 640 x 640 input); the program ships none.",
  },
];

// One chosen file as the program recorded it.
export interface OwnFile {
  path: string;
  sha256: string;
  sizeBytes: number;
  chosenAt: string;
}

export type OwnFiles = Partial<Record<OwnFileSlot, OwnFile>>;

function ownFile(value: unknown): OwnFile | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const v = value as Record<string, unknown>;
  if (typeof v.path !== "string" || !v.path || typeof v.sha256 !== "string") return undefined;
  return {
    path: v.path,
    sha256: v.sha256,
    sizeBytes: typeof v.sizeBytes === "number" && Number.isFinite(v.sizeBytes) ? v.sizeBytes : 0,
    chosenAt: typeof v.chosenAt === "string" ? v.chosenAt : "",
  };
}

// The record `get_local_ai_user_files` answers, keeping only entries of the known slots that
// have the recorded shape; anything else is left out rather than shown half.
export function readOwnFiles(value: unknown): OwnFiles {
  const out: OwnFiles = {};
  if (typeof value !== "object" || value === null || Array.isArray(value)) return out;
  const record = value as Record<string, unknown>;
  for (const { slot } of OWN_FILE_SLOTS) {
    const file = ownFile(record[slot]);
    if (file) out[slot] = file;
  }
  return out;
}

// "/opt/whisper/whisper-server · 2.1 MB · SHA-256 1a2b3c4d…" or "Not chosen".
export function ownFileLine(file: OwnFile | undefined): string {
  if (!file) return "Not chosen";
  const size = file.sizeBytes > 0 ? ` · ${bytes(file.sizeBytes)}` : "";
  const digest = file.sha256 ? ` · SHA-256 ${file.sha256.slice(0, 12)}…` : "";
  return `${file.path}${size}${digest}`;
}

// The arguments of the command that chooses the dialog's `choice` for `slot`.
export type ChooseRequest =
  | { command: "choose_local_ai_server"; args: { component: "asr" | "llm"; path: string; token: string } }
  | { command: "choose_local_ai_model_file"; args: { file: OwnFileSlot; path: string; token: string } };

export function chooseRequest(slot: OwnFileSlot, choice: DialogChoice): ChooseRequest {
  const { path, token } = choice;
  const info = OWN_FILE_SLOTS.find((s) => s.slot === slot);
  if (info?.component) return { command: "choose_local_ai_server", args: { component: info.component, path, token } };
  return { command: "choose_local_ai_model_file", args: { file: slot, path, token } };
}

// The path a file dialog answered: a non-empty string, or none when the user cancelled.
export function pickedPath(answer: unknown): string | null {
  if (typeof answer === "string" && answer.length > 0) return answer;
  if (Array.isArray(answer) && typeof answer[0] === "string" && answer[0].length > 0) return answer[0];
  return null;
}

// What a file dialog asked with `choiceToken` answered: the path and the token that names the
// person's choice of it, or none when the user cancelled.
export interface DialogChoice {
  path: string;
  token: string;
}
export function pickedChoice(answer: unknown): DialogChoice | null {
  const one = Array.isArray(answer) ? answer[0] : answer;
  if (typeof one !== "object" || one === null) return null;
  const { path, token } = one as Record<string, unknown>;
  if (typeof path !== "string" || !path || typeof token !== "string" || !token) return null;
  return { path, token };
}

// What the status part of a row of the local servers and models shows: its state, whether a
// download is offered, and where to turn when none can be. A build that cannot have runtime
// packages says so in the status (`packagesUnavailable`); the row then offers no download but
// points to its own Choose… (a short text, and the whole sentence as its detail).
export interface RuntimeOffer {
  text: string;
  installed: boolean;
  download: boolean;
  hint?: { text: string; detail: string };
}

export const NO_PACKAGES_HINT = {
  text: "No download in this build: use Choose…",
  detail:
    "Kestrova cannot download the local servers in this build. Use Choose… to pick a whisper-server or " +
    "llama-server program you have built or installed.",
};

export function runtimeOffer(status: unknown): RuntimeOffer {
  const s = (typeof status === "object" && status !== null ? status : {}) as Record<string, unknown>;
  const installed = s.installed === true;
  if (installed) {
    const size = typeof s.sizeBytes === "number" && s.sizeBytes > 0 ? ` · ${bytes(s.sizeBytes)}` : "";
    const version = typeof s.version === "string" && s.version ? ` · ${s.version}` : "";
    const own = s.origin === "user" ? " · your own" : "";
    return { text: `Installed${own}${version}${size}`, installed, download: false };
  }
  if (typeof s.packagesUnavailable === "string" && s.packagesUnavailable)
    return { text: "Not installed", installed, download: false, hint: NO_PACKAGES_HINT };
  return { text: "Not installed", installed, download: true };
}

// Where a row's state comes from besides the user's own file: the runtime package of a server,
// the downloaded speech model, or the downloaded language model with its projector. The other
// models have only the user's own file.
export type RowStatus = "asrServer" | "llmServer" | "whisperModel" | "languageModel" | "projector" | null;

export const ROW_STATUS: Record<OwnFileSlot, RowStatus> = {
  whisperServer: "asrServer",
  llamaServer: "llmServer",
  whisperModel: "whisperModel",
  languageModel: "languageModel",
  projector: "projector",
  speakerSegmentationModel: null,
  speakerEmbeddingModel: null,
  faceModel: null,
};

// The status part of a row: the runtime's or download's status, told as the user's own where
// the user chose the file. The projector comes with the language model's download, so its row
// offers none of its own.
export function rowOffer(slot: OwnFileSlot, status: unknown, own: OwnFile | undefined): RuntimeOffer | null {
  const source = ROW_STATUS[slot];
  if (source === null) return null;
  const offer = runtimeOffer(status);
  const s = (typeof status === "object" && status !== null ? status : {}) as Record<string, unknown>;
  // The language model runs only with its vision projector: one of the two chosen waits for the other.
  const has = (key: string) => typeof s[key] === "string" && s[key] !== "";
  if (source === "projector") {
    const installed = s.installed === true && has("mmprojPath");
    if (own && !installed && !has("modelPath"))
      return { text: "Not ready: choose its language model too", installed, download: false };
    return { text: installed ? (own ? "Installed · your own" : "Installed") : "Not installed", installed, download: false };
  }
  if (source === "languageModel" && own && !offer.installed && !has("mmprojPath"))
    return { text: "Not ready: choose its vision projector too", installed: false, download: false };
  // The language model's status counts its vision projector in its size.
  const withProjector =
    source === "languageModel" && offer.installed && has("mmprojPath") && typeof s.sizeBytes === "number" && s.sizeBytes > 0;
  const text = withProjector ? `${offer.text} with its vision projector` : offer.text;
  if (own && offer.installed && !text.includes("your own"))
    return { ...offer, text: text.replace(/^Installed/, "Installed · your own") };
  return { ...offer, text };
}

// A file's name inside a sentence: "the speech server", "the Whisper model" (a name stays).
export function inSentence(label: string): string {
  return label.startsWith("Whisper") ? label : label.charAt(0).toLowerCase() + label.slice(1);
}

// The program's refusal of a chosen file, naming the file as the person knows it: by its name
// (the row it stands beside and the "Your own file" line say where it is), not its whole path.
export function namingFile(text: string, path: string): string {
  return path ? text.split(path).join(fileName(path)) : text;
}
