// The renders page: every clip and promo video the program renders, waits to render or has
// rendered, across all projects, with its progress and time left, the program's words when one
// stopped or failed, and what can be done with it: play it, show its file, export it, continue
// or render it again, open its project.
//
// Its parts (pages/renders/): a row with its fixed slots, the titles of what each render is of,
// and the player.
import { call } from "../bridge";
import { h } from "../dom";
import { on } from "../events";
import { chooseFolder } from "../file_choice";
import { fileName } from "../format";
import { promoView } from "../promo";
import { promoRunner } from "../promo/runner";
import type { Task } from "../records";
import { entryKey, groupOf, RenderQueue, type QueueEntry } from "../render_queue";
import { exportFileName, renderView } from "../render_view";
import { pageMessages } from "../ui";
import { VirtualList } from "../virtual_list";
import { RenderPlayer } from "./renders/player";
import { type RenderAction, renderRow } from "./renders/row";
import { RenderTitles } from "./renders/titles";

const ROW_HEIGHT = 88;

export interface RendersPage {
  element: HTMLElement;
  reload(): Promise<void>;
  dispose(): void;
}

// "Promo video of <title>" for a promo, the title for a clip.
export function renderWhat(entry: Pick<QueueEntry, "kind">, title: string): string {
  return entry.kind === "promo" ? `Promo video of ${title}` : title;
}

export function rendersPage(open: (localId: string) => void): RendersPage {
  const page = new RendersView(open);
  void page.reload();
  return page;
}

class RendersView {
  private readonly say = pageMessages();
  private readonly queue = new RenderQueue();
  private readonly tasks = new Map<string, Task>();
  private readonly titles = new RenderTitles((localId) => this.refreshProject(localId));
  private readonly player = new RenderPlayer(this.say);
  private readonly summary = h("span", { class: "count", id: "renders-summary", attrs: { "aria-live": "polite" } });
  private readonly list = new VirtualList(ROW_HEIGHT, (key) => this.row(key), "Renders");
  private readonly empty = h(
    "div",
    { class: "empty", id: "renders-empty", hidden: true },
    h("p", {}, "Nothing has been rendered yet."),
    h("p", {}, "Open a project and choose Render on a highlight, or Render all: each clip's render shows here."),
  );
  readonly element = h(
    "section",
    { class: "page renders", attrs: { "aria-labelledby": "renders-title" } },
    h("div", { class: "page-head" }, h("h1", { id: "renders-title" }, "Renders"), this.summary),
    this.empty,
    this.list.element,
  );
  private readonly unlisten = [
    on("clip-render-state", (s) => this.changed("clip", s)),
    on("roda-vezezu-render-state", (s) => this.changed("promo", s)),
    promoRunner().onOutcome((outcome) => {
      if (!outcome.ok) this.say.notify(`Promo video: ${outcome.text}`, "error");
    }),
  ];

  constructor(private readonly open: (localId: string) => void) {
    this.list.element.id = "render-list";
  }

  async reload(): Promise<void> {
    const [all, clips, promos] = await Promise.all([
      this.say.attempt("Projects", () => call("get_tasks", {})),
      this.say.attempt("Renders", () => call("get_all_clip_render_states", {})),
      this.say.attempt("Promo videos", () => call("get_all_roda_vezezu_render_states", {})),
    ]);
    this.tasks.clear();
    for (const t of all ?? []) this.tasks.set(t.localId, t);
    const now = performance.now();
    if (clips) this.queue.replace("clip", clips, now);
    if (promos) this.queue.replace("promo", promos, now);
    this.redraw();
  }

  dispose(): void {
    for (const off of this.unlisten) off();
    this.titles.dispose();
    this.player.close();
  }

  private shown(): Set<string> {
    return new Set([...this.tasks.values()].filter((t) => !t.hidden).map((t) => t.localId));
  }

  private redraw(): void {
    const entries = this.queue.list(this.shown());
    this.summary.textContent = this.queue.summary(this.shown());
    this.empty.hidden = entries.length > 0;
    this.list.setKeys(entries.map((e) => e.key));
    for (const e of entries) void this.titles.readProject(e.localId);
  }

