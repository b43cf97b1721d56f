// One project: its video through the playback server, its analysis (its progress and time left,
// pause, stop and the way on, which analysis it had and how to get the full one), its
// highlights by score with a picture, title and why each was chosen, their captions, the
// rendered clip of each (render, its progress and time left, play, export, show the file), the
// editor window of a clip (whose saved edit the list then shows), the exports (one clip from the
// source, a batch, the analysis document), and its video located again after it was moved.
//
// Its parts (pages/project/): the record the parts share, the status head, the player, the
// highlights with their rows, the exports, and what the page does with the analysis.
import { call } from "../bridge";
import { button, h } from "../dom";
import { editorLabel, editorUrl } from "../editor_window";
import { on } from "../events";
import { fileName } from "../format";
import { phaseOf } from "../progress";
import { pauseSessionOf } from "../project_state";
import { ProjectPromos } from "../promo/controls";
import type { Task } from "../records";
import { AnalysisActions } from "./project/analysis_actions";
import { ProjectExports } from "./project/exports";
import type { HighlightAction } from "./project/highlight_row";
import { HighlightList } from "./project/highlights";
import { ProjectModel } from "./project/model";
import { captionsOf, ProjectPlayer } from "./project/player";
import { projectStatus } from "./project/status";

export { captionsOf };

export interface ProjectPage {
  element: HTMLElement;
  dispose(): void;
}

export function projectPage(localId: string, back: () => void): ProjectPage {
  const page = new ProjectView(new ProjectModel(localId), back);
  void page.load();
  return page;
}

class ProjectView {
  private readonly title = h("h1", { id: "project-title" }, "Project");
  private readonly player = new ProjectPlayer(this.model.say);
  private readonly exports = new ProjectExports(this.model.localId, this.model.say);
  private readonly promos = new ProjectPromos(this.model.localId, (id) => this.highlights.refresh(id), (url, what) => this.player.playFile(url, what));
  private readonly highlights = new HighlightList(this.model, this.promos, (key, action) => void this.clipAction(key, action));
  private readonly analysis = new AnalysisActions(this.model, (task) => this.relinked(task));
  private readonly status = projectStatus(this.model, { run: (name) => void this.analysisAction(name) });
  private rendering = false;
  readonly element = h(
    "section",
    { class: "page project", attrs: { "aria-labelledby": "project-title" } },
    h(
      "div",
      { class: "page-head" },
      button("← Projects", this.back, { class: "quiet", id: "back", attrs: { "aria-label": "Back to the projects" } }),
      this.title,
      h(
        "div",
        { class: "toolbar" },
        button("Show source file", () => void this.exports.revealSource(), { id: "reveal-source" }),
        button("Export analysis…", () => void this.exports.manifest(this.model.task, this.highlights.bundle), { id: "export-manifest" }),
        button("Export all clips…", () => void this.exports.all(this.model.task, this.highlights.bundle), { id: "export-batch" }),
        button("Render all", () => void this.renderAll(), { id: "render-all" }),
      ),
    ),
    ...this.status.elements,
    this.exports.line,
    h(
      "div",
      { class: "project-body" },
      this.player.element,
      h("div", { class: "highlights" }, h("h2", {}, "Highlights"), this.highlights.none, this.highlights.list.element),
    ),
  );
  private readonly unlisten = [
    on("task-progress", (p) => this.progress(p)),
    on("task-processing-state", (state) => {
      this.model.session = pauseSessionOf(state);
      this.model.changed();
    }),
    on("project-source-updated", (p) => {
      if (p.localId === this.model.localId) void this.model.readTask().then(() => this.attachVideo());
    }),
  ];

  constructor(
    private readonly model: ProjectModel,
    private readonly back: () => void,
  ) {
    model.onChange(() => this.status.refresh());
  }

  async load(): Promise<void> {
    const { model } = this;
    if (!(await model.readTask())) {
      this.status.elements[0].textContent = "This project no longer exists.";
      return;
    }
    const task = model.task!;
    const name = fileName(task.sourceVideoPath) || model.localId;
    this.title.textContent = name;
    this.title.title = name;
    model.analysis.add(task.progress, performance.now());
    void this.attachVideo();
    void model.readSession();
    void model.readSetup();
    if (phaseOf(task.status) === "done" || task.manifestPath) await this.highlights.load();
    void this.promos.load();
  }

  dispose(): void {
    this.player.dispose();
    for (const off of this.unlisten) off();
    this.promos.dispose();
    this.highlights.dispose();
    this.exports.dispose();
  }

