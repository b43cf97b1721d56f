// What the settings say about this computer and the local servers: the hardware profile the
// program measures (get_local_llm_hardware_profile), the check the page records with
// complete_hardware_check, and the answer of the local servers' check (verify_local_ai_runtime).
import { bytes } from "./format";

// The version of the check this page runs; a recorded check of an older version is run again.
export const HARDWARE_CHECK_VERSION = 1;

// The parts of the measured profile the page shows; the whole record goes back to the program
// as it came when the check is recorded.
export interface HardwareProfile {
  cpuModel: string;
  logicalCpuCount: number;
  totalMemoryBytes: number;
  availableMemoryBytes: number;
  localAiSupported: boolean;
  hardwareTier: string;
  warning: string | null;
  contextTokens: number;
  cpuThreads: number;
}

type Raw = Record<string, unknown>;
const isRecord = (v: unknown): v is Raw => typeof v === "object" && v !== null && !Array.isArray(v);
const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);
const text = (v: unknown) => (typeof v === "string" ? v : "");

// The profile, or null when the answer is not one (the program answers a record even when it
// could not measure: that record says so in its warning).
export function readHardwareProfile(raw: unknown): HardwareProfile | null {
  if (!isRecord(raw) || typeof raw.localAiSupported !== "boolean") return null;
  return {
    cpuModel: text(raw.cpuModel).trim(),
    logicalCpuCount: count(raw.logicalCpuCount),
    totalMemoryBytes: count(raw.totalMemoryBytes),
    availableMemoryBytes: count(raw.availableMemoryBytes),
    localAiSupported: raw.localAiSupported,
    hardwareTier: text(raw.hardwareTier),
    warning: typeof raw.warning === "string" && raw.warning.trim() ? raw.warning.trim() : null,
    contextTokens: count(raw.contextTokens),
    cpuThreads: count(raw.cpuThreads),
  };
}

const TIERS: Record<string, string> = {
  high: "comfortably",
  medium: "well",
  low: "only slowly",
};

// The lines the settings show for a profile.
export function profileLines(p: HardwareProfile): string[] {
  const processor = p.cpuModel || "Processor not named";
  const threads = p.logicalCpuCount ? ` · ${p.logicalCpuCount} threads` : "";
  const memory = p.totalMemoryBytes
    ? `Memory: ${bytes(p.totalMemoryBytes)}${p.availableMemoryBytes ? `, ${bytes(p.availableMemoryBytes)} free` : ""}`
    : "Memory: not known";
  const verdict = p.localAiSupported
    ? `Local models can run here ${TIERS[p.hardwareTier] ?? "well"}, with ${p.cpuThreads} threads and a context of ${p.contextTokens.toLocaleString("en")} tokens.`
    : p.warning ?? "Local models cannot run on this computer.";
  return [`Processor: ${processor}${threads}`, memory, verdict];
}

// The check recorded in the desktop preferences (get_desktop_behavior): its version and profile.
export interface RecordedCheck {
  version: number;
  profile: HardwareProfile | null;
}

export function recordedCheck(behavior: unknown): RecordedCheck {
  if (!isRecord(behavior)) return { version: 0, profile: null };
  return { version: count(behavior.hardwareCheckCompletedVersion), profile: readHardwareProfile(behavior.hardwareProfile) };
}

// Whether the recorded check is this page's and still stands.
export function checkIsCurrent(check: RecordedCheck): boolean {
  return check.version >= HARDWARE_CHECK_VERSION && check.profile !== null;
}

// The arguments of complete_hardware_check for a measured profile (the record as the program
// gave it) and the machine's identity.
export function completedCheck(profile: unknown, identity: unknown): {
  version: number;
  profile: unknown;
  hardwareIdentity: string | null;
} {
  return {
    version: HARDWARE_CHECK_VERSION,
    profile,
    hardwareIdentity: typeof identity === "string" && identity ? identity : null,
  };
}

// The answer of the local servers' check, as the page shows it.
export interface VerificationView {
  ready: boolean;
  headline: string;
  lines: string[];
  detail: string | null;
}

const SERVERS: [string, string][] = [
  ["llm", "Language-model server"],
  ["asr", "Speech server"],
];

const NOT_STARTED_FOR_PROVIDER = "not started, as highlights are recognised by the provider chosen above";

export function verificationView(raw: unknown): VerificationView {
  if (!isRecord(raw) || typeof raw.ready !== "boolean")
    return { ready: false, headline: "The check gave no answer that can be read.", lines: [], detail: null };
  const failed = typeof raw.failedComponent === "string" ? raw.failedComponent : null;
  const lines: string[] = [];
  for (const [key, label] of SERVERS) {
    const ready = raw[`${key}Ready`] === true;
    const started = typeof raw[`${key}Origin`] === "string";
    const origin = raw[`${key}Origin`] === "user" ? " (your own)" : raw[`${key}Origin`] === "package" ? " (downloaded)" : "";
    // The language-model server is started only when the settings recognise highlights on this
    // computer; otherwise the check counts it as ready without starting it.
    if (key === "llm" && ready && !started) lines.push(`${label}: ${NOT_STARTED_FOR_PROVIDER}`);
    else lines.push(`${label}: ${ready ? `ready${origin}` : failed === key ? "did not start" : "not checked"}`);
  }
  const message = text(raw.message).trim();
  const headline = message || (raw.ready ? "Both local servers started." : "The local servers could not be started.");
  const detail = typeof raw.detail === "string" && raw.detail.trim() && raw.detail.trim() !== message ? raw.detail.trim() : null;
  return { ready: raw.ready, headline, lines, detail };
}