  private refreshProject(localId: string): void {
    for (const e of this.queue.list(new Set([localId]))) this.list.refresh(e.key);
  }

  private row(key: string): HTMLElement {
    const e = this.queue.get(key);
    if (!e) return h("div", { class: "row" });
    // A rendered clip may have been edited: its saved edit names it.
    if (e.kind === "clip" && (e.state.status === "ready" || e.state.status === "stale")) void this.titles.readEdit(e.localId, e.highlightId);
    const task = this.tasks.get(e.localId);
    const what = renderWhat(e, this.titles.title(e.localId, e.highlightId));
    const view = e.kind === "promo" ? promoView(e.state) : renderView(e.state);
    return renderRow(
      {
        entry: e,
        what,
        project: task ? fileName(task.sourceVideoPath) || e.localId : e.localId,
        label: view.label,
        detail: "detail" in view ? view.detail : "",
        left: groupOf(e.state.status) === "rendering" ? this.queue.left(key) : null,
      },
      // A control kept in place while its row was brought up to date keeps its handler: the
      // entry and its name are taken as they stand when it is pressed.
      (action) => void this.act(key, action),
    );
  }

  private async act(key: string, action: RenderAction): Promise<void> {
    const e = this.queue.get(key);
    if (!e) return;
    const what = renderWhat(e, this.titles.title(e.localId, e.highlightId));
    const { localId } = e;
    const clipId = e.state.clipId;
    if (action === "open") return this.open(localId);
    if (action === "continue") return this.continueRender(e);
    if (action === "retry") return this.retry(e);
    if (action === "reveal") {
      await this.say.attempt("Show the file", () => call("reveal_rendered_clip", { localId, clipId }));
      return;
    }
    if (action === "play") {
      const url = await this.say.attempt("Play", () => call("resolve_rendered_clip_playback_url", { localId, clipId }));
      if (url) this.player.play(url, what);
      return;
    }
    const folder = await this.say.attempt("Choose a folder", () => chooseFolder("Export the rendered clip to"));
    if (!folder) return;
    const request = { localId, clipId, outputDir: folder, fileName: exportFileName(what, clipId) };
    const path = await this.say.attempt("Export the rendered clip", () => call("export_rendered_clip", { request }));
    if (path) this.say.notify(`Exported to ${path}`);
  }

  private async continueRender(e: QueueEntry): Promise<void> {
    if (e.kind === "promo") return promoRunner().continueProject(e.localId);
    const states = await this.say.attempt("Continue rendering", () => call("continue_clip_renders", { localId: e.localId }));
    for (const s of states ?? []) this.queue.put("clip", s, performance.now());
    this.redraw();
  }

  private async retry(e: QueueEntry): Promise<void> {
    if (e.kind === "clip") {
      const request = { localId: e.localId, clipIds: [e.highlightId], force: true };
      const states = await this.say.attempt("Render", () => call("enqueue_clip_renders", { request }));
      for (const s of states ?? []) this.queue.put("clip", s, performance.now());
      return this.redraw();
    }
    const bundle = await this.say.attempt("Promo video", () => call("load_task_artifacts", { localId: e.localId }));
    const highlight = (Array.isArray(bundle?.manifest?.highlights) ? bundle!.manifest.highlights : []).find((x) => x?.id === e.highlightId);
    if (!highlight) return this.say.notify("Promo video: its highlight is no longer in the project.", "error");
    await promoRunner().make(e.localId, highlight, this.queue.get(entryKey(e.localId, e.highlightId))?.state);
  }

  // A render that changed its place in the list redraws the list; one that stays redraws its row.
  private changed(kind: "clip" | "promo", state: Parameters<RenderQueue["put"]>[1]): void {
    const known = this.queue.get(entryKey(state.localId, state.clipId));
    if (!this.queue.put(kind, state, performance.now())) return;
    if (!this.tasks.has(state.localId)) return void this.reload();
    if (known && groupOf(known.state.status) === groupOf(state.status)) this.list.refresh(entryKey(state.localId, state.clipId));
    else this.redraw();
  }
}
