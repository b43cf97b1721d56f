// The publishing state as the Publishing page shows and edits it (load_publishing_state,
// save_publishing_settings): the settings, which the program replaces whole with what the page
// sends, so the page sends back every key it received and changes only what the person
// changed; the clips scheduled for publishing and the connected channels, which it only shows.
// The client secret arrives with the settings (it is part of them) and goes back unchanged
// unless a new one is typed; the page never shows it.

type Raw = Record<string, unknown>;
const isRecord = (v: unknown): v is Raw => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === "string" ? v : "");
const optText = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

export interface SchedulePreset {
  id: string;
  intervalDays: number;
  time: string;
}

export interface PublishingTaskView {
  localPublishId: string;
  title: string;
  platform: string;
  status: string;
  uploadProgress: number;
  scheduledAt: string | null;
  youtubeUrl: string | null;
  error: string | null;
}

export interface ChannelView {
  channelId: string;
  title: string;
  connectedAt: string;
}

export interface PublishingView {
  // The settings exactly as received, kept to be sent back whole.
  settings: Raw;
  clientId: string;
  hasClientSecret: boolean;
  defaultChannelId: string;
  presets: SchedulePreset[];
  tasks: PublishingTaskView[];
  channels: ChannelView[];
  // The channel the program publishes with: the default one, else the first.
  currentChannel: string | null;
}

function preset(v: unknown): SchedulePreset | null {
  if (!isRecord(v) || typeof v.id !== "string" || typeof v.time !== "string") return null;
  if (typeof v.intervalDays !== "number" || !Number.isInteger(v.intervalDays) || v.intervalDays < 0) return null;
  return { id: v.id, intervalDays: v.intervalDays, time: v.time };
}

function task(v: unknown): PublishingTaskView | null {
  if (!isRecord(v) || typeof v.localPublishId !== "string") return null;
  return {
    localPublishId: v.localPublishId,
    title: text(v.title) || text(v.sourceVideoPath).split("/").pop() || v.localPublishId,
    platform: text(v.platform),
    status: text(v.status),
    uploadProgress: typeof v.uploadProgress === "number" && Number.isFinite(v.uploadProgress) ? v.uploadProgress : 0,
    scheduledAt: optText(v.scheduledAt),
    youtubeUrl: optText(v.youtubeUrl),
    error: optText(v.currentErrorMessage),
  };
}

function channel(v: unknown): ChannelView | null {
  if (!isRecord(v) || typeof v.channelId !== "string") return null;
  return { channelId: v.channelId, title: text(v.title) || v.channelId, connectedAt: text(v.connectedAt) };
}

const all = <T>(list: unknown, read: (v: unknown) => T | null): T[] =>
  Array.isArray(list) ? list.map(read).filter((x): x is T => x !== null) : [];

// The state the program answers; null when it is not one.
export function readPublishingState(raw: unknown): PublishingView | null {
  if (!isRecord(raw) || !isRecord(raw.settings)) return null;
  const settings = { ...raw.settings };
  const account = isRecord(raw.youtubeAccount) ? optText(raw.youtubeAccount.accountId) : null;
  return {
    settings,
    clientId: text(settings.youtubeClientId),
    hasClientSecret: text(settings.youtubeClientSecret) !== "",
    defaultChannelId: text(settings.youtubeDefaultChannelId),
    presets: all(settings.schedulePresets, preset),
    tasks: all(raw.tasks, task),
    channels: all(raw.youtubeAccounts, channel),
    currentChannel: account,
  };
}

export interface SettingsEdits {
  clientId: string;
  // A newly typed secret; undefined keeps the saved one, "" removes it.
  clientSecret?: string;
  defaultChannelId: string;
  presets: SchedulePreset[];
}

// The whole settings record to save: every key as received, the edited ones replaced. An
// empty text is sent as null (not set).
export function settingsToSave(received: Raw, edits: SettingsEdits): Raw {
  const out: Raw = { ...received };
  const set = (key: string, value: string) => (out[key] = value.trim() === "" ? null : value.trim());
  set("youtubeClientId", edits.clientId);
  if (edits.clientSecret !== undefined) out.youtubeClientSecret = edits.clientSecret === "" ? null : edits.clientSecret;
  set("youtubeDefaultChannelId", edits.defaultChannelId);
  out.schedulePresets = edits.presets.map((p) => ({ id: p.id, intervalDays: p.intervalDays, time: p.time }));
  return out;
}

export const MAX_INTERVAL_DAYS = 365;

// A schedule preset from the form's two fields: every `days` days at `time` ("HH:MM", 24-hour).
export function readPreset(id: string, days: string, time: string): SchedulePreset | { problem: string } {
  const n = Number(days.trim());
  if (!/^\d+$/.test(days.trim()) || !Number.isInteger(n) || n < 1 || n > MAX_INTERVAL_DAYS)
    return { problem: `Publish every 1 to ${MAX_INTERVAL_DAYS} days: “${days.trim()}” is not a number of days in that range.` };
  const m = /^([01]?\d|2[0-3]):([0-5]\d)$/.exec(time.trim());
  if (!m) return { problem: `“${time.trim()}” is not a time of day: write it as 18:30.` };
  return { id, intervalDays: n, time: `${m[1].padStart(2, "0")}:${m[2]}` };
}

// "Every day at 18:30", "Every 3 days at 09:00".
export function presetText(p: SchedulePreset): string {
  return `${p.intervalDays === 1 ? "Every day" : `Every ${p.intervalDays} days`} at ${p.time}`;
}

const STATUS_WORDS: Record<string, string> = {
  draft: "Draft",
  scheduled: "Scheduled",
  queued: "Waiting to upload",
  uploading: "Uploading",
  processing: "Processing on YouTube",
  published: "Published",
  failed: "Failed",
  interrupted: "Interrupted",
  cancelled: "Cancelled",
};

export function publishingStatus(status: string): string {
  return STATUS_WORDS[status] ?? (status ? status.replace(/_/g, " ") : "Unknown");
}
