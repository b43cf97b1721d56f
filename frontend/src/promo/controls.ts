// The promo video of each highlight on a project page, for a project made for promo videos:
// its state, "Make promo video" once the highlight's clip is rendered, Continue after an
// interruption, and the finished video (play, show the file).
//
//   const promos = new ProjectPromos(localId, (highlightId) => list.refresh(highlightId), play);
//   ... in the highlight's render line: const line = promos.line(task, highlight, clipState);
import { call } from "../bridge";
import { button, h } from "../dom";
import { on } from "../events";
import { isPromoProject, promoClipId, promoSource, promoView } from "../promo";
import { promoRunner } from "./runner";
import type { ClipRenderState, Highlight, Task } from "../records";
import { mergeRenderState } from "../render_view";
import { attempt, notify, progressBar } from "../ui";

export class ProjectPromos {
  private readonly states = new Map<string, ClipRenderState>();
  private readonly unlisten: (() => void)[];

  constructor(
    private readonly localId: string,
    private readonly changed: (highlightId: string) => void,
    private readonly play: (url: string, title: string) => void,
  ) {
    this.unlisten = [
      on("roda-vezezu-render-state", (s) => this.take(s)),
      promoRunner().onOutcome((outcome, id) => {
        if (id === localId && !outcome.ok) notify(`Promo video: ${outcome.text}`, "error");
      }),
    ];
  }

  async load(): Promise<void> {
    const states = await attempt("Promo videos", () => call("get_roda_vezezu_render_states", { localId: this.localId }));
    for (const s of states ?? []) this.take(s);
  }

  // The promo part of a highlight's render line; null for a project not made for promos.
  line(task: Task | undefined, highlight: Highlight, clip: ClipRenderState | undefined): HTMLElement | null {
    if (!isPromoProject(task)) return null;
    const state = this.states.get(promoClipId(highlight.id));
    const view = promoView(state);
    const name = highlight.title || "the highlight";
    const box = h("span", { class: "promo-line", attrs: { "data-promo": state?.status ?? "none" } });
    box.append(h("span", { class: "chip chip-promo" }, view.label));
    if (view.progress !== null) box.append(progressBar(view.progress, `Promo video progress of ${name}`));
    if (view.detail) box.append(h("span", { class: "render-detail", title: view.detail }, view.detail));
    const small = (label: string, action: string, run: () => void, aria: string) =>
      button(label, run, { class: "small", attrs: { "data-action": action, "aria-label": aria } });
    if (view.makeLabel && clip?.status === "ready")
      box.append(small(view.makeLabel, "make-promo", () => void promoRunner().make(this.localId, highlight, clip), `${view.makeLabel}: ${name}`));
    if (view.canContinue)
      box.append(small("Continue", "continue-promo", () => void promoRunner().continueProject(this.localId), `Continue the promo video of ${name}`));
    if (view.hasFile) {
      const clipId = promoClipId(highlight.id);
      box.append(
        small("Play promo", "play-promo", () => void this.playPromo(clipId, name), `Play the promo video of ${name}`),
        small(
          "Show promo file",
          "reveal-promo",
          () => void attempt("Show the promo video", () => call("reveal_rendered_clip", { localId: this.localId, clipId })),
          `Show the promo video of ${name} in its folder`,
        ),
      );
    }
    return box;
  }

  dispose(): void {
    for (const off of this.unlisten) off();
  }

  private async playPromo(clipId: string, name: string): Promise<void> {
    const url = await attempt("Play the promo video", () =>
      call("resolve_rendered_clip_playback_url", { localId: this.localId, clipId }),
    );
    if (url) this.play(url, `the promo video of ${name}`);
  }

  private take(state: ClipRenderState): void {
    if (state.localId !== this.localId) return;
    const source = promoSource(state.clipId);
    if (source === null || !mergeRenderState(this.states, state)) return;
    this.changed(source);
  }
}
