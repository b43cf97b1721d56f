// The settings' card of the yt-dlp that imports from video sites: the one on this computer, or
// one chosen here. "Choose…" has the program open its own file dialog and check the file it is
// given: the page never names the program to run. A refusal stands under the line, which keeps
// the earlier choice.
import { call, errorText } from "../../bridge";
import { button, h } from "../../dom";
import { attempt, notify } from "../../ui";
import { downloaderLine } from "../../video_downloader";

export function videoDownloaderCard(): HTMLElement {
  const value = h("span", { class: "status-value", id: "video-downloader-value" }, "Checking…");
  const forget = button("Forget", () => void change(() => call("forget_video_downloader", {}), "forgotten"), {
    class: "quiet",
    id: "video-downloader-forget",
    hidden: true,
  });
  const refusal = h("p", { class: "error", id: "video-downloader-error", role: "alert", hidden: true });
  const show = (answer: unknown) => {
    const line = downloaderLine(answer);
    value.textContent = line.text;
    value.classList.toggle("ok", line.ok);
    forget.hidden = !line.chosen;
  };
  async function change(work: () => Promise<unknown>, done: string) {
    refusal.hidden = true;
    try {
      const answer = await work();
      if (answer === null) return; // the dialog was cancelled
      show(answer);
      notify(`Video downloader: ${done}.`);
    } catch (reason) {
      refusal.textContent = errorText(reason);
      refusal.hidden = false;
    }
  }
  void attempt("Video downloader", () => call("get_video_downloader", {})).then((answer) => show(answer));
  return h(
    "section",
    { class: "card", attrs: { "aria-labelledby": "video-downloader-title" } },
    h("h2", { id: "video-downloader-title" }, "Video downloader"),
    h("p", { class: "hint" }, "Links of video sites are imported with yt-dlp: the one on this computer, or one you choose."),
    h(
      "div",
      { class: "status-line" },
      h("span", { class: "status-name" }, "yt-dlp"),
      value,
      button("Choose…", () => void change(() => call("choose_video_downloader", {}), "chosen"), { id: "video-downloader-choose" }),
      forget,
    ),
    refusal,
  );
}
