// The editor window of one clip ("editor-<clip>", #/editor/<project>/<clip>): the clip's
// segments with their title and their place in the source, its caption lines, the source
// video to check them against; what breaks a rule is said at once, a save stores the work for
// the next render, and the clip can be rendered from here into a folder of the user's choice.
import { call, type Json } from "../bridge";
import { button, clear, field, h } from "../dom";
import { editProblem, parseSeconds, secondsText } from "../edit_checks";
import { chooseFolder } from "../file_choice";
import { timeLeft } from "../format";
import { clipSeconds, editOf } from "../clip_edit";
import type { EditProjectBundle } from "../records";
import { browserStore, RenderPace } from "../render_pace";
import { pageMessages, progressLine } from "../ui";

type Obj = { [key: string]: unknown };
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const list = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isObj) : []);

export interface EditorPage {
  element: HTMLElement;
  dispose(): void;
}

export function editorPage(localId: string, clipId: string): EditorPage {
  const { attempt } = pageMessages();
  let bundle: EditProjectBundle | undefined;
  let project: Obj = {};
  let dirty = false;

  const title = h("h1", { id: "editor-title" }, "Edit clip");
  const problem = h("p", { id: "edit-problem", class: "error", role: "alert", hidden: true });
  const state = h("p", { id: "edit-state", class: "hint", attrs: { "aria-live": "polite" } });
  // The render's bar takes the place of the state line, so nothing below it moves.
  const renderProgress = h("span", { id: "edit-render-progress", class: "edit-render" });
  const pace = new RenderPace(browserStore());
  const video = h("video", {
    id: "editor-player",
    attrs: { controls: "", preload: "metadata", "aria-label": "Source video" },
  });
  const segmentsBox = h("div", { class: "edit-segments" });
  const captionsBox = h("div", { class: "edit-captions" });
  const save = button("Save", () => void saveWork(), { class: "primary", id: "save-edit" });
  const render = button("Render to a folder…", () => void renderClip(), { id: "render-edit" });

  const element = h(
    "section",
    { class: "page editor", attrs: { "aria-labelledby": "editor-title" } },
    h("div", { class: "page-head" }, title, h("div", { class: "toolbar" }, save, render)),
    problem,
    state,
    h(
      "div",
      { class: "editor-body" },
      h("div", { class: "player" }, h("div", { class: "video-box" }, video)),
      h(
        "div",
        { class: "edit-fields" },
        h("h2", {}, "Segments"),
        segmentsBox,
        h("h2", {}, "Captions"),
        captionsBox,
      ),
    ),
  );

  const spec = (): Obj => (isObj(project.spec) ? project.spec : {});

  async function load(): Promise<void> {
    state.textContent = "Opening the clip…";
    bundle = await attempt("Open the clip", () => call("load_edit_project", { localId, clipId }));
    if (!bundle) {
      state.textContent = "The clip cannot be opened.";
      save.disabled = render.disabled = true;
      return;
    }
    const saved = bundle.editProject;
    project = isObj(saved) && isObj(saved.spec) ? structuredClone(saved) : { version: 1, spec: structuredClone(bundle.videoSpec) };
    const first = list(spec().segments)[0];
    const name = typeof first?.title === "string" && first.title.trim() ? first.title : clipId;
    title.textContent = `Edit ${name}`;
    title.title = name;
    document.title = `Edit ${name}`;
    video.src = bundle.playbackVideoUrl;
    state.textContent = saved ? "Your saved edit is open." : "Not edited yet.";
    showFields();
    check();
  }

  // ---- fields -------------------------------------------------------------------------------

  function changed(): void {
    dirty = true;
    state.textContent = "Not saved yet.";
    check();
  }

  function check(): void {
    const text = editProblem(project.spec, true);
    problem.textContent = text ?? "";
    problem.hidden = !text;
    save.disabled = !!text;
  }

  function timeField(label: string, owner: Obj, key: string, onValue?: () => void): HTMLElement {
    const input = h("input", { attrs: { type: "text", inputmode: "decimal", size: "8" } });
    input.value = typeof owner[key] === "number" ? secondsText(owner[key] as number) : "";
    input.addEventListener("input", () => {
      const value = parseSeconds(input.value);
      input.setAttribute("aria-invalid", value === null ? "true" : "false");
      // A field that is not a time yet leaves the spec without a number, which the check names.
      if (value === null) delete owner[key];
      else owner[key] = value;
      onValue?.();
      changed();
    });
    return field(label, input);
  }

  function textField(label: string, owner: Obj, key: string, onValue?: () => void): HTMLElement {
    const input = h("input", { attrs: { type: "text", size: "40" } });
    input.value = typeof owner[key] === "string" ? (owner[key] as string) : "";
    input.addEventListener("input", () => {
      owner[key] = input.value;
      onValue?.();
      changed();
    });
    return field(label, input);
  }

  function showFields(): void {
    clear(segmentsBox);
    list(spec().segments).forEach((segment, i) => {
      // The clip plays each segment for its source span.
      const keepLength = () => {
        if (typeof segment.targetDurationMs !== "number") return;
        const start = segment.sourceStartMs, end = segment.sourceEndMs;
        if (typeof start === "number" && typeof end === "number" && end > start) segment.targetDurationMs = end - start;
      };
      segmentsBox.append(
        h(
          "fieldset",
          { class: "edit-segment", attrs: { "data-segment": String(i + 1) } },
          h("legend", {}, `Segment ${i + 1}`),
          textField("Title", segment, "title"),
          h(
            "div",
            { class: "inline" },
            timeField("Starts in the source at (s)", segment, "sourceStartMs", keepLength),
            timeField("Ends at (s)", segment, "sourceEndMs", keepLength),
          ),
          button("Play from here", () => seek(segment.sourceStartMs), { class: "small" }),
        ),
      );
    });
    if (!segmentsBox.firstChild) segmentsBox.append(h("p", { class: "hint" }, "This clip has no segments."));

    clear(captionsBox);
    for (const track of list(spec().captions))
      list(track.items).forEach((item, i) => {
        captionsBox.append(
          h(
            "fieldset",
            { class: "edit-caption", attrs: { "data-caption": String(i + 1) } },
            h("legend", {}, `Caption ${i + 1}`),
            // Word timings belong to the words as they were spoken; edited text drops them.
            textField("Text", item, "text", () => delete item.words),
            h(
              "div",
              { class: "inline" },
              timeField("From (s in the clip)", item, "startMs"),
              timeField("To (s)", item, "endMs"),
            ),
          ),
        );
      });
    if (!captionsBox.firstChild) captionsBox.append(h("p", { class: "hint" }, "This clip has no captions."));
  }

  function seek(ms: unknown): void {
    if (typeof ms !== "number") return;
    video.currentTime = ms / 1000;
    void video.play().catch(() => {
      // The user can still press play on the video itself.
    });
  }

  // ---- save and render ----------------------------------------------------------------------

  async function saveWork(): Promise<boolean> {
    if (!bundle) return false;
    const text = editProblem(project.spec, true);
    if (text) return false;
    state.textContent = "Saving…";
    const request: { localId: string; clipId: string; project: Json; generatedSpec?: Json } = {
      localId,
      clipId,
      project: project as Json,
    };
    if (!bundle.editProject) request.generatedSpec = bundle.videoSpec as Json;
    try {
      await call("save_edit_project", { request });
      dirty = false;
      state.textContent = "Saved. The next render of this clip uses your edit.";
      void announceEdit();
      return true;
    } catch (reason) {
      // The program's own refusal, as it stands, where the rules are shown.
      problem.textContent = reason instanceof Error ? reason.message : String(reason);
      problem.hidden = false;
      state.textContent = "Not saved.";
      return false;
    }
  }

  // The project page of this clip learns of the saved edit (its title and span) at once.
  async function announceEdit(): Promise<void> {
    const edit = editOf(project);
    if (!edit) return;
    if (edit.title) {
      title.textContent = `Edit ${edit.title}`;
      title.title = edit.title;
      document.title = `Edit ${edit.title}`;
    }
    await call("plugin:event|emit", {
      event: "clip-edited",
      payload: { localId, clipId, title: edit.title, startSec: edit.startSec, endSec: edit.endSec },
    }).catch(() => {
      // The project page then shows the edit when it is opened again.
    });
  }

  // The render's bar: the program says only when it ends, so its time left is told from the
  // clip's length and the pace of renders seen on this computer.
  function showRenderProgress(startedAt: number, seconds: number): void {
    const est = pace.estimate(seconds, (performance.now() - startedAt) / 1000);
    renderProgress.replaceChildren(
      h("span", {}, "Rendering… "),
      progressLine(est.fraction, "Render progress", timeLeft(est.secondsLeft)),
    );
  }

  async function renderClip(): Promise<void> {
    if (dirty && !(await saveWork())) return;
    const folder = await attempt("Choose a folder", () => chooseFolder("Render the clip to"));
    if (!folder) return;
    const seconds = clipSeconds(project.spec);
    const startedAt = performance.now();
    state.replaceChildren(renderProgress);
    showRenderProgress(startedAt, seconds);
    const ticker = window.setInterval(() => showRenderProgress(startedAt, seconds), 1000);
    render.disabled = true;
    const path = await attempt("Render", () => call("render_video_spec", { request: { localId, outputDir: folder, clipId } }));
    window.clearInterval(ticker);
    render.disabled = false;
    if (path) pace.learn(seconds, (performance.now() - startedAt) / 1000);
    state.textContent = path ? `Rendered to ${path}` : "The clip was not rendered.";
  }

  const warnUnsaved = (e: BeforeUnloadEvent) => {
    if (dirty) e.preventDefault();
  };
  window.addEventListener("beforeunload", warnUnsaved);

  void load();
  return {
    element,
    dispose() {
      video.pause();
      video.removeAttribute("src");
      window.removeEventListener("beforeunload", warnUnsaved);
    },
  };
}
