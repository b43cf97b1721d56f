// The editor window of one clip ("editor-<clip>", #/editor/<project>/<clip>): the clip's
// segments with their title and their place in the source, its caption lines, the source
// video to check them against; what breaks a rule is said at once, a save stores the work for
// the next render (and the window's title follows the saved title), and the clip can be
// rendered from here into a folder of the user's choice.
import { call, type Json } from "../bridge";
import { clipSeconds, editOf } from "../clip_edit";
import { button, h } from "../dom";
import { editProblem } from "../edit_checks";
import { chooseFolder } from "../file_choice";
import { timeLeft } from "../format";
import type { EditProjectBundle } from "../records";
import { browserStore, RenderPace } from "../render_pace";
import { pageMessages, progressLine } from "../ui";
import { isObj, list, type Obj, showCaptions, showSegments } from "./editor/fields";

export interface EditorPage {
  element: HTMLElement;
  dispose(): void;
}

// The clip's name as the editor's head and its window's title say it.
export function editorTitle(project: Obj, clipId: string): string {
  const first = list(isObj(project.spec) ? project.spec.segments : [])[0];
  return typeof first?.title === "string" && first.title.trim() ? first.title : clipId;
}

export function editorPage(localId: string, clipId: string): EditorPage {
  const page = new EditorView(localId, clipId);
  void page.load();
  window.addEventListener("beforeunload", page.warnUnsaved);
  return {
    element: page.element,
    dispose() {
      page.dispose();
      window.removeEventListener("beforeunload", page.warnUnsaved);
    },
  };
}

class EditorView {
  private readonly say = pageMessages();
  private bundle: EditProjectBundle | undefined;
  private project: Obj = {};
  private dirty = false;
  private readonly title = h("h1", { id: "editor-title" }, "Edit clip");
  private readonly problem = h("p", { id: "edit-problem", class: "error", role: "alert", hidden: true });
  private readonly state = h("p", { id: "edit-state", class: "hint", attrs: { "aria-live": "polite" } });
  // The render's bar takes the place of the state line, so nothing below it moves.
  private readonly renderProgress = h("span", { id: "edit-render-progress", class: "edit-render" });
  private readonly pace = new RenderPace(browserStore());
  private readonly video = h("video", { id: "editor-player", attrs: { controls: "", preload: "metadata", "aria-label": "Source video" } });
  private readonly segmentsBox = h("div", { class: "edit-segments" });
  private readonly captionsBox = h("div", { class: "edit-captions" });
  private readonly saveButton = button("Save", () => void this.save(), { class: "primary", id: "save-edit" });
  private readonly renderButton = button("Render to a folder…", () => void this.render(), { id: "render-edit" });
  readonly element = h(
    "section",
    { class: "page editor", attrs: { "aria-labelledby": "editor-title" } },
    h("div", { class: "page-head" }, this.title, h("div", { class: "toolbar" }, this.saveButton, this.renderButton)),
    this.problem,
    this.state,
    h(
      "div",
      { class: "editor-body" },
      h("div", { class: "player" }, h("div", { class: "video-box" }, this.video)),
      h("div", { class: "edit-fields" }, h("h2", {}, "Segments"), this.segmentsBox, h("h2", {}, "Captions"), this.captionsBox),
    ),
  );
  readonly warnUnsaved = (e: BeforeUnloadEvent) => {
    if (this.dirty) e.preventDefault();
  };

  constructor(
    private readonly localId: string,
    private readonly clipId: string,
  ) {}

  async load(): Promise<void> {
    this.state.textContent = "Opening the clip…";
    this.bundle = await this.say.attempt("Open the clip", () => call("load_edit_project", { localId: this.localId, clipId: this.clipId }));
    if (!this.bundle) {
      this.state.textContent = "The clip cannot be opened.";
      this.saveButton.disabled = this.renderButton.disabled = true;
      return;
    }
    const saved = this.bundle.editProject;
    this.project = isObj(saved) && isObj(saved.spec) ? structuredClone(saved) : { version: 1, spec: structuredClone(this.bundle.videoSpec) };
    this.name(editorTitle(this.project, this.clipId));
    this.video.src = this.bundle.playbackVideoUrl;
    this.state.textContent = saved ? "Your saved edit is open." : "Not edited yet.";
    const spec = isObj(this.project.spec) ? this.project.spec : {};
    const changed = () => this.changed();
    showSegments(this.segmentsBox, spec, changed, (ms) => this.seek(ms));
    showCaptions(this.captionsBox, spec, changed);
    this.check();
  }

