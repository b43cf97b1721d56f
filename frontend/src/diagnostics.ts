// Sending the diagnostic logs (upload_pending_client_logs): what the person is told before and
// after. The program sends at most five files a call, each once, and nothing at all unless
// usage analytics is allowed and the installation has its identifier.

export interface UploadSummary {
  attempted: number;
  uploaded: number;
  skipped: number;
}

const count = (v: unknown) => (typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : 0);

export function readUploadSummary(raw: unknown): UploadSummary {
  const r = (typeof raw === "object" && raw !== null ? raw : {}) as Record<string, unknown>;
  return { attempted: count(r.attempted), uploaded: count(r.uploaded), skipped: count(r.skipped) };
}

// The program takes five files a call; another call goes on while the last one sent all five.
export const FILES_PER_CALL = 5;
export const MAX_CALLS = 20;

export function sendAgain(last: UploadSummary): boolean {
  return last.attempted >= FILES_PER_CALL && last.skipped === 0;
}

export function addUp(a: UploadSummary, b: UploadSummary): UploadSummary {
  return { attempted: a.attempted + b.attempted, uploaded: a.uploaded + b.uploaded, skipped: a.skipped + b.skipped };
}

export function uploadText(s: UploadSummary): string {
  if (s.attempted === 0) return "There was nothing new to send.";
  const files = (n: number) => `${n} file${n === 1 ? "" : "s"}`;
  if (s.skipped === 0) return `Sent ${files(s.uploaded)}. Thank you.`;
  if (s.uploaded === 0) return `${files(s.skipped)} could not be sent; Kestrova tries again the next time you send.`;
  return `Sent ${s.uploaded} of ${files(s.attempted)}; ${s.skipped} could not be sent and will be tried again the next time you send.`;
}

// Why nothing can be sent now, or null when it can.
export function cannotSend(config: { usageAnalytics?: boolean; installId?: string } | null): string | null {
  if (!config || config.usageAnalytics === false) return "Diagnostics are sent only while usage analytics is allowed above.";
  if (!config.installId?.trim()) return "This installation has no identifier yet; diagnostics cannot be sent.";
  return null;
}
