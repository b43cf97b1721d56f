// Texts of times, sizes and shares, as the pages show them.

// A position or length in a video: "0:07", "12:05", "1:02:09". Negative or not finite: "0:00".
export function clock(seconds: number): string {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// Time left of a job: "less than a minute", "about 5 minutes", "about 1 hour 20 minutes";
// none when unknown.
export function timeLeft(seconds: number | null): string | null {
  if (seconds === null || !Number.isFinite(seconds) || seconds < 0) return null;
  if (seconds < 60) return "less than a minute left";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `about ${minutes} minute${minutes === 1 ? "" : "s"} left`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  const hours = `${h} hour${h === 1 ? "" : "s"}`;
  return m === 0 ? `about ${hours} left` : `about ${hours} ${m} minute${m === 1 ? "" : "s"} left`;
}

// Bytes in units of 1024, one decimal below 10 units: "512 B", "1.5 KB", "12 MB", "3.2 GB".
export function bytes(count: number): string {
  if (!Number.isFinite(count) || count < 0) return "—";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = count;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  const shown = value < 10 ? value.toFixed(1) : String(Math.round(value));
  return `${shown.replace(/\.0$/, "")} ${units[unit]}`;
}

// A share 0..1 as a whole percentage, clamped: "0%" .. "100%". Not finite: "0%".
export function percent(fraction: number): string {
  const f = Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0;
  return `${Math.floor(f * 100)}%`;
}

// A highlight's score, 0..1 or 0..100, as "87".
export function score(value: number): string {
  if (!Number.isFinite(value)) return "—";
  const scaled = value <= 1 ? value * 100 : value;
  return String(Math.round(Math.min(100, Math.max(0, scaled))));
}

// UNIX seconds as text (the store's form) to a local date and time; the text itself when it is
// not a number.
export function when(unixSecondsText: string, locale?: string): string {
  const seconds = Number(unixSecondsText);
  if (!unixSecondsText || !Number.isFinite(seconds)) return unixSecondsText;
  return new Date(seconds * 1000).toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
}

// The last part of a path, for showing a source file.
export function fileName(path: string): string {
  const parts = path.split("/").filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

// A name shortened in its middle to `most` characters, for messages that must say what they are
// about before the name fills them: "ranked-rrrr…rrrr.mp4".
export function shortName(name: string, most = 48): string {
  const chars = [...name];
  if (chars.length <= most) return name;
  const keep = most - 1;
  const head = Math.ceil(keep / 2);
  return chars.slice(0, head).join("") + "…" + chars.slice(chars.length - (keep - head)).join("");
}
