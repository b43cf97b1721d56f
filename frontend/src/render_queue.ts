// The renders of every project in one list: each highlight clip the program renders or has
// rendered (get_all_clip_render_states, the clip-render-state event) and each promo video
// (get_all_roda_vezezu_render_states, the roda-vezezu-render-state event), with what is
// running first, the time left of each render, and what can be done about each.
import { timeLeft } from "./format";
import { ProgressModel, TimeLeftShown } from "./progress";
import { promoSource } from "./promo";
import type { ClipRenderState } from "./records";

export type RenderKind = "clip" | "promo";
export type QueueGroup = "rendering" | "waiting" | "stopped" | "failed" | "done";

export interface QueueEntry {
  key: string;
  kind: RenderKind;
  localId: string;
  // The highlight the render is of (for a promo, the highlight it is made from).
  highlightId: string;
  state: ClipRenderState;
}

const GROUP_OF: Record<string, QueueGroup> = {
  rendering: "rendering",
  queued: "waiting",
  scheduled: "waiting",
  paused: "stopped",
  interrupted: "stopped",
  failed: "failed",
  stale: "done",
  ready: "done",
};
const GROUP_ORDER: QueueGroup[] = ["rendering", "waiting", "stopped", "failed", "done"];

export function groupOf(status: string): QueueGroup {
  return GROUP_OF[status] ?? "failed";
}

// The state key of the program's render stores: project, NUL, clip.
export function entryKey(localId: string, clipId: string): string {
  return `${localId}\u0000${clipId}`;
}

export type QueueAction = "continue" | "retry" | null;

// What the list offers for an entry: clip renders that were paused or interrupted continue with
// their project's renders, failed ones render again; promo videos that were interrupted
// continue, failed ones are made again. A paused promo goes on with its project.
export function actionOf(entry: QueueEntry): QueueAction {
  const status = entry.state.status;
  if (status === "interrupted") return "continue";
  if (status === "paused") return entry.kind === "clip" ? "continue" : null;
  if (status === "failed") return "retry";
  return null;
}

export class RenderQueue {
  private readonly entries = new Map<string, QueueEntry>();
  private readonly meters = new Map<string, { model: ProgressModel; shown: TimeLeftShown; progress: number }>();

  // A state from a command's answer or an event; an older state than the one held is
  // dropped (answers and events can cross). True when the entry changed.
  put(kind: RenderKind, state: ClipRenderState, at: number): boolean {
    const highlightId = kind === "promo" ? promoSource(state.clipId) : state.clipId;
    if (highlightId === null) return false;
    const key = entryKey(state.localId, state.clipId);
    const held = this.entries.get(key);
    if (held && state.updatedAt && held.state.updatedAt && state.updatedAt < held.state.updatedAt) return false;
    this.entries.set(key, { key, kind, localId: state.localId, highlightId, state });
    let meter = this.meters.get(key);
    if (groupOf(state.status) !== "rendering") {
      this.meters.delete(key);
    } else {
      if (!meter) this.meters.set(key, (meter = { model: new ProgressModel(), shown: new TimeLeftShown(), progress: 0 }));
      meter.model.add(state.progress, at);
      meter.progress = state.progress;
    }
    return true;
  }

  // Every state of a full answer; entries the answer no longer holds are dropped.
  replace(kind: RenderKind, states: ClipRenderState[], at: number): void {
    const fresh = new Set(states.map((s) => entryKey(s.localId, s.clipId)));
    for (const [key, entry] of this.entries)
      if (entry.kind === kind && !fresh.has(key)) {
        this.entries.delete(key);
        this.meters.delete(key);
      }
    for (const state of states) this.put(kind, state, at);
  }

  get(key: string): QueueEntry | undefined {
    return this.entries.get(key);
  }

  // Running first, then waiting (longest waiting first), stopped, failed and done (latest
  // first); the entries of the projects in `projects` only, when it is given.
  list(projects?: Set<string>): QueueEntry[] {
    const all = [...this.entries.values()].filter((e) => !projects || projects.has(e.localId));
    const rank = (e: QueueEntry) => GROUP_ORDER.indexOf(groupOf(e.state.status));
    return all.sort((a, b) => {
      const byGroup = rank(a) - rank(b);
      if (byGroup) return byGroup;
      const older = a.state.updatedAt < b.state.updatedAt ? -1 : a.state.updatedAt > b.state.updatedAt ? 1 : 0;
      const byTime = groupOf(a.state.status) === "waiting" ? older : -older;
      return byTime || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0);
    });
  }

  // "about 3 minutes left" for a running render once its progress has moved, else null; it
  // never goes up while the render moves forward.
  left(key: string): string | null {
    const meter = this.meters.get(key);
    return meter ? timeLeft(meter.shown.next(meter.model.secondsLeft(), meter.progress)) : null;
  }

  // "1 rendering · 2 waiting · 5 rendered", the groups that have entries.
  summary(projects?: Set<string>): string {
    const counts = new Map<QueueGroup, number>();
    for (const e of this.list(projects)) counts.set(groupOf(e.state.status), (counts.get(groupOf(e.state.status)) ?? 0) + 1);
    const words: Record<QueueGroup, string> = {
      rendering: "rendering",
      waiting: "waiting",
      stopped: "paused",
      failed: "failed",
      done: "rendered",
    };
    const parts = GROUP_ORDER.filter((g) => counts.get(g)).map((g) => `${counts.get(g)} ${words[g]}`);
    return parts.length ? parts.join(" · ") : "No renders yet";
  }
}
