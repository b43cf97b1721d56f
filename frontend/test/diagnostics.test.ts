import assert from "node:assert/strict";
import { test } from "node:test";
import { addUp, cannotSend, readUploadSummary, sendAgain, uploadText } from "../src/diagnostics";

test("what the person is told after sending", () => {
  const cases: [unknown, string][] = [
    [{ attempted: 0, uploaded: 0, skipped: 0 }, "There was nothing new to send."],
    [{ attempted: 3, uploaded: 3, skipped: 0 }, "Sent 3 files. Thank you."],
    [{ attempted: 1, uploaded: 1, skipped: 0 }, "Sent 1 file. Thank you."],
    [{ attempted: 5, uploaded: 3, skipped: 2 }, "Sent 3 of 5 files; 2 could not be sent and will be tried again the next time you send."],
    [{ attempted: 2, uploaded: 0, skipped: 2 }, "2 files could not be sent; Kestrova tries again the next time you send."],
    [null, "There was nothing new to send."],
    [{ attempted: -1, uploaded: "x" }, "There was nothing new to send."],
  ];
  for (const [raw, want] of cases) assert.equal(uploadText(readUploadSummary(raw)), want, JSON.stringify(raw));
});

test("another call goes on only while the last one sent all it could take", () => {
  assert.equal(sendAgain({ attempted: 5, uploaded: 5, skipped: 0 }), true);
  assert.equal(sendAgain({ attempted: 5, uploaded: 4, skipped: 1 }), false, "a file that failed would be tried again at once");
  assert.equal(sendAgain({ attempted: 4, uploaded: 4, skipped: 0 }), false, "fewer than five: nothing is left");
  assert.deepEqual(addUp({ attempted: 5, uploaded: 5, skipped: 0 }, { attempted: 2, uploaded: 1, skipped: 1 }), {
    attempted: 7,
    uploaded: 6,
    skipped: 1,
  });
});

test("diagnostics can be sent only with usage analytics allowed and an installation identifier", () => {
  const cases: [Parameters<typeof cannotSend>[0], boolean][] = [
    [{ usageAnalytics: true, installId: "install-1" }, true],
    [{ usageAnalytics: false, installId: "install-1" }, false],
    [{ usageAnalytics: true, installId: "  " }, false],
    [{ usageAnalytics: true }, false],
    [null, false],
  ];
  for (const [config, can] of cases) assert.equal(cannotSend(config) === null, can, JSON.stringify(config));
});
