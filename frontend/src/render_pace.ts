// How long a render takes on this computer. The program reports that a clip is rendering, not
// how far it is, so the time left of a render is told from the clip's length and the pace of
// the renders seen finishing here: seconds of rendering per second of clip, learnt from each
// finished render and kept for the next page and window. Until one has finished, a render is
// taken to last about as long as its clip.

export const DEFAULT_PACE = 1;
// A render's bar stops short of its end until the program says the clip is ready.
const MOST_SHOWN = 0.95;
// How much a new measurement counts against what was learnt before.
const LEARNING = 0.5;
const KEY = "kestrova.render-pace";

export interface PaceStore {
  get(): string | null;
  set(value: string): void;
}

export function browserStore(): PaceStore | undefined {
  try {
    const ls = globalThis.localStorage;
    if (!ls) return undefined;
    return { get: () => ls.getItem(KEY), set: (v) => ls.setItem(KEY, v) };
  } catch {
    return undefined;
  }
}

export class RenderPace {
  constructor(private readonly store?: PaceStore) {}

  pace(): number {
    const kept = Number(this.store?.get() ?? NaN);
    return Number.isFinite(kept) && kept > 0 ? kept : DEFAULT_PACE;
  }

  // A render of a clip `clipSec` long took `renderSec`; nonsense readings are ignored.
  learn(clipSec: number, renderSec: number): void {
    if (!(clipSec > 0.5) || !(renderSec > 0) || !Number.isFinite(clipSec) || !Number.isFinite(renderSec)) return;
    const measured = renderSec / clipSec;
    const kept = Number(this.store?.get() ?? NaN);
    const next = Number.isFinite(kept) && kept > 0 ? kept * (1 - LEARNING) + measured * LEARNING : measured;
    this.store?.set(String(next));
  }

  // The share shown and the seconds left of a render `elapsedSec` into a clip `clipSec` long.
  estimate(clipSec: number, elapsedSec: number): { fraction: number; secondsLeft: number | null } {
    if (!(clipSec > 0) || !Number.isFinite(clipSec)) return { fraction: 0, secondsLeft: null };
    const expected = clipSec * this.pace();
    const elapsed = Number.isFinite(elapsedSec) && elapsedSec > 0 ? elapsedSec : 0;
    return {
      fraction: Math.min(MOST_SHOWN, elapsed / expected),
      secondsLeft: Math.max(0, expected - elapsed),
    };
  }
}
