// What a project's row says about its work: a stage text, a share done, a time left and which
// actions make sense. The time left comes from the progress seen so far in this window, so it
// is known only once the job has moved.

export type Phase = "waiting" | "working" | "paused" | "done" | "failed";

const phaseOfStatus: Record<string, Phase> = {
  queued: "waiting",
  waiting_models: "waiting",
  verifying_local_ai: "working",
  running: "working",
  uploading: "working",
  downloading: "working",
  rendering: "working",
  paused: "paused",
  interrupted: "paused",
  cancelled: "paused",
  completed: "done",
  failed: "failed",
  model_setup_failed: "failed",
  local_ai_unavailable: "failed",
  unsupported_content: "failed",
};

export function phaseOf(status: string): Phase {
  return phaseOfStatus[status] ?? "working";
}

const statusText: Record<string, string> = {
  queued: "Queued",
  waiting_models: "Preparing models",
  verifying_local_ai: "Checking local AI",
  running: "Analysing",
  uploading: "Uploading",
  downloading: "Downloading",
  rendering: "Rendering",
  paused: "Paused",
  interrupted: "Interrupted",
  cancelled: "Stopped",
  completed: "Completed",
  failed: "Failed",
  model_setup_failed: "Model setup failed",
  local_ai_unavailable: "Local AI unavailable",
  unsupported_content: "Not a game video",
};

export function statusLabel(status: string): string {
  return statusText[status] ?? status.replace(/_/g, " ");
}

export interface Sample {
  at: number; // milliseconds
  progress: number; // 0..1
}

// Progress samples of one job; the rate over the window of recent samples gives the time left.
export class ProgressModel {
  private samples: Sample[] = [];
  constructor(private readonly windowMs = 120_000) {}

  // A new reading. Progress that goes back (a new stage, a restart) starts the samples afresh.
  add(progress: number, at: number): void {
    const p = Number.isFinite(progress) ? Math.min(1, Math.max(0, progress)) : 0;
    const last = this.samples[this.samples.length - 1];
    if (last && p < last.progress) this.samples = [];
    if (last && p === last.progress && this.samples.length > 1) return;
    this.samples.push({ at, progress: p });
    while (this.samples.length > 2 && at - this.samples[0].at > this.windowMs) this.samples.shift();
  }

  reset(): void {
    this.samples = [];
  }

  // Seconds left, or null until two readings at least one second apart show movement.
  secondsLeft(): number | null {
    if (this.samples.length < 2) return null;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    const dt = (last.at - first.at) / 1000;
    const dp = last.progress - first.progress;
    if (dt < 1 || dp <= 0) return null;
    if (last.progress >= 1) return 0;
    return ((1 - last.progress) * dt) / dp;
  }
}

// The time left as the page shows it, from the model's estimates: it never goes up while the
// progress moves forward. A job whose pace drops does not jump from "less than a minute" to
// "about 2 minutes": what is left is told at the pace it was told before, shrinking with the
// work done, until the estimate falls below it again; while the progress stands still the time
// left stands still. Progress that goes back (a new run) starts it afresh.
export class TimeLeftShown {
  private last: { seconds: number; progress: number } | null = null;

  next(estimate: number | null, progress: number): number | null {
    const p = Number.isFinite(progress) ? Math.min(1, Math.max(0, progress)) : 0;
    if (this.last && p < this.last.progress) this.last = null;
    const bound = this.last ? this.last.seconds * ((1 - p) / Math.max(1e-9, 1 - this.last.progress)) : null;
    const fresh = estimate !== null && Number.isFinite(estimate) && estimate >= 0 ? estimate : null;
    const seconds = bound === null ? fresh : fresh === null ? bound : Math.min(fresh, bound);
    if (seconds !== null) this.last = { seconds, progress: p };
    return seconds;
  }

  reset(): void {
    this.last = null;
  }
}

export interface Actions {
  pause: boolean;
  resume: boolean;
  reanalyse: boolean;
  copy: boolean;
  open: boolean;
}

export function actionsFor(status: string, hasJobId: boolean): Actions {
  const phase = phaseOf(status);
  const settled = phase === "done" || phase === "failed" || phase === "paused";
  return {
    pause: phase === "working" || phase === "waiting",
    resume: phase === "paused" || phase === "failed",
    reanalyse: hasJobId && (phase === "done" || phase === "failed"),
    copy: settled,
    open: true,
  };
}

// The project page's note on why its clips carry no captions, the program's reason as it
// stands; none when the record gives none.
export function captionsNote(task: { captionsUnavailable?: unknown }): string | null {
  const why = task.captionsUnavailable;
  if (typeof why !== "string" || !why.trim()) return null;
  return `This project's clips carry no captions: ${why.trim()}`;
}