  dispose(): void {
    this.video.pause();
    this.video.removeAttribute("src");
  }

  // The head and the window's title (the window follows its page's title).
  private name(text: string): void {
    this.title.textContent = `Edit ${text}`;
    this.title.title = text;
    document.title = `Edit ${text}`;
  }

  private changed(): void {
    this.dirty = true;
    this.state.textContent = "Not saved yet.";
    this.check();
  }

  private check(): void {
    const text = editProblem(this.project.spec, true);
    this.problem.textContent = text ?? "";
    this.problem.hidden = !text;
    this.saveButton.disabled = !!text;
  }

  private seek(ms: unknown): void {
    if (typeof ms !== "number") return;
    this.video.currentTime = ms / 1000;
    void this.video.play().catch(() => {
      // The user can still press play on the video itself.
    });
  }

  private async save(): Promise<boolean> {
    if (!this.bundle || editProblem(this.project.spec, true)) return false;
    this.state.textContent = "Saving…";
    const request: { localId: string; clipId: string; project: Json; generatedSpec?: Json } = {
      localId: this.localId,
      clipId: this.clipId,
      project: this.project as Json,
    };
    if (!this.bundle.editProject) request.generatedSpec = this.bundle.videoSpec as Json;
    try {
      await call("save_edit_project", { request });
    } catch (reason) {
      // The program's own refusal, as it stands, where the rules are shown.
      this.problem.textContent = reason instanceof Error ? reason.message : String(reason);
      this.problem.hidden = false;
      this.state.textContent = "Not saved.";
      return false;
    }
    this.dirty = false;
    this.state.textContent = "Saved. The next render of this clip uses your edit.";
    void this.announce();
    return true;
  }

  // The project page of this clip (and the renders page) learn of the saved edit at once.
  private async announce(): Promise<void> {
    const edit = editOf(this.project);
    if (!edit) return;
    if (edit.title) this.name(edit.title);
    const payload = { localId: this.localId, clipId: this.clipId, title: edit.title, startSec: edit.startSec, endSec: edit.endSec };
    await call("plugin:event|emit", { event: "clip-edited", payload }).catch(() => {
      // The project page then shows the edit when it is opened again.
    });
  }

  // The render's bar: the program says only when it ends, so its time left is told from the
  // clip's length and the pace of renders seen on this computer.
  private showRender(startedAt: number, seconds: number): void {
    const est = this.pace.estimate(seconds, (performance.now() - startedAt) / 1000);
    this.renderProgress.replaceChildren(h("span", {}, "Rendering… "), progressLine(est.fraction, "Render progress", timeLeft(est.secondsLeft)));
  }

  private async render(): Promise<void> {
    if (this.dirty && !(await this.save())) return;
    const folder = await this.say.attempt("Choose a folder", () => chooseFolder("Render the clip to"));
    if (!folder) return;
    const seconds = clipSeconds(this.project.spec);
    const startedAt = performance.now();
    this.state.replaceChildren(this.renderProgress);
    this.showRender(startedAt, seconds);
    const ticker = window.setInterval(() => this.showRender(startedAt, seconds), 1000);
    this.renderButton.disabled = true;
    const request = { localId: this.localId, outputDir: folder, clipId: this.clipId };
    const path = await this.say.attempt("Render", () => call("render_video_spec", { request }));
    window.clearInterval(ticker);
    this.renderButton.disabled = false;
    if (path) this.pace.learn(seconds, (performance.now() - startedAt) / 1000);
    this.state.textContent = path ? `Rendered to ${path}` : "The clip was not rendered.";
  }
}