  private progress(p: { localId: string; status: string; progress: number; message: string; error: string | null }): void {
    const { model } = this;
    if (p.localId !== model.localId || !model.task) return;
    const wasPhase = phaseOf(model.task.status);
    model.task = { ...model.task, status: p.status, progress: p.progress, message: p.message, error: p.error };
    model.analysis.add(p.progress, performance.now());
    model.changed();
    if (phaseOf(p.status) !== wasPhase) void model.readSession();
    // The record first (why its clips carry no captions, the analysis it had), then the
    // highlights, so that the notices above them are in place before the list is drawn.
    if (wasPhase !== "done" && phaseOf(p.status) === "done") void model.readTask().then(() => this.highlights.load());
  }

  private async attachVideo(): Promise<void> {
    const source = await this.model.readSource();
    if ("url" in source) this.player.useSource(source.url);
    else this.player.cannotPlay(this.model.sourceMissing ? null : source.problem);
  }

  // The video located again: it plays from its new place, and every picture is made from it.
  private async relinked(_task: Task): Promise<void> {
    await this.attachVideo();
    this.highlights.sourceChanged();
  }

  private async analysisAction(name: "pause" | "stop" | "continue" | "analyse-full" | "locate"): Promise<void> {
    const a = this.analysis;
    const actions = { pause: () => a.pause(), stop: () => a.stop(), continue: () => a.goOn(), "analyse-full": () => a.analyseInFull(), locate: () => a.locate() };
    await actions[name]();
  }

  // "Render all" pressed again while its request runs asks nothing more.
  private async renderAll(): Promise<void> {
    if (this.rendering) return;
    this.rendering = true;
    try {
      await this.render(this.highlights.highlights.map((x) => x.id), false);
    } finally {
      this.rendering = false;
    }
  }

  private async render(clipIds: string[], force: boolean): Promise<void> {
    const { model } = this;
    if (clipIds.length === 0) return model.say.notify("There are no highlights to render yet.", "error");
    const request = { localId: model.localId, clipIds, force };
    const states = await model.say.attempt("Render", () => call("enqueue_clip_renders", { request }));
    for (const state of states ?? []) this.highlights.showRenderState(state);
  }

  private async clipAction(key: string, action: HighlightAction): Promise<void> {
    const x = this.highlights.get(key);
    const { model } = this;
    if (!x) return;
    const span = this.highlights.span(x);
    if (action === "play") return this.play(key);
    if (action === "export" && model.task) return this.exports.clip(model.task, x);
    if (action === "render") return this.render([key], this.highlights.hasRender(key));
    if (action === "continue-render") {
      const states = await model.say.attempt("Continue rendering", () => call("continue_clip_renders", { localId: model.localId }));
      for (const state of states ?? []) this.highlights.showRenderState(state);
      return;
    }
    if (action === "edit") return this.openEditor(key, span.title);
    if (action === "play-rendered") return this.playRendered(key, span.title);
    if (action === "export-rendered") return this.exports.rendered(key, span.title);
    if (action === "reveal-rendered")
      await model.say.attempt("Show the rendered clip", () => call("reveal_rendered_clip", { localId: model.localId, clipId: key }));
  }

  private play(key: string): void {
    const x = this.highlights.get(key);
    if (!x) return;
    if (this.model.sourceMissing) return this.model.say.notify("The video is no longer where the project says; locate it first.", "error");
    this.setPlaying(key);
    const span = this.highlights.span(x);
    this.player.playSpan(span.title, span.startSec, span.endSec, captionsOf(x));
  }

  private setPlaying(key: string | null): void {
    const before = this.highlights.playing;
    this.highlights.playing = key;
    if (before) this.highlights.refresh(before);
    if (key) this.highlights.refresh(key);
  }

  private async playRendered(key: string, title: string): Promise<void> {
    const { model } = this;
    const url = await model.say.attempt("Play the rendered clip", () =>
      call("resolve_rendered_clip_playback_url", { localId: model.localId, clipId: key }),
    );
    if (!url) return;
    this.setPlaying(null);
    this.player.playFile(url, `the rendered clip: ${title}`);
  }

  // The editor of one clip opens in a window of its own, one per clip.
  private async openEditor(key: string, title: string): Promise<void> {
    const options = { label: editorLabel(key), url: editorUrl(this.model.localId, key), title: `Edit ${title}`, width: 1100, height: 760 };
    await this.model.say.attempt("Open the editor", () => call("create_app_webview_window", { options }));
  }
}
