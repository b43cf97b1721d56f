// The player of the renders page: a rendered clip or promo video played over the page in a
// dialog of its own, so that nothing of the list moves; Close or Escape ends it.
import { errorText } from "../../bridge";
import { button, h } from "../../dom";
import type { PageMessages } from "../../ui";

export class RenderPlayer {
  private readonly video = h("video", { id: "render-player", attrs: { controls: "", preload: "metadata", "aria-label": "Rendered video" } });
  private readonly title = h("h2", { id: "render-player-title" });
  private readonly dialog = h(
    "dialog",
    { class: "confirm render-player", attrs: { "aria-labelledby": "render-player-title" } },
    this.title,
    h("div", { class: "video-box" }, this.video),
    h("div", { class: "dialog-buttons" }, button("Close", () => this.close(), { attrs: { "data-action": "close-player" } })),
  );

  constructor(private readonly say: PageMessages) {
    this.dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      this.close();
    });
  }

  play(url: string, what: string): void {
    this.title.textContent = what;
    if (!this.dialog.isConnected) document.body.append(this.dialog);
    if (!this.dialog.open) this.dialog.showModal();
    this.video.src = url;
    void this.video.play().catch((reason) => this.say.notify(`Playback: ${errorText(reason)}`, "error"));
  }

  close(): void {
    this.video.pause();
    this.video.removeAttribute("src");
    if (this.dialog.open) this.dialog.close();
    this.dialog.remove();
  }
}
