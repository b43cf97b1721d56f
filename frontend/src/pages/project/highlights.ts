// The highlights of a project's page, by score: each with its picture (asked for the rows on
// screen, gathered into one request per moment), its saved edit (the title and span the list
// then shows and plays), and its rendered clip's state as the program tells it, with the time
// left of a render told from the clip's length and the pace of renders seen on this computer.
import { call } from "../../bridge";
import { type ClipEdit, editOf } from "../../clip_edit";
import { h } from "../../dom";
import { on } from "../../events";
import { pictureRequests, picturesOf } from "../../highlight_pictures";
import { phaseOf } from "../../progress";
import type { ProjectPromos } from "../../promo/controls";
import type { ArtifactBundle, ClipRenderState, Highlight } from "../../records";
import { browserStore, RenderPace } from "../../render_pace";
import { mergeRenderState, renderView } from "../../render_view";
import { VirtualList } from "../../virtual_list";
import { highlightRow, type HighlightAction, type Span, spanOf } from "./highlight_row";
import type { ProjectModel } from "./model";

const ROW_HEIGHT = 168;

// The highlights of an analysis bundle that can be shown, highest score first.
export function highlightsOf(bundle: ArtifactBundle | undefined): Highlight[] {
  const list = bundle?.manifest && Array.isArray(bundle.manifest.highlights) ? bundle.manifest.highlights : [];
  return list
    .filter(
      (x): x is Highlight =>
        typeof x === "object" && x !== null && typeof x.id === "string" && Number.isFinite(x.start_sec) && Number.isFinite(x.end_sec),
    )
    .sort((a, b) => (b.score ?? 0) - (a.score ?? 0));
}

export class HighlightList {
  readonly list = new VirtualList(ROW_HEIGHT, (key) => this.row(key), "Highlights");
  readonly none = h("p", { class: "empty", hidden: true }, "No highlights yet. They appear here when the analysis is done.");
  bundle: ArtifactBundle | undefined;
  highlights: Highlight[] = [];
  playing: string | null = null;
  private readonly byId = new Map<string, Highlight>();
  private readonly renders = new Map<string, ClipRenderState>();
  private readonly edits = new Map<string, ClipEdit>();
  private readonly pictures = new Map<string, string | null>();
  // When each clip was first seen rendering in this page, for its time left.
  private readonly renderStarted = new Map<string, number>();
  private readonly pace = new RenderPace(browserStore());
  private readonly wanted = new Set<string>();
  private pictureTimer = 0;
  private readonly ticker: number;
  private readonly unlisten: (() => void)[];

  constructor(
    private readonly model: ProjectModel,
    private readonly promos: ProjectPromos,
    private readonly run: (key: string, action: HighlightAction) => void,
  ) {
    this.list.element.id = "highlight-list";
    // The time left of a render moves with the clock, not with events.
    this.ticker = window.setInterval(() => {
      for (const key of this.renderStarted.keys()) this.list.refresh(key);
    }, 1000);
    this.unlisten = [
      on("clip-render-state", (state) => this.showRenderState(state)),
      on("task-clips-updated", (p) => {
        if (p.localId === model.localId) void this.load();
      }),
      on("clip-edited", (e) => {
        if (e.localId !== model.localId) return;
        this.edits.set(e.clipId, { title: e.title, startSec: e.startSec, endSec: e.endSec });
        this.pictures.delete(e.clipId);
        this.refresh(e.clipId);
      }),
    ];
  }

  get(key: string): Highlight | undefined {
    return this.byId.get(key);
  }

  span(x: Highlight): Span {
    return spanOf(x, this.edits.get(x.id));
  }

  hasRender(key: string): boolean {
    return this.renders.has(key);
  }

  refresh(key: string): void {
    if (this.byId.has(key)) this.list.refresh(key);
  }

  // A relinked video: every picture is made again from it.
  sourceChanged(): void {
    this.pictures.clear();
    for (const key of this.list.renderedKeys()) this.list.refresh(key);
  }

