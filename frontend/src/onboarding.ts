// The getting-started steps a new person sees on the empty projects page, and whether they
// have put them away. The program keeps the page's record of this (the settings' onboarding
// document) without reading it; a fresh record, as the program makes one, says "not_started".

type Raw = Record<string, unknown>;
const isRecord = (v: unknown): v is Raw => typeof v === "object" && v !== null && !Array.isArray(v);

// The version of the record's layout, as the program makes a fresh one.
export const ONBOARDING_VERSION = 4;

// Shown until the person puts the steps away.
export function showGettingStarted(onboarding: unknown): boolean {
  if (!isRecord(onboarding)) return true;
  return onboarding.status !== "completed" && onboarding.checklistDismissed !== true;
}

// The record once the steps are put away; every other key of the record stays.
export function putAway(onboarding: unknown): Raw {
  const base = isRecord(onboarding) ? { ...onboarding } : { version: ONBOARDING_VERSION };
  return { ...base, status: "completed", checklistDismissed: true };
}

// The record to show the steps again.
export function showAgain(onboarding: unknown): Raw {
  const base = isRecord(onboarding) ? { ...onboarding } : { version: ONBOARDING_VERSION };
  return { ...base, status: "not_started", checklistDismissed: false };
}
