import assert from "node:assert/strict";
import { test } from "node:test";
import { presetText, publishingStatus, readPreset, readPublishingState, settingsToSave } from "../src/publishing_records";

const state = {
  settings: {
    lastPlatform: "youtube",
    youtubeDefaultChannelId: "UC2",
    youtubeMetricLastRequestedAt: null,
    youtubeClientId: "client-1.apps.example",
    youtubeClientSecret: "s3cret",
    youtubePendingOauth: { state: "st", codeVerifier: "cv", redirectUri: "http://127.0.0.1:8123/", createdAt: "1" },
    schedulePresets: [{ id: "evening", intervalDays: 1, time: "18:30" }, { id: "bad", intervalDays: -1, time: "1" }],
  },
  tasks: [
    {
      localPublishId: "pub-1",
      platform: "youtube",
      sourceVideoPath: "/clips/fight.mp4",
      title: "",
      status: "scheduled",
      uploadProgress: 0,
      scheduledAt: "2026-12-20T18:30:00Z",
      currentErrorMessage: null,
    },
    { nonsense: true },
  ],
  youtubeAccounts: [
    { channelId: "UC1", title: "Main", scopes: [], connectedAt: "1" },
    { channelId: "UC2", title: "", scopes: [], connectedAt: "2" },
  ],
  youtubeAccount: { accountId: "UC2", displayName: "", scopes: [], connectedAt: "2" },
};

test("the publishing state is read for showing, and the settings kept whole to be sent back", () => {
  const v = readPublishingState(state);
  assert.ok(v);
  assert.equal(v.clientId, "client-1.apps.example");
  assert.equal(v.hasClientSecret, true);
  assert.equal(v.defaultChannelId, "UC2");
  assert.deepEqual(v.presets, [{ id: "evening", intervalDays: 1, time: "18:30" }], "a preset that is not one is left out");
  assert.deepEqual(v.tasks.map((t) => [t.localPublishId, t.title, t.scheduledAt]), [["pub-1", "fight.mp4", "2026-12-20T18:30:00Z"]]);
  assert.deepEqual(v.channels.map((c) => [c.channelId, c.title]), [["UC1", "Main"], ["UC2", "UC2"]]);
  assert.equal(v.currentChannel, "UC2");
  for (const bad of [null, {}, { settings: 5 }, []]) assert.equal(readPublishingState(bad), null, JSON.stringify(bad));
});

test("a save sends every key it received, the edited ones changed and the secret kept unless retyped", () => {
  const v = readPublishingState(state)!;
  const presets = [{ id: "morning", intervalDays: 2, time: "09:00" }];
  const kept = settingsToSave(v.settings, { clientId: "  client-2  ", defaultChannelId: "", presets });
  assert.deepEqual(kept, {
    ...state.settings,
    youtubeClientId: "client-2",
    youtubeDefaultChannelId: null,
    schedulePresets: presets,
  });
  assert.equal(kept.youtubeClientSecret, "s3cret", "the saved secret goes back as it was");
  assert.deepEqual(kept.youtubePendingOauth, state.settings.youtubePendingOauth, "a pending authorisation is not lost");
  assert.equal(settingsToSave(v.settings, { clientId: "", clientSecret: "new", defaultChannelId: "UC1", presets }).youtubeClientSecret, "new");
  assert.equal(settingsToSave(v.settings, { clientId: "", clientSecret: "", defaultChannelId: "UC1", presets }).youtubeClientSecret, null);
  assert.equal(v.settings.youtubeClientId, "client-1.apps.example", "the received settings are not changed");
});

test("a schedule preset is read from its two fields, with a clear reason when it cannot be", () => {
  const cases: [string, string, unknown][] = [
    ["1", "18:30", { id: "p", intervalDays: 1, time: "18:30" }],
    [" 7 ", "9:05", { id: "p", intervalDays: 7, time: "09:05" }],
    ["365", "23:59", { id: "p", intervalDays: 365, time: "23:59" }],
    ["0", "18:30", { problem: "Publish every 1 to 365 days: “0” is not a number of days in that range." }],
    ["1.5", "18:30", { problem: "Publish every 1 to 365 days: “1.5” is not a number of days in that range." }],
    ["366", "18:30", { problem: "Publish every 1 to 365 days: “366” is not a number of days in that range." }],
    ["", "18:30", { problem: "Publish every 1 to 365 days: “” is not a number of days in that range." }],
    ["2", "24:00", { problem: "“24:00” is not a time of day: write it as 18:30." }],
    ["2", "6pm", { problem: "“6pm” is not a time of day: write it as 18:30." }],
  ];
  for (const [days, time, want] of cases) assert.deepEqual(readPreset("p", days, time), want, `${days} ${time}`);
  assert.equal(presetText({ id: "p", intervalDays: 1, time: "18:30" }), "Every day at 18:30");
  assert.equal(presetText({ id: "p", intervalDays: 3, time: "09:00" }), "Every 3 days at 09:00");
  assert.equal(publishingStatus("scheduled"), "Scheduled");
  assert.equal(publishingStatus("needs_review"), "needs review");
});
