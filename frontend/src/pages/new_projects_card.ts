// The settings' card of what new projects start from: what they make, the shape and layout of
// their clips, the intro title, captions and profanity filter, and whether their clips render by
// themselves once the analysis is done; the layout shown on the first frame of a video with the
// face the program finds there.
import { call, errorText } from "../bridge";
import { button, clear, field, h } from "../dom";
import { fileName } from "../format";
import {
  ASPECTS,
  LAYOUTS,
  RESULTS,
  aspectRatio,
  coverRegion,
  defaultsToSave,
  faceNote,
  facecamRegion,
  layoutNamed,
  readFacePreview,
  resolvedLayout,
  storedDefaults,
} from "../new_projects";
import type { FaceBox, FacePreview } from "../new_projects";
import { readOwnFiles } from "../local_ai_choices";
import type { Config } from "../records";
import { VIDEO_EXTENSIONS } from "../file_choice";

function select(options: [string, string][], value: string, id: string): HTMLSelectElement {
  const s = h("select", { id });
  for (const [v, label] of options) s.append(h("option", { attrs: { value: v } }, label));
  s.value = options.some(([v]) => v === value) ? value : options[0][0];
  return s;
}

function check(label: string, checked: boolean, id: string): { element: HTMLElement; box: HTMLInputElement } {
  const box = h("input", { id, attrs: { type: "checkbox" } }) as HTMLInputElement;
  box.checked = checked;
  return { element: h("div", { class: "check" }, box, h("label", { attrs: { for: id } }, label)), box };
}

export function newProjectsCard(
  config: Partial<Config>,
  save: (changes: Partial<Config>, what: string) => Promise<boolean>,
  pickVideo: () => Promise<string | null>,
): HTMLElement {
  let stored: unknown = config.productionDefaults ?? null;
  const d = storedDefaults(stored);
  const result = select(RESULTS, String(d.resultMode), "new-result");
  const aspect = select(ASPECTS, String(d.reframe), "new-aspect");
  const layout = select(
    LAYOUTS.map((l) => [l.id, l.needsFace ? `${l.label} (needs a face)` : l.label]),
    String(d.reframeLayout),
    "new-layout",
  );
  const intro = check("Start each clip with its title", d.introTitle !== false, "new-intro");
  const captions = check("Captions from what is said", d.captions !== false, "new-captions");
  const profanity = check("Hide swear words in captions and sound", d.profanityFilter !== false, "new-profanity");
  const autoRender = check("Render the clips when the analysis is done", d.autoRender !== false, "new-auto-render");
  const preview = layoutPreview(() => layout.value, () => aspect.value, pickVideo);
  for (const s of [layout, aspect]) s.addEventListener("change", () => preview.redraw());

  async function saveChoices(): Promise<void> {
    const next = defaultsToSave(stored, {
      resultMode: result.value,
      reframe: aspect.value,
      reframeLayout: layout.value,
      introTitle: intro.box.checked,
      captions: captions.box.checked,
      profanityFilter: profanity.box.checked,
      autoRender: autoRender.box.checked,
    });
    if (await save({ productionDefaults: next }, "New projects")) stored = next;
  }

  return h(
    "section",
    { class: "card", attrs: { "aria-labelledby": "new-title" } },
    h("h2", { id: "new-title" }, "New projects"),
    h("p", { class: "hint" }, "What each new project makes and how its clips are framed. A project keeps the choices it started with."),
    h("div", { class: "inline wrap" }, field("Make", result), field("Shape of the clips", aspect)),
    field("Layout of vertical clips", layout, "How the frame is composed of the gameplay and the streamer's facecam."),
    preview.element,
    intro.element,
    captions.element,
    profanity.element,
    autoRender.element,
    button("Save new-project choices", () => void saveChoices(), { class: "primary", id: "save-new-projects" }),
  );
}

// The chosen layout on the first frame of a video: the frame with the face the program found,
// and the clip's frame as the layout composes it.
function layoutPreview(
  layoutId: () => string,
  reframe: () => string,
  pickVideo: () => Promise<string | null>,
): { element: HTMLElement; redraw(): void } {
  const preview = new LayoutPreview(layoutId, reframe, pickVideo);
  return { element: preview.element, redraw: () => preview.redraw() };
}

class LayoutPreview {
  private readonly videos = h("select", { id: "preview-video", attrs: { "aria-label": "Video to preview the layout on" } }) as HTMLSelectElement;
  private readonly status = h("p", { class: "hint", id: "preview-note", attrs: { "aria-live": "polite" } }, "See the layout on the first frame of one of your videos.");
  private readonly frameBox = h("div", { class: "preview-frame", hidden: true });
  private readonly output = h("div", { class: "preview-output", hidden: true, attrs: { "aria-label": "The clip's frame in this layout", role: "img" } });
  private readonly show = button("Show", () => void (this.videos.value ? this.detect(this.videos.value) : undefined), { id: "preview-show" });
  private shown: { preview: FacePreview; width: number; height: number } | null = null;
  private faceModelChosen = false;
  readonly element: HTMLElement;

