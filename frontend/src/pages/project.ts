// One project: its video through the playback server, its highlights with score, title and
// why each was chosen, their captions, the rendered clip of each (render, its progress, play,
// export, show the file), the editor window of a clip, and the exports (one clip from the
// source, a batch, the analysis document).
import { call, errorText } from "../bridge";
import { button, clear, h } from "../dom";
import { editorLabel, editorUrl } from "../editor_window";
import { on } from "../events";
import { clock, fileName, percent, score } from "../format";
import { captionsNote, phaseOf, statusLabel } from "../progress";
import type { ArtifactBundle, ClipRenderState, Highlight, Task } from "../records";
import { exportFileName, mergeRenderState, renderView } from "../render_view";
import { attempt, notify, progressBar } from "../ui";
import { VirtualList } from "../virtual_list";
import { ProjectPromos } from "../promo_controls";

const ROW_HEIGHT = 168;

export interface ProjectPage {
  element: HTMLElement;
  dispose(): void;
}

interface Caption {
  start: number;
  end: number;
  text: string;
}

// Caption lines of a highlight, from whichever of its fields carries timed text; times are
// of the source video. Entries that do not fit are skipped.
export function captionsOf(h: Highlight): Caption[] {
  const out: Caption[] = [];
  const take = (list: unknown) => {
    if (!Array.isArray(list)) return;
    for (const item of list) {
      if (typeof item !== "object" || item === null) continue;
      const o = item as Record<string, unknown>;
      const start = typeof o.start_sec === "number" ? o.start_sec : typeof o.start === "number" ? o.start : NaN;
      const end = typeof o.end_sec === "number" ? o.end_sec : typeof o.end === "number" ? o.end : NaN;
      const text = typeof o.text === "string" ? o.text : "";
      if (Number.isFinite(start) && Number.isFinite(end) && text.trim()) out.push({ start, end, text: text.trim() });
    }
  };
  take(h.captions);
  if (typeof h.transcript === "object" && h.transcript !== null && !Array.isArray(h.transcript))
    take((h.transcript as Record<string, unknown>).segments);
  else take(h.transcript);
  return out;
}

function highlightsOf(bundle: ArtifactBundle | undefined): Highlight[] {
  const list = bundle?.manifest && Array.isArray(bundle.manifest.highlights) ? bundle.manifest.highlights : [];
  return list.filter(
    (x): x is Highlight =>
      typeof x === "object" && x !== null && typeof x.id === "string" && Number.isFinite(x.start_sec) && Number.isFinite(x.end_sec),
  );
}

