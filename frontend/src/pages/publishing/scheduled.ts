// What the program holds of publishing: the connected channels and the clips scheduled for
// publishing, with their state, time and address. Connecting a channel is not part of this
// version, and the card says so.
import { h } from "../../dom";
import { percent, when } from "../../format";
import { publishingStatus } from "../../publishing_records";
import type { PublishingView } from "../../publishing_records";

export function scheduledCard(v: PublishingView): HTMLElement {
  const channels = h("ul", { class: "plain", id: "publishing-channels" });
  if (!v.channels.length) channels.append(h("li", { class: "hint" }, "No channel is connected. Connecting a channel is not available in this version."));
  for (const c of v.channels)
    channels.append(
      h("li", {}, `${c.title}${c.channelId === v.currentChannel ? " (publishes)" : ""}${c.connectedAt ? ` · connected ${when(c.connectedAt)}` : ""}`),
    );
  const tasks = h("ul", { class: "plain", id: "publishing-tasks" });
  if (!v.tasks.length) tasks.append(h("li", { class: "hint" }, "No clip is scheduled for publishing."));
  for (const t of v.tasks) {
    const parts = [publishingStatus(t.status)];
    if (t.status === "uploading") parts.push(percent(t.uploadProgress));
    if (t.scheduledAt) parts.push(`at ${t.scheduledAt}`);
    const item = h("li", { attrs: { "data-publish": t.localPublishId } }, h("strong", { title: t.title }, t.title), ` · ${parts.join(" · ")}`);
    if (t.error) item.append(h("p", { class: "error" }, t.error));
    if (t.youtubeUrl) item.append(h("p", { class: "hint path" }, t.youtubeUrl));
    tasks.append(item);
  }
  return h(
    "section",
    { class: "card", attrs: { "aria-labelledby": "publish-held-title" } },
    h("h2", { id: "publish-held-title" }, "Channels and scheduled clips"),
    h("h3", {}, "Channels"),
    channels,
    h("h3", {}, "Scheduled clips"),
    tasks,
  );
}
