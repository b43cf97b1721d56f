import assert from "node:assert/strict";
import { test } from "node:test";
import { ONBOARDING_VERSION, putAway, showAgain, showGettingStarted } from "../src/onboarding";

// The record as the program makes a fresh one.
const fresh = {
  autoPublishTutorialCompleted: false,
  checklistDismissed: false,
  computeChoice: null,
  sampleInstalled: false,
  status: "not_started",
  version: 4,
};

test("the getting-started steps show until they are put away, and can be shown again", () => {
  const cases: [unknown, boolean][] = [
    [undefined, true],
    [null, true],
    ["done", true],
    [fresh, true],
    [{ ...fresh, status: "completed" }, false],
    [{ ...fresh, checklistDismissed: true }, false],
  ];
  for (const [record, shown] of cases) assert.equal(showGettingStarted(record), shown, JSON.stringify(record));
  const away = putAway(fresh);
  assert.equal(showGettingStarted(away), false);
  assert.deepEqual(away, { ...fresh, status: "completed", checklistDismissed: true }, "the record's other keys stay");
  assert.equal(showGettingStarted(showAgain(away)), true);
  assert.equal(showAgain(away).sampleInstalled, false);
  assert.deepEqual(putAway(null), { version: ONBOARDING_VERSION, status: "completed", checklistDismissed: true });
});