  constructor(
    private readonly layoutId: () => string,
    private readonly reframe: () => string,
    pickVideo: () => Promise<string | null>,
  ) {
    const choose = button("Choose a video…", () => void pickVideo().then((path) => (path ? this.detect(path) : undefined)), { id: "preview-choose" });
    this.videos.addEventListener("change", () => void this.detect(this.videos.value));
    this.element = h(
      "div",
      { class: "layout-preview", attrs: { role: "group", "aria-label": "The layout on a video" } },
      h("div", { class: "inline wrap" }, this.videos, this.show, choose),
      h("div", { class: "preview-pictures" }, this.frameBox, this.output),
      this.status,
    );
    void this.listVideos();
  }

  // The videos of the projects, each once.
  private async listVideos(): Promise<void> {
    const tasks = await call("get_tasks", {}).catch(() => null);
    const seen = new Set<string>();
    for (const t of tasks ?? [])
      if (!t.hidden && t.sourceVideoPath && !seen.has(t.sourceVideoPath)) {
        seen.add(t.sourceVideoPath);
        this.videos.append(h("option", { attrs: { value: t.sourceVideoPath } }, fileName(t.sourceVideoPath)));
      }
    this.videos.hidden = this.show.hidden = seen.size === 0;
  }

  private async detect(path: string): Promise<void> {
    const { status } = this;
    status.textContent = `Looking for a face on the first frame of ${fileName(path)}…`;
    status.classList.remove("error");
    // Whether a face can be found at all: a face detection model of the user's is chosen.
    this.faceModelChosen = await call("get_local_ai_user_files", {})
      .then((files) => readOwnFiles(files).faceModel !== undefined)
      .catch(() => false);
    let raw: unknown;
    try {
      raw = await call("detect_preview_face", { sourceVideoPath: path });
    } catch (reason) {
      status.textContent = `${fileName(path)}: ${errorText(reason)}`;
      status.classList.add("error");
      return;
    }
    const preview = readFacePreview(raw);
    if (!preview) {
      status.textContent = "The first frame could not be read.";
      return;
    }
    const img = new Image();
    img.addEventListener("load", () => {
      this.shown = { preview, width: img.naturalWidth, height: img.naturalHeight };
      this.redraw();
    });
    img.addEventListener("error", () => (status.textContent = "The first frame could not be shown."));
    img.src = preview.frameDataUrl;
  }

  redraw(): void {
    if (!this.shown) return;
    const { preview } = this.shown;
    const chosen = layoutNamed(this.layoutId());
    this.drawFrame(preview);
    this.drawClip();
    this.frameBox.hidden = this.output.hidden = false;
    this.status.textContent = faceNote(preview, chosen, this.faceModelChosen);
  }

  // The frame with the face found on it.
  private drawFrame(preview: FacePreview): void {
    clear(this.frameBox);
    this.frameBox.append(h("img", { attrs: { alt: "The first frame of the video", src: preview.frameDataUrl } }));
    if (!preview.face) return;
    const f = preview.face;
    const box = h("div", { class: "face-box", attrs: { "aria-hidden": "true" } });
    Object.assign(box.style, { left: `${f.x * 100}%`, top: `${f.y * 100}%`, width: `${f.width * 100}%`, height: `${f.height * 100}%` });
    this.frameBox.append(box);
  }

  // The clip's frame: its parts as the layout places them.
  private drawClip(): void {
    const { preview, width, height } = this.shown!;
    const outH = 180;
    const outW = Math.round(outH * aspectRatio(this.reframe(), width, height));
    const output = this.output;
    clear(output);
    Object.assign(output.style, { width: `${outW}px`, height: `${outH}px` });
    const resolved = resolvedLayout(layoutNamed(this.layoutId()).id, preview.face !== null);
    const whole = { x: 0, y: 0, width: 1, height: 1 };
    if (resolved.id === "blurred") output.append(picture(preview.frameDataUrl, whole, outW, outH, width, height));
    output.classList.toggle("blurred-back", resolved.id === "blurred");
    for (const part of resolved.parts) {
      const w = part.width * outW;
      const hgt = part.height * outH;
      const cell = h("div", { class: `preview-part${part.round ? " round" : ""}` });
      Object.assign(cell.style, { left: `${part.x * outW}px`, top: `${part.y * outH}px`, width: `${w}px`, height: `${hgt}px` });
      const region = part.shows === "facecam" && preview.face ? facecamRegion(preview.face) : whole;
      cell.append(picture(preview.frameDataUrl, region, w, hgt, width, height));
      output.append(cell);
    }
  }
}

// One region of the frame drawn to cover a box of the clip's frame.
function picture(src: string, region: FaceBox, boxW: number, boxH: number, frameW: number, frameH: number): HTMLElement {
  const c = coverRegion(region, frameW, frameH, boxW, boxH);
  const img = h("img", { attrs: { alt: "", src } });
  Object.assign(img.style, { width: `${c.width}px`, height: `${c.height}px`, left: `${c.left}px`, top: `${c.top}px` });
  return img;
}

// The file dialog's filter for a video to preview on (read when the dialog opens: the projects
// page, which names the video files, also imports this module).
export function previewVideoFilters(): { name: string; extensions: string[] }[] {
  return [{ name: "Videos", extensions: VIDEO_EXTENSIONS }];
}
