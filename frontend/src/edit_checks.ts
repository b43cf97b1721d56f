// The checks a save of the editor must pass, run on every change so that the editor says what
// is wrong while the user types. They are the program's own rules, with its words: segments
// start before they end and, for a clip, follow one another in the source; captions and
// elements lie inside the clip. The program checks again when it saves.

type Obj = { [key: string]: unknown };

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (o: unknown, key: string): number | null =>
  isObj(o) && typeof o[key] === "number" && Number.isFinite(o[key]) ? (o[key] as number) : null;
const ms = (value: number) => `${Math.round(value)} ms`;

// The clip's length on its timeline: each segment's target duration, else its source span.
export function timelineDurationMs(segments: unknown[]): number {
  let total = 0;
  for (const segment of segments) {
    const target = num(segment, "targetDurationMs");
    const start = num(segment, "sourceStartMs");
    const end = num(segment, "sourceEndMs");
    total += target ?? (start !== null && end !== null ? end - start : 0);
  }
  return total;
}

function checkSegments(segments: unknown[], clipLevel: boolean): string | null {
  let previousEnd = 0;
  for (let i = 0; i < segments.length; i++) {
    const name = `Segment ${i + 1}`;
    const start = num(segments[i], "sourceStartMs");
    const end = num(segments[i], "sourceEndMs");
    if (start === null || end === null) return `${name} has no valid source start and end`;
    if (start < 0) return `${name} starts before the video`;
    if (end <= start) return `${name} ends at ${ms(end)}, not after its start at ${ms(start)}`;
    if (clipLevel && i > 0 && start < previousEnd)
      return `${name} starts at ${ms(start)}, before the segment ahead of it ends at ${ms(previousEnd)}`;
    previousEnd = end;
  }
  return null;
}

function checkTimed(entries: unknown, what: string, where: string, duration: number): string | null {
  if (!Array.isArray(entries)) return null;
  for (let i = 0; i < entries.length; i++) {
    const start = num(entries[i], "startMs");
    const end = num(entries[i], "endMs");
    const name = `${what} ${i + 1}${where}`;
    if (start !== null && end !== null && end < start) return `${name} ends before it starts`;
    if ((start !== null && start < 0) || (end !== null && end < 0)) return `${name} starts before the clip`;
    if ((start !== null && start > duration) || (end !== null && end > duration))
      return `${name} lies outside the clip (${ms(end ?? start!)} of ${ms(duration)})`;
  }
  return null;
}

// The first rule the spec breaks, in the program's words, or null when it can be saved.
export function editProblem(spec: unknown, clipLevel: boolean): string | null {
  if (!isObj(spec)) return "The edited project has no valid video spec";
  const segments = spec.segments;
  if (!Array.isArray(segments)) return null;
  const bad = checkSegments(segments, clipLevel);
  if (bad) return bad;
  const duration = timelineDurationMs(segments);
  if (Array.isArray(spec.captions))
    for (const track of spec.captions) {
      if (!isObj(track) || !("items" in track)) continue;
      const where = typeof track.id === "string" ? ` of track ${track.id}` : "";
      const problem = checkTimed(track.items, "Caption", where, duration);
      if (problem) return problem;
    }
  return checkTimed(spec.elements, "Element", "", duration);
}

// Seconds as the editor's fields show them, and back to the spec's whole milliseconds.
export const secondsText = (valueMs: number) => (Math.round(valueMs) / 1000).toFixed(2);
export function parseSeconds(text: string): number | null {
  const t = text.trim().replace(",", ".");
  if (!/^\d+(\.\d+)?$/.test(t)) return null;
  return Math.round(Number(t) * 1000);
}