  async load(): Promise<void> {
    this.bundle = await this.model.say.attempt("Highlights", () => call("load_task_artifacts", { localId: this.model.localId }));
    this.highlights = highlightsOf(this.bundle);
    this.byId.clear();
    for (const x of this.highlights) this.byId.set(x.id, x);
    this.none.hidden = this.highlights.length > 0;
    this.model.clipCount = this.bundle ? this.highlights.length : null;
    this.model.changed();
    if (this.bundle && phaseOf(this.model.task?.status ?? "") === "done")
      this.none.textContent = "No highlights were found in this video.";
    this.list.setKeys(this.highlights.map((x) => x.id));
    const states = await this.model.say.attempt("Render state", () => call("get_clip_render_states", { localId: this.model.localId }));
    for (const state of states ?? []) {
      this.showRenderState(state);
      // A clip edited after its render, or rendered again since: its saved edit is what the list shows.
      if (state.status === "stale" || state.status === "ready") void this.readEdit(state.clipId);
    }
  }

  showRenderState(state: ClipRenderState): void {
    if (state.localId !== this.model.localId) return;
    const before = this.renders.get(state.clipId)?.status;
    if (!mergeRenderState(this.renders, state)) return;
    const now = performance.now();
    if (state.status === "rendering" && !this.renderStarted.has(state.clipId)) this.renderStarted.set(state.clipId, now);
    if (state.status === "ready" && before === "rendering" && this.renderStarted.has(state.clipId)) {
      const x = this.byId.get(state.clipId);
      if (x) this.pace.learn(this.span(x).endSec - this.span(x).startSec, (now - this.renderStarted.get(state.clipId)!) / 1000);
    }
    if (state.status !== "rendering") this.renderStarted.delete(state.clipId);
    if (state.status === "ready" || state.status === "stale") this.pictures.delete(state.clipId);
    this.refresh(state.clipId);
  }

  dispose(): void {
    window.clearInterval(this.ticker);
    window.clearTimeout(this.pictureTimer);
    for (const off of this.unlisten) off();
  }

  private async readEdit(clipId: string): Promise<void> {
    const opened = await call("load_edit_project", { localId: this.model.localId, clipId }).catch(() => null);
    const edit = editOf(opened?.editProject);
    if (!edit) return;
    this.edits.set(clipId, edit);
    this.refresh(clipId);
  }

  private row(key: string): HTMLElement {
    const x = this.byId.get(key);
    if (!x) return h("div", { class: "row" });
    if (!this.pictures.has(key) && !this.model.sourceMissing) this.requestPicture(key);
    const span = this.span(x);
    const render = renderView(this.renders.get(key));
    const started = this.renderStarted.get(key);
    const estimate =
      render.phase === "working"
        ? this.pace.estimate(span.endSec - span.startSec, started ? (performance.now() - started) / 1000 : 0)
        : null;
    return highlightRow(
      {
        x,
        span,
        edited: this.edits.has(key),
        playing: this.playing === key,
        picture: this.pictures.get(key) ?? null,
        render,
        estimate,
        promo: this.promos.line(this.model.task, x, this.renders.get(key)),
      },
      (action) => this.run(key, action),
    );
  }

  private requestPicture(key: string): void {
    this.pictures.set(key, null);
    this.wanted.add(key);
    if (!this.pictureTimer) this.pictureTimer = window.setTimeout(() => void this.fetchPictures(), 50);
  }

  private async fetchPictures(): Promise<void> {
    this.pictureTimer = 0;
    const asked = [...this.wanted].map((k) => this.byId.get(k)).filter((x): x is Highlight => !!x);
    this.wanted.clear();
    const spans = asked.map((x) => ({ id: x.id, start_sec: this.span(x).startSec, end_sec: this.span(x).endSec }));
    for (const items of pictureRequests(spans)) {
      const answer = await call("ensure_task_thumbnails", { request: { localId: this.model.localId, items } }).catch(() => null);
      for (const [key, path] of picturesOf(answer)) {
        this.pictures.set(key, path);
        this.list.refresh(key);
      }
    }
  }
}
