// A highlight's title and reason in a person's words where the analysis wrote them for its
// own use: an analysis from the video's signals names its moments "Candidate at 0:29" and gives
// as its reason the measures that stood out ("generic highlight signals: audio_energy,
// visual_change; strategy: sliding_window"). Every other title and reason stands as written.

const SIGNAL_WORDS: Record<string, string> = {
  audio_energy: "loud sound",
  audio_dynamics: "sound that rises and falls",
  audio_burst: "a sudden burst of sound",
  visual_change: "quick changes in the picture",
  visual_motion: "a lot of motion",
  visual_dynamics: "a busy picture",
};

export function highlightTitle(title: string): string {
  return title.startsWith("Candidate at ") ? `Moment at ${title.slice("Candidate at ".length)}` : title;
}

export function highlightReason(reason: string): string {
  const m = /^generic highlight signals: ([^;]*)(;.*)?$/.exec(reason.trim());
  if (!m) return reason;
  const signals = m[1]
    .split(",")
    .map((s) => SIGNAL_WORDS[s.trim()])
    .filter((s): s is string => Boolean(s));
  if (signals.length === 0) return "It stood out from the rest of the video.";
  const listed = signals.length > 1 ? `${signals.slice(0, -1).join(", ")} and ${signals[signals.length - 1]}` : signals[0];
  return `It stood out by ${listed}.`;
}
