// A picture per highlight: a frame of the source a moment into the highlight, made and cached
// by the program (ensure_task_thumbnails), asked for the rows on screen only, in requests of at
// most the number the program takes at once.

// The program takes this many pictures in one request.
export const MAX_PER_REQUEST = 200;
// Wide enough for the row's picture on a screen with twice the pixels.
export const PICTURE_SIZE = 320;

export interface PictureItem {
  key: string;
  timeSec: number;
  maxDimension: number;
}

// A frame a little after the highlight's start, where its action has begun: 5% of its length,
// between 0.15 s and 0.35 s, and never past its middle.
export function pictureTime(startSec: number, endSec: number): number {
  const start = Number.isFinite(startSec) && startSec > 0 ? startSec : 0;
  const end = Number.isFinite(endSec) && endSec > start ? endSec : start;
  const length = end - start;
  if (length <= 0) return start;
  const offset = Math.min(Math.min(0.35, Math.max(0.15, length * 0.05)), length / 2);
  return start + offset;
}

// The requests for the highlights given (by clip id), in order, each within the program's limit.
export function pictureRequests(
  highlights: { id: string; start_sec: number; end_sec: number }[],
  limit = MAX_PER_REQUEST,
): PictureItem[][] {
  const items = highlights.map((x) => ({
    key: x.id,
    timeSec: pictureTime(x.start_sec, x.end_sec),
    maxDimension: PICTURE_SIZE,
  }));
  const out: PictureItem[][] = [];
  for (let i = 0; i < items.length; i += limit) out.push(items.slice(i, i + limit));
  return out;
}

// The picture paths of an answer by key; an item the program could not make has none.
export function picturesOf(answer: unknown): Map<string, string> {
  const out = new Map<string, string>();
  if (!Array.isArray(answer)) return out;
  for (const r of answer)
    if (r && typeof r === "object" && typeof r.key === "string" && typeof r.path === "string" && r.path)
      out.set(r.key, r.path);
  return out;
}
