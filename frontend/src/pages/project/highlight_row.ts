// One highlight of a project's page: its picture, score, title (its saved edit's, once edited),
// its place in the source and why it was chosen; Play, Export…, Render (kept in its place,
// greyed, while the clip renders, so the buttons after it stay where the pointer left them) or
// Continue, and Edit…; then its rendered clip's line: its state, the time left of a render, the
// program's words when one stopped, and once the file is there Play clip, Export clip… and Show
// file, with the promo video's line of a project made for promos.
import { button, h } from "../../dom";
import { clock, score, timeLeft } from "../../format";
import { highlightReason, highlightTitle } from "../../highlight_words";
import type { Highlight } from "../../records";
import type { RenderView } from "../../render_view";
import { cover, progressLine } from "../../ui";

// The clip as it plays now: its saved edit, else the highlight the analysis found.
export interface Span {
  title: string;
  startSec: number;
  endSec: number;
}

export function spanOf(x: Highlight, edit?: { title?: string; startSec?: number; endSec?: number }): Span {
  return {
    title: edit?.title || highlightTitle(x.title || "") || `Highlight at ${clock(x.start_sec)}`,
    startSec: edit?.startSec ?? x.start_sec,
    endSec: edit?.endSec ?? x.end_sec,
  };
}

export interface HighlightPicture {
  x: Highlight;
  span: Span;
  edited: boolean;
  playing: boolean;
  picture: string | null;
  render: RenderView;
  // While the clip renders: the share done and the time left as told from the pace of renders.
  estimate: { fraction: number; secondsLeft: number | null } | null;
  promo: HTMLElement | null;
}

export type HighlightAction = "play" | "export" | "render" | "continue-render" | "edit" | "play-rendered" | "export-rendered" | "reveal-rendered";

export function highlightRow(p: HighlightPicture, run: (action: HighlightAction) => void): HTMLElement {
  const { x, span } = p;
  const name = span.title;
  const why = highlightReason(x.reason || x.description || "");
  const view = p.render;
  const aria = (label: string) => ({ "aria-label": label });
  return h(
    "div",
    {
      class: `row highlight${p.playing ? " is-playing" : ""}`,
      attrs: { "data-render": view.phase, "data-start": String(span.startSec), "data-edited": p.edited ? "true" : "false" },
    },
    cover(p.picture, `Picture of ${name}`, "thumb"),
    h("div", { class: "score", attrs: { "aria-label": `Score ${score(x.score)} of 100` } }, score(x.score)),
    h(
      "div",
      { class: "row-info" },
      h("h3", { class: "row-title", title: name }, name),
      h("p", { class: "row-meta" }, `${clock(span.startSec)} – ${clock(span.endSec)} · ${clock(span.endSec - span.startSec)} long`, p.edited ? " · edited" : ""),
      why ? h("p", { class: "why", title: why }, "Why: ", why) : null,
    ),
    h(
      "div",
      { class: "row-actions" },
      button("Play", () => run("play"), { class: "primary", attrs: { "data-action": "play", ...aria(`Play ${name}`) } }),
      button("Export…", () => run("export"), { attrs: { "data-action": "export", ...aria(`Export ${name} from the source`) } }),
      view.canContinue
        ? button("Continue", () => run("continue-render"), { attrs: { "data-action": "continue-render", ...aria(`Continue rendering ${name}`) } })
        : button(view.renderLabel, () => run("render"), {
            attrs: { "data-action": "render", ...aria(`${view.renderLabel}: ${name}`), ...(view.canRender ? {} : { disabled: "" }) },
          }),
      button("Edit…", () => run("edit"), { attrs: { "data-action": "edit", ...aria(`Edit ${name}`) } }),
    ),
    renderLine(p, run),
  );
}

// The rendered clip's state, with its own actions once the file is there.
function renderLine(p: HighlightPicture, run: (action: HighlightAction) => void): HTMLElement {
  const view = p.render;
  const name = p.span.title;
  const line = h("div", { class: "render-line" });
  // The program says that a clip renders, not how far: the bar below tells the time left.
  const label = view.phase === "working" ? "Rendering" : view.label;
  line.append(h("span", { class: `chip chip-render-${view.phase}`, attrs: { "data-role": "render-state" } }, label));
  if (p.estimate) line.append(progressLine(p.estimate.fraction, `Render progress of ${name}`, timeLeft(p.estimate.secondsLeft)));
  else if (view.progress !== null) line.append(progressLine(view.progress, `Render progress of ${name}`, null));
  if (view.detail) line.append(h("span", { class: "render-detail", title: view.detail }, view.detail));
  if (view.hasFile) {
    const small = (text: string, action: HighlightAction, label: string) =>
      button(text, () => run(action), { class: "small", attrs: { "data-action": action, "aria-label": label } });
    line.append(
      small("Play clip", "play-rendered", `Play the rendered clip of ${name}`),
      small("Export clip…", "export-rendered", `Export the rendered clip of ${name}`),
      small("Show file", "reveal-rendered", `Show the rendered clip of ${name} in its folder`),
    );
  }
  if (p.promo) line.append(p.promo);
  return line;
}
