import assert from "node:assert/strict";
import { test } from "node:test";
import { helperStep, newerVersion, offerOf, packageManagedNote, quitDuringWorkQuestion } from "../src/update";

const sha = "ab".repeat(32);

test("only a newer version with an https download and its digest is offered", () => {
  const offer = { version: "2.3.0", downloadUrl: "https://dl.example/k.deb", sha256: sha.toUpperCase() };
  interface Case {
    name: string;
    answer: unknown;
    want: ReturnType<typeof offerOf>;
  }
  const cases: Case[] = [
    { name: "offered", answer: offer, want: { ...offer, sha256: sha, force: false } },
    { name: "required", answer: { ...offer, force: true }, want: { ...offer, sha256: sha, force: true } },
    { name: "force as text", answer: { ...offer, force: "true" }, want: { ...offer, sha256: sha, force: false } },
    {
      name: "size and notes",
      answer: { ...offer, sizeBytes: 1234, releaseNotes: " Faster renders " },
      want: { ...offer, sha256: sha, force: false, sizeBytes: 1234, releaseNotes: "Faster renders" },
    },
    { name: "bad size dropped", answer: { ...offer, sizeBytes: -1 }, want: { ...offer, sha256: sha, force: false } },
    { name: "same version", answer: { ...offer, version: "2.2.9" }, want: null },
    { name: "older version", answer: { ...offer, version: "2.1.99" }, want: null },
    { name: "plain http", answer: { ...offer, downloadUrl: "http://dl.example/k.deb" }, want: null },
    { name: "short digest", answer: { ...offer, sha256: "abc" }, want: null },
    { name: "blank download", answer: { ...offer, downloadUrl: "   " }, want: null },
    { name: "no version", answer: { downloadUrl: offer.downloadUrl, sha256: sha }, want: null },
    { name: "status only", answer: { status: "up_to_date" }, want: null },
    { name: "not an object", answer: "update!", want: null },
    { name: "null", answer: null, want: null },
  ];
  for (const c of cases) assert.deepEqual(offerOf(c.answer, "2.2.9"), c.want, c.name);
});

test("an installation the package manager keeps gets a note instead of an offer", () => {
  const managed = {
    status: "update_available",
    version: "2.3.0",
    packageManaged: true,
    packageManagedMessage: "Updates come through the package manager",
  };
  assert.equal(offerOf(managed, "2.2.9"), null, "no download to offer");
  assert.deepEqual(packageManagedNote(managed, "2.2.9"), {
    version: "2.3.0",
    message: "Updates come through the package manager",
  });
  assert.equal(packageManagedNote({ ...managed, version: "2.2.9" }, "2.2.9"), null, "nothing newer");
  assert.equal(packageManagedNote({ ...managed, packageManaged: "true" }, "2.2.9"), null);
  assert.equal(packageManagedNote({ version: "2.3.0", downloadUrl: "https://dl.example/k" }, "2.2.9"), null);
  assert.equal(packageManagedNote(null, "2.2.9"), null);
});

test("versions compare by their numbers", () => {
  const cases: [string, string, boolean][] = [
    ["2.10.0", "2.9.3", true],
    ["2.9.3", "2.10.0", false],
    ["v3.0", "2.99.99", true],
    ["2.2.9", "2.2.9", false],
    ["2.2.9.1", "2.2.9", true],
    ["2.2", "2.2.0", false],
  ];
  for (const [a, b, want] of cases) assert.equal(newerVersion(a, b), want, `${a} > ${b}`);
});

test("the helper's progress is told in the user's words and says when to restart", () => {
  assert.deepEqual(helperStep({ state: "downloading" }), { text: "Downloading the update…", ready: false, failed: false });
  assert.equal(helperStep({ state: "ready" }).ready, true);
  assert.equal(helperStep({ state: "waiting_for_main_exit" }).ready, true);
  assert.deepEqual(helperStep({ state: "failed", error: "Digest mismatch" }), {
    text: "The update failed: Digest mismatch. Kestrova keeps running as it is.",
    ready: false,
    failed: true,
  });
  assert.equal(helperStep({ state: "rollback" }).failed, true);
  assert.equal(helperStep({ state: "installing" }).ready, false);
});

test("the question before a restart during work says how much work and what becomes of it", () => {
  assert.deepEqual(quitDuringWorkQuestion(1)[0], "1 project is being analysed right now.");
  assert.deepEqual(quitDuringWorkQuestion(3)[0], "3 projects are being analysed right now.");
  assert.match(quitDuringWorkQuestion(2)[1], /paused and continues where it stopped/);
});
