// What a clip's saved edit changes as the pages show it: its title, the span of the source it
// plays (from its first segment's start to its last one's end) and its length.

export interface ClipEdit {
  title: string;
  startSec: number;
  endSec: number;
}

type Obj = { [key: string]: unknown };
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const segmentsOf = (spec: unknown): Obj[] =>
  isObj(spec) && Array.isArray(spec.segments) ? spec.segments.filter(isObj) : [];

// The edit of an editor project document ({spec: {segments: [...]}}); none when it has no
// segment with a source span.
export function editOf(project: unknown): ClipEdit | null {
  if (!isObj(project)) return null;
  const segments = segmentsOf(project.spec);
  if (segments.length === 0) return null;
  const first = segments[0];
  const last = segments[segments.length - 1];
  const start = first.sourceStartMs, end = last.sourceEndMs;
  if (typeof start !== "number" || typeof end !== "number" || !(end > start)) return null;
  const title = typeof first.title === "string" ? first.title.trim() : "";
  return { title, startSec: start / 1000, endSec: end / 1000 };
}

// The clip's length as its segments play it, in seconds: each segment's target length, else its
// source span.
export function clipSeconds(spec: unknown): number {
  let ms = 0;
  for (const s of segmentsOf(spec)) {
    if (typeof s.targetDurationMs === "number" && s.targetDurationMs > 0) ms += s.targetDurationMs;
    else if (typeof s.sourceStartMs === "number" && typeof s.sourceEndMs === "number" && s.sourceEndMs > s.sourceStartMs)
      ms += s.sourceEndMs - s.sourceStartMs;
  }
  return ms / 1000;
}