export function projectPage(localId: string, back: () => void): ProjectPage {
  let task: Task | undefined;
  let bundle: ArtifactBundle | undefined;
  let highlights: Highlight[] = [];
  let playing: Highlight | null = null;
  let sourceUrl = "";
  const byId = new Map<string, Highlight>();
  const renders = new Map<string, ClipRenderState>();

  const title = h("h1", { id: "project-title" }, "Project");
  const status = h("p", { class: "project-status", attrs: { "aria-live": "polite" } });
  const noCaptions = h("p", { class: "hint", id: "captions-unavailable", hidden: true });
  const video = h("video", { id: "player", attrs: { controls: "", preload: "metadata", "aria-label": "Source video" } });
  const caption = h("div", { class: "caption", attrs: { "aria-live": "off" } });
  const nowPlaying = h("p", { class: "now-playing" });
  const exportState = h("div", { class: "export-state", attrs: { "aria-live": "polite" } });
  const list = new VirtualList(ROW_HEIGHT, (key) => renderHighlight(key), "Highlights");
  list.element.id = "highlight-list";
  const none = h("p", { class: "empty", hidden: true }, "No highlights yet. They appear here when the analysis is done.");
  const promos = new ProjectPromos(localId, (id) => list.refresh(id), (url, what) => {
    playingRendered = true;
    caption.hidden = true;
    nowPlaying.textContent = `Playing ${what}`;
    video.src = url;
    void video.play().catch((reason) => notify(`Playback: ${errorText(reason)}`, "error"));
  });

  const element = h(
    "section",
    { class: "page project", attrs: { "aria-labelledby": "project-title" } },
    h(
      "div",
      { class: "page-head" },
      button("← Projects", back, { class: "quiet", id: "back", attrs: { "aria-label": "Back to the projects" } }),
      title,
      h(
        "div",
        { class: "toolbar" },
        button("Show source file", () => void reveal(), { id: "reveal-source" }),
        button("Export analysis…", () => void exportManifest(), { id: "export-manifest" }),
        button("Export all clips…", () => void exportBatch(), { id: "export-batch" }),
        button("Render all", () => void renderClips(highlights.map((x) => x.id), false), { id: "render-all" }),
      ),
    ),
    status,
    noCaptions,
    exportState,
    h(
      "div",
      { class: "project-body" },
      h("div", { class: "player" }, h("div", { class: "video-box" }, video, caption), nowPlaying),
      h("div", { class: "highlights" }, h("h2", {}, "Highlights"), none, list.element),
    ),
  );

  // ---- loading ------------------------------------------------------------------------------

  async function load(): Promise<void> {
    const tasks = await attempt("Project", () => call("get_tasks", {}));
    task = tasks?.find((t) => t.localId === localId);
    if (!task) {
      status.textContent = "This project no longer exists.";
      return;
    }
    const name = fileName(task.sourceVideoPath) || localId;
    title.textContent = name;
    title.title = name;
    showStatus();
    void attachVideo();
    if (phaseOf(task.status) === "done" || task.manifestPath) await loadHighlights();
  }

  function showStatus(): void {
    if (!task) return;
    clear(status);
    const phase = phaseOf(task.status);
    status.append(h("span", { class: `chip chip-${phase}` }, statusLabel(task.status)), " ");
    const text = phase === "failed" && task.error ? task.error : task.message;
    if (text) status.append(h("span", {}, text));
    if (phase === "working" || phase === "waiting") status.append(progressBar(task.progress, "Analysis progress"));
    const note = captionsNote(task);
    noCaptions.textContent = note ?? "";
    noCaptions.hidden = !note;
  }

  // The record again, for what the progress events do not carry (why there are no captions).
  async function reloadTask(): Promise<void> {
    const tasks = await attempt("Project", () => call("get_tasks", {}));
    const fresh = tasks?.find((t) => t.localId === localId);
    if (!fresh || !task) return;
    task = { ...task, captionsUnavailable: fresh.captionsUnavailable };
    showStatus();
  }

  async function attachVideo(): Promise<void> {
    try {
      sourceUrl = await call("resolve_playback_video_path", { localId });
      if (!playingRendered) video.src = sourceUrl;
    } catch (reason) {
      nowPlaying.textContent = `The video cannot be played: ${errorText(reason)}`;
    }
  }

  async function loadHighlights(): Promise<void> {
    bundle = await attempt("Highlights", () => call("load_task_artifacts", { localId }));
    highlights = highlightsOf(bundle).sort((a, b) => (b.score ?? 0) - (a.score ?? 0));
    byId.clear();
    for (const x of highlights) byId.set(x.id, x);
    none.hidden = highlights.length > 0;
    list.setKeys(highlights.map((x) => x.id));
    await loadRenderStates();
  }

  async function loadRenderStates(): Promise<void> {
    const states = await attempt("Render state", () => call("get_clip_render_states", { localId }));
    for (const state of states ?? []) showRenderState(state);
  }

  function showRenderState(state: ClipRenderState): void {
    if (state.localId !== localId || !mergeRenderState(renders, state)) return;
    if (byId.has(state.clipId)) list.refresh(state.clipId);
  }

  // ---- highlights ---------------------------------------------------------------------------

  function renderHighlight(key: string): HTMLElement {
    const x = byId.get(key);
    if (!x) return h("div", { class: "row" });
    const name = x.title || `Highlight at ${clock(x.start_sec)}`;
    const why = x.reason || x.description;
    const view = renderView(renders.get(key));
    return h(
      "div",
      { class: `row highlight${playing?.id === key ? " is-playing" : ""}`, attrs: { "data-render": view.phase, "data-start": String(x.start_sec) } },
      h("div", { class: "score", attrs: { "aria-label": `Score ${score(x.score)} of 100` } }, score(x.score)),
      h(
        "div",
        { class: "row-info" },
        h("h3", { class: "row-title", title: name }, name),
        h("p", { class: "row-meta" }, `${clock(x.start_sec)} – ${clock(x.end_sec)} · ${clock(x.end_sec - x.start_sec)} long`),
        why ? h("p", { class: "why", title: why }, "Why: ", why) : null,
      ),
      h(
        "div",
        { class: "row-actions" },
        button("Play", () => play(key), { class: "primary", attrs: { "data-action": "play", "aria-label": `Play ${name}` } }),
        button("Export…", () => void exportClip(key), {
          attrs: { "data-action": "export", "aria-label": `Export ${name} from the source` },
        }),
        view.canContinue
          ? button("Continue", () => void continueRenders(), {
              attrs: { "data-action": "continue-render", "aria-label": `Continue rendering ${name}` },
            })
          : button(view.renderLabel, () => void renderClips([key], view.phase !== "none"), {
              attrs: { "data-action": "render", "aria-label": `${view.renderLabel}: ${name}` },
              ...(view.canRender ? {} : { hidden: true }),
            }),
        button("Edit…", () => void openEditor(key), { attrs: { "data-action": "edit", "aria-label": `Edit ${name}` } }),
      ),
      renderLine(key, name),
    );
  }

  // The rendered clip's state, with its own actions once the file is there.
  function renderLine(key: string, name: string): HTMLElement {
    const view = renderView(renders.get(key));
    const line = h("div", { class: "render-line" });
    line.append(h("span", { class: `chip chip-render-${view.phase}`, attrs: { "data-role": "render-state" } }, view.label));
    if (view.progress !== null) line.append(progressBar(view.progress, `Render progress of ${name}`));
    if (view.detail) line.append(h("span", { class: "render-detail", title: view.detail }, view.detail));
    if (view.hasFile)
      line.append(
        button("Play clip", () => void playRendered(key), {
          class: "small",
          attrs: { "data-action": "play-rendered", "aria-label": `Play the rendered clip of ${name}` },
        }),
        button("Export clip…", () => void exportRendered(key), {
          class: "small",
          attrs: { "data-action": "export-rendered", "aria-label": `Export the rendered clip of ${name}` },
        }),
        button("Show file", () => void revealRendered(key), {
          class: "small",
          attrs: { "data-action": "reveal-rendered", "aria-label": `Show the rendered clip of ${name} in its folder` },
        }),
      );
    const x = byId.get(key);
    const promo = x ? promos.line(task, x, renders.get(key)) : null;
    if (promo) line.append(promo);
    return line;
  }

  function play(key: string): void {
    const x = byId.get(key);
    if (!x) return;
    const before = playing?.id;
    playing = x;
    if (before) list.refresh(before);
    list.refresh(key);
    nowPlaying.textContent = `Playing: ${x.title || clock(x.start_sec)}`;
    if (playingRendered) {
      playingRendered = false;
      video.src = sourceUrl;
      video.addEventListener("loadedmetadata", () => startAt(x.start_sec), { once: true });
      return;
    }
    startAt(x.start_sec);
  }

  // Playback starts once the seek has landed: asking the media engine to play while it is still
  // flushing for the seek can stall it (WebKitGTK's GStreamer pipeline then hangs the page). A
  // video that has no metadata yet does not seek; it starts at that time when it plays.
  function startAt(seconds: number): void {
    const start = () => void video.play().catch((reason) => notify(`Playback: ${errorText(reason)}`, "error"));
    if (video.readyState === HTMLMediaElement.HAVE_NOTHING) {
      video.currentTime = seconds;
      return start();
    }
    video.addEventListener("seeked", start, { once: true });
    video.currentTime = seconds;
  }

  // ---- rendered clips -----------------------------------------------------------------------

  let playingRendered = false;

  async function renderClips(clipIds: string[], force: boolean): Promise<void> {
    if (clipIds.length === 0) return notify("There are no highlights to render yet.", "error");
    const states = await attempt("Render", () =>
      call("enqueue_clip_renders", { request: { localId, clipIds, force } }),
    );
    for (const state of states ?? []) showRenderState(state);
  }

  async function continueRenders(): Promise<void> {
    const states = await attempt("Continue rendering", () => call("continue_clip_renders", { localId }));
    for (const state of states ?? []) showRenderState(state);
  }

  async function playRendered(key: string): Promise<void> {
    const x = byId.get(key);
    const url = await attempt("Play the rendered clip", () =>
      call("resolve_rendered_clip_playback_url", { localId, clipId: key }),
    );
    if (!url || !x) return;
    const before = playing?.id;
    playing = null;
    if (before) list.refresh(before);
    playingRendered = true;
    caption.hidden = true;
    nowPlaying.textContent = `Playing the rendered clip: ${x.title || clock(x.start_sec)}`;
    video.src = url;
    void video.play().catch((reason) => notify(`Playback: ${errorText(reason)}`, "error"));
  }

  async function exportRendered(key: string): Promise<void> {
    const x = byId.get(key);
    if (!x) return;
    const folder = await chooseFolder("Export the rendered clip to");
    if (!folder) return;
    exportState.textContent = `Exporting the rendered clip of ${x.title || "the highlight"}…`;
    const path = await attempt("Export the rendered clip", () =>
      call("export_rendered_clip", {
        request: { localId, clipId: key, outputDir: folder, fileName: exportFileName(x.title, key) },
      }),
    );
    exportState.textContent = path ? `Exported to ${path}` : "";
  }

  async function revealRendered(key: string): Promise<void> {
    await attempt("Show the rendered clip", () => call("reveal_rendered_clip", { localId, clipId: key }));
  }

  // The editor of one clip opens in a window of its own, one per clip.
  async function openEditor(key: string): Promise<void> {
    const x = byId.get(key);
    await attempt("Open the editor", () =>
      call("create_app_webview_window", {
        options: {
          label: editorLabel(key),
          url: editorUrl(localId, key),
          title: `Edit ${x?.title || key}`,
          width: 1100,
          height: 760,
        },
      }),
    );
  }

  video.addEventListener("timeupdate", () => {
    if (!playing || playingRendered) return;
    const t = video.currentTime;
    if (t >= playing.end_sec) {
      video.pause();
      return;
    }
    const line = captionsOf(playing).find((c) => t >= c.start && t < c.end);
    caption.textContent = line ? line.text : "";
    caption.hidden = !line;
  });
  video.addEventListener("error", () => {
    nowPlaying.textContent = "The video cannot be played. Check that the source file is still there.";
  });

  // ---- exports ------------------------------------------------------------------------------

  async function chooseFolder(titleText: string): Promise<string | null> {
    const folder = await attempt("Choose a folder", () =>
      call("plugin:dialog|open", { options: { title: titleText, directory: true } }),
    );
    return typeof folder === "string" ? folder : null;
  }

  async function exportClip(key: string): Promise<void> {
    const x = byId.get(key);
    if (!x || !task) return;
    const folder = await chooseFolder("Export the clip to");
    if (!folder) return;
    exportState.textContent = `Exporting ${x.title || "the clip"}…`;
    const path = await attempt("Export", () =>
      call("export_highlight_clip", {
        request: {
          sourceVideoPath: task!.sourceVideoPath,
          outputDir: folder,
          startSec: x.start_sec,
          endSec: x.end_sec,
          highlightId: x.id,
          highlight: x as never,
        },
      }),
    );
    exportState.textContent = path ? `Exported to ${path}` : "";
  }

  let operation: string | null = null;
  async function exportBatch(): Promise<void> {
    if (!task || !bundle) return notify("There are no highlights to export yet.", "error");
    const folder = await chooseFolder("Export all clips to");
    if (!folder) return;
    operation = `batch-${Date.now()}`;
    clear(exportState);
    exportState.append("Exporting every clip… ", progressBar(0, "Export progress"));
    const path = await attempt("Export all", () =>
      call("batch_export_highlights", {
        request: {
          sourceVideoPath: task!.sourceVideoPath,
          outputDir: folder,
          artifacts: bundle!,
          sourceFilename: fileName(task!.sourceVideoPath),
          operationId: operation!,
        },
      }),
    );
    operation = null;
    exportState.textContent = path ? `Exported to ${path}` : "";
  }

  async function exportManifest(): Promise<void> {
    if (!task || !bundle) return notify("The analysis document exists once the analysis is done.", "error");
    const folder = await chooseFolder("Export the analysis to");
    if (!folder) return;
    const path = await attempt("Export analysis", () =>
      call("export_task_manifest", {
        request: { outputDir: folder, artifacts: bundle!, sourceFilename: fileName(task!.sourceVideoPath) },
      }),
    );
    if (path) exportState.textContent = `Exported to ${path}`;
  }

  async function reveal(): Promise<void> {
    await attempt("Show source file", () => call("reveal_task_source", { localId }));
  }

  // ---- events -------------------------------------------------------------------------------

  const unlisten = [
    on("task-progress", (p) => {
      if (p.localId !== localId || !task) return;
      const wasDone = phaseOf(task.status) === "done";
      task = { ...task, status: p.status, progress: p.progress, message: p.message, error: p.error };
      showStatus();
      if (!wasDone && phaseOf(p.status) === "done") {
        void reloadTask();
        void loadHighlights();
      }
    }),
    on("clip-render-state", (state) => showRenderState(state)),
    on("task-clips-updated", (p) => {
      if (p.localId === localId) void loadHighlights();
    }),
    on("original-clip-export-progress", (p) => {
      if (p.operationId !== operation) return;
      clear(exportState);
      exportState.append(`Exporting every clip… ${percent(p.overallProgress)} `, progressBar(p.overallProgress, "Export progress"));
    }),
  ];

  void load();
  return {
    element,
    dispose() {
      video.pause();
      video.removeAttribute("src");
      for (const off of unlisten) off();
      promos.dispose();
    },
  };
}
