// Which analysis a new video gets. The full analysis asks a language model (the local one on
// this computer, or the user's own OpenAI-compatible provider); when none can run, the page
// says so before anything starts and analyses the video from its own sound and picture (the
// "candidate_render" analysis, as the command-line job does), whose best moments become clips
// without any model. Nothing is started that is known to fail.
import { call } from "./bridge";
import type { Config, Task } from "./records";

export type RecognitionMode = "local" | "custom" | "orvanecloud";

// The analysis from the video's own signals.
export const SIGNALS_ANALYSIS = "candidate_render";
export const FULL_ANALYSIS = "full";

// The program's reading of a recognition mode: "cloud" and "orvanecloud" are the cloud,
// "custom" and "provider" the user's own provider, anything else the local models.
export function normalizeMode(text: string | null | undefined): RecognitionMode {
  const mode = (text ?? "").trim();
  if (mode === "cloud" || mode === "orvanecloud") return "orvanecloud";
  if (mode === "custom" || mode === "provider") return "custom";
  return "local";
}

// Whether an analysis mode finds its clips without a language model.
export function fromSignals(analysisMode: string | null | undefined): boolean {
  return analysisMode === SIGNALS_ANALYSIS || analysisMode === "candidates_only";
}

// What this computer has for the local analysis.
export interface LocalAi {
  speechServer: boolean;
  speechModel: boolean;
  languageServer: boolean;
  languageModel: boolean;
}

export const NOTHING_LOCAL: LocalAi = { speechServer: false, speechModel: false, languageServer: false, languageModel: false };

// A status answer counts as ready when it says installed and does not say unverified.
export function statusReady(status: unknown): boolean {
  if (typeof status !== "object" || status === null) return false;
  const s = status as Record<string, unknown>;
  return s.installed === true && s.verified !== false;
}

export interface Readiness {
  ready: boolean;
  // Why not, in a sentence (the program's own words where it has them); null when ready.
  reason: string | null;
}

function missingLocal(local: LocalAi): string[] {
  const missing: string[] = [];
  if (!local.languageServer) missing.push("no language-model server");
  if (!local.languageModel) missing.push("no language model");
  if (!local.speechServer) missing.push("no speech server");
  if (!local.speechModel) missing.push("no speech model");
  return missing;
}

// Whether the full analysis can run in `mode` with these settings. The key of the user's own
// provider is required by the program, which refuses a run without one in these words.
export function readiness(mode: RecognitionMode, config: Partial<Config> | null, local: LocalAi): Readiness {
  if (mode === "custom") {
    if (!(config?.providerBaseUrl ?? "").trim()) return { ready: false, reason: "Custom LLM endpoint is missing" };
    if (!config?.providerApiKey) return { ready: false, reason: "Custom LLM API key is missing" };
    return { ready: true, reason: null };
  }
  // The cloud needs credentials that only a signed-in account hands over.
  if (mode === "orvanecloud") return { ready: false, reason: "Orvane Cloud credentials are required" };
  const missing = missingLocal(local);
  if (missing.length === 0) return { ready: true, reason: null };
  const listed = missing.length > 1 ? `${missing.slice(0, -1).join(", ")} and ${missing[missing.length - 1]}` : missing[0];
  return { ready: false, reason: `this computer has ${listed} for the local analysis` };
}

// What the pages need to decide: the settings' own mode and whether it can run.
export interface AnalysisSetup {
  config: Partial<Config> | null;
  local: LocalAi;
  mode: RecognitionMode;
  full: Readiness;
}

export function setupOf(config: Partial<Config> | null, local: LocalAi): AnalysisSetup {
  const mode = normalizeMode(config?.recognitionMode);
  return { config, local, mode, full: readiness(mode, config, local) };
}

// Whether a project's own analysis can run again as it was set up: from its signals always,
// the full analysis only when its recognition mode is ready.
export function projectCanRun(task: Pick<Task, "llmMode" | "productionPreferences">, setup: AnalysisSetup): boolean {
  if (fromSignals(task.productionPreferences?.analysisMode)) return true;
  return readiness(normalizeMode(task.llmMode), setup.config, setup.local).ready;
}

// The analysis a new video gets with these settings.
export function analysisFor(setup: AnalysisSetup): string {
  return setup.full.ready ? FULL_ANALYSIS : SIGNALS_ANALYSIS;
}

// The production preferences a start sends: the settings' defaults with the chosen analysis.
// The profanity filter is named, since a record without it reads as filter off.
export function startPreferences(defaults: Record<string, unknown> | null | undefined, analysisMode: string) {
  const base = defaults ?? {};
  return {
    ...base,
    analysisMode,
    profanityFilter: typeof base.profanityFilter === "boolean" ? base.profanityFilter : true,
  } as Record<string, unknown>;
}

export const HOW_TO_GET_FULL =
  "For the full analysis, choose your servers and models in Settings, or an OpenAI-compatible address.";

// The projects page's notice while no language model can run; none when one can.
export function signalsNotice(setup: AnalysisSetup): string | null {
  if (setup.full.ready) return null;
  return (
    `No language model is ready: ${setup.full.reason}. New videos are analysed from their own sound and ` +
    `picture, and their best moments become clips. ${HOW_TO_GET_FULL}`
  );
}

// What the project page says about the analysis its highlights came from, and whether the full
// one can be had now ("ready"), needs setting up first ("setup"), or is what it had (null).
export function analysisNote(
  task: Pick<Task, "productionPreferences">,
  setup: AnalysisSetup,
): { text: string; full: "ready" | "setup" | null } | null {
  if (!fromSignals(task.productionPreferences?.analysisMode)) return null;
  const had = "Its highlights were found from the video's own sound and picture, without a language model.";
  if (setup.full.ready)
    return { text: `${had} Analyse it in full to have a language model choose, score and describe them.`, full: "ready" };
  return { text: `${had} ${HOW_TO_GET_FULL}`, full: "setup" };
}

// The settings and the local models' state, as the program answers them. Failures read as
// "not there": what cannot be asked cannot be relied on.
export async function loadSetup(): Promise<AnalysisSetup> {
  const quietly = <T>(p: Promise<T>) => p.catch(() => null);
  const config = await quietly(call("load_config", {}));
  const whisperModel = config?.whisperModel || "small";
  const [asr, llm, whisper, gemma] = await Promise.all([
    quietly(call("get_local_ai_runtime_status", { component: "asr" })),
    quietly(call("get_local_ai_runtime_status", { component: "llm" })),
    quietly(call("get_whisper_model_status", { model: whisperModel })),
    quietly(call("get_gemma_model_status", {})),
  ]);
  const local: LocalAi = {
    speechServer: statusReady(asr),
    speechModel: statusReady(whisper),
    languageServer: statusReady(llm),
    languageModel: statusReady(gemma),
  };
  return setupOf(config, local);
}
