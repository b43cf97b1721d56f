// One project: its video through the playback server, its analysis (its progress and time left,
// pause, stop and the way on, which analysis it had and how to get the full one), its
// highlights by score with a picture, title and why each was chosen, their captions, the
// rendered clip of each (render, its progress and time left, play, export, show the file), the
// editor window of a clip (whose saved edit the list then shows), the exports (one clip from the
// source, a batch, the analysis document), and its video located again after it was moved.
import { auth, call, errorText } from "../bridge";
import { button, clear, h } from "../dom";
import { editorLabel, editorUrl } from "../editor_window";
import { on } from "../events";
import { type AnalysisSetup, analysisNote, loadSetup, projectCanRun } from "../analysis_choice";
import { type ClipEdit, editOf } from "../clip_edit";
import { chooseFolder } from "../file_choice";
import { clock, fileName, percent, score, shortName, timeLeft } from "../format";
import { pictureRequests, picturesOf } from "../highlight_pictures";
import { captionsNote, phaseOf, ProgressModel, statusLabel } from "../progress";
import {
  continueSessions,
  fullQuestion,
  type PauseSession,
  pauseSessionOf,
  rowView,
  stageText,
  STOP_REASON,
  stopQuestion,
  WAY_ON_LABEL,
} from "../project_state";
import type { ArtifactBundle, ClipRenderState, Highlight, Task } from "../records";
import { locateVideo } from "../relink";
import { browserStore, RenderPace } from "../render_pace";
import { exportFileName, mergeRenderState, renderView } from "../render_view";
import { confirmDialog, cover, pageMessages, progressLine } from "../ui";
import { VirtualList } from "../virtual_list";
import { ProjectPromos } from "../promo_controls";
import { morph } from "../morph";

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
  const { notify, attempt } = pageMessages();
  let task: Task | undefined;
  let bundle: ArtifactBundle | undefined;
  let highlights: Highlight[] = [];
  let playing: Highlight | null = null;
  let sourceUrl = "";
  let sourceMissing = false;
  let session: PauseSession = pauseSessionOf(null);
  let setup: AnalysisSetup | null = null;
  let busy: string | null = null;
  const analysis = new ProgressModel();
  const byId = new Map<string, Highlight>();
  const renders = new Map<string, ClipRenderState>();
  const edits = new Map<string, ClipEdit>();
  const pictures = new Map<string, string | null>();
  // When each clip was first seen rendering in this page, for its time left.
  const renderStarted = new Map<string, number>();
  const pace = new RenderPace(browserStore());

  const title = h("h1", { id: "project-title" }, "Project");
  const status = h("div", { class: "project-status", id: "project-status", attrs: { "aria-live": "polite" } });
  const analysisBox = h("p", { class: "notice", id: "analysis-kind", hidden: true });
  const sourceBox = h("div", { class: "notice notice-problem", id: "source-missing", role: "alert", hidden: true });
  const noCaptions = h("p", { class: "hint", id: "captions-unavailable", hidden: true });
  const video = h("video", { id: "player", attrs: { controls: "", preload: "metadata", "aria-label": "Source video" } });
  const caption = h("div", { class: "caption", attrs: { "aria-live": "off" } });
  const nowPlaying = h("p", { class: "now-playing", id: "now-playing" });
  // The line of the exports keeps its one line's height, shown or empty, so that what it says
  // never moves the player and the highlights; a long path ends in an ellipsis, whole in its tooltip.
  const exportState = h("div", { class: "export-state", attrs: { "aria-live": "polite" } });
  const sayExport = (text: string) => {
    exportState.textContent = text;
    exportState.title = text;
  };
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
    sourceBox,
    analysisBox,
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
    analysis.add(task.progress, performance.now());
    showStatus();
    void attachVideo();
    void readSession();
    void readSetup();
    if (phaseOf(task.status) === "done" || task.manifestPath) await loadHighlights();
    void promos.load();
  }

  async function readSession(): Promise<void> {
    const state = await call("get_task_processing_state", {}).catch(() => null);
    if (state) {
      session = pauseSessionOf(state);
      showStatus();
    }
  }

  async function readSetup(): Promise<void> {
    setup = await loadSetup();
    showStatus();
  }

  // What the project's view offers now, from its record, the pause session and the settings.
  function viewNow(current: Task) {
    return rowView(current, {
      sourceMissing,
      paused: new Set(session.taskIds),
      ownCanRun: setup ? projectCanRun(current, setup) : true,
      fullCanRun: setup?.full.ready ?? false,
    });
  }

  // The status line, the analysis note and the missing-video notice are built afresh and brought
  // up to date in place, so that a button under the pointer stays the same button while the
  // analysis's progress moves (a button replaced between press and release never gets the click).
  function showStatus(): void {
    if (!task) return;
    const phase = phaseOf(task.status);
    const view = viewNow(task);
    const line = status.cloneNode(false) as HTMLElement;
    // A missing video is told as a fault, as in the projects list.
    const missing = sourceMissing && phase !== "working" && phase !== "waiting";
    line.append(
      h("span", { class: `chip chip-${missing ? "failed" : phase}`, attrs: { "data-status": task.status } }, view.chip),
      " ",
    );
    const stage = stageText(task.error && phase === "failed" ? task.error : task.message) || statusLabel(task.status);
    line.append(h("span", { class: "stage", id: "project-stage", title: stage }, busy ?? stage));
    if (phase === "working" || phase === "waiting")
      line.append(
        progressLine(task.progress, "Analysis progress", phase === "working" ? timeLeft(analysis.secondsLeft()) : null),
      );
    const actions = h("span", { class: "status-actions" });
    const act = (label: string, name: string, run: () => Promise<void>, cls = "") => {
      const b = button(label, () => void run(), { class: cls, id: `project-${name}`, attrs: { "data-action": name } });
      b.disabled = busy !== null;
      actions.append(b);
    };
    if (view.pause) act("Pause", "pause", pause);
    if (view.stop) act("Stop", "stop", stop);
    if (view.way === "continue" || view.way === "resume") act(WAY_ON_LABEL[view.way], "continue", goOn, "primary");
    line.append(actions);
    morph(status, line);

    const note = captionsNote(task);
    noCaptions.textContent = note ?? "";
    noCaptions.hidden = !note;

    const kind = setup ? analysisNote(task, setup) : null;
    const noteBox = analysisBox.cloneNode(false) as HTMLElement;
    noteBox.hidden = !kind;
    if (kind) {
      noteBox.append(kind.text, " ");
      if (kind.full === "ready" && phase !== "working" && phase !== "waiting")
        noteBox.append(button("Analyse in full", () => void analyseInFull(), { id: "analyse-full", class: "primary" }));
      if (kind.full === "setup") noteBox.append(h("a", { attrs: { href: "#/settings" }, id: "analysis-settings" }, "Open Settings"));
    }
    morph(analysisBox, noteBox);

    const missingBox = sourceBox.cloneNode(false) as HTMLElement;
    missingBox.hidden = !sourceMissing;
    if (sourceMissing)
      missingBox.append(
        h("span", {}, `The video is no longer at ${task.sourceVideoPath}. Locate it to play and render the clips again.`),
        " ",
        button("Locate video…", () => void locate(), { id: "locate-source", class: "primary" }),
      );
    morph(sourceBox, missingBox);
  }

  // The record again, for what the progress events do not carry (why there are no captions,
  // the analysis it had).
  async function reloadTask(): Promise<void> {
    const tasks = await attempt("Project", () => call("get_tasks", {}));
    const fresh = tasks?.find((t) => t.localId === localId);
    if (!fresh) return;
    task = fresh;
    showStatus();
  }

  async function attachVideo(): Promise<void> {
    try {
      sourceUrl = await call("resolve_playback_video_path", { localId });
      sourceMissing = false;
      nowPlaying.textContent = "";
      if (!playingRendered) video.src = sourceUrl;
    } catch (reason) {
      const text = errorText(reason);
      sourceMissing = text === "Source video file not found";
      nowPlaying.textContent = sourceMissing ? "" : `The video cannot be played: ${text}`;
    }
    showStatus();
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
    for (const state of states ?? []) {
      showRenderState(state);
      // A clip edited after its render: its saved edit is what the list shows.
      if (state.status === "stale") void readEdit(state.clipId);
    }
  }

  function showRenderState(state: ClipRenderState): void {
    if (state.localId !== localId) return;
    const before = renders.get(state.clipId)?.status;
    if (!mergeRenderState(renders, state)) return;
    if (state.status === "rendering" && !renderStarted.has(state.clipId)) renderStarted.set(state.clipId, performance.now());
    if (state.status === "ready" && before === "rendering" && renderStarted.has(state.clipId)) {
      const x = byId.get(state.clipId);
      if (x) pace.learn(spanOf(x).endSec - spanOf(x).startSec, (performance.now() - renderStarted.get(state.clipId)!) / 1000);
    }
    if (state.status !== "rendering") renderStarted.delete(state.clipId);
    if (state.status === "ready" || state.status === "stale") pictures.delete(state.clipId);
    if (byId.has(state.clipId)) list.refresh(state.clipId);
  }

  async function readEdit(clipId: string): Promise<void> {
    const opened = await call("load_edit_project", { localId, clipId }).catch(() => null);
    const edit = editOf(opened?.editProject);
    if (!edit) return;
    edits.set(clipId, edit);
    if (byId.has(clipId)) list.refresh(clipId);
  }

  // ---- highlights ---------------------------------------------------------------------------

  // The clip as it plays now: its saved edit, else the highlight the analysis found.
  function spanOf(x: Highlight): { title: string; startSec: number; endSec: number } {
    const edit = edits.get(x.id);
    return {
      title: edit?.title || x.title || `Highlight at ${clock(x.start_sec)}`,
      startSec: edit?.startSec ?? x.start_sec,
      endSec: edit?.endSec ?? x.end_sec,
    };
  }

  function renderHighlight(key: string): HTMLElement {
    const x = byId.get(key);
    if (!x) return h("div", { class: "row" });
    if (!pictures.has(key) && !sourceMissing) requestPicture(key);
    const { title: name, startSec, endSec } = spanOf(x);
    const why = x.reason || x.description;
    const view = renderView(renders.get(key));
    return h(
      "div",
      {
        class: `row highlight${playing?.id === key ? " is-playing" : ""}`,
        attrs: { "data-render": view.phase, "data-start": String(startSec), "data-edited": edits.has(key) ? "true" : "false" },
      },
      cover(pictures.get(key) ?? null, `Picture of ${name}`, "thumb"),
      h("div", { class: "score", attrs: { "aria-label": `Score ${score(x.score)} of 100` } }, score(x.score)),
      h(
        "div",
        { class: "row-info" },
        h("h3", { class: "row-title", title: name }, name),
        h(
          "p",
          { class: "row-meta" },
          `${clock(startSec)} – ${clock(endSec)} · ${clock(endSec - startSec)} long`,
          edits.has(key) ? " · edited" : "",
        ),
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
          : button(view.renderLabel, () => void renderClips([key], renders.has(key)), {
              attrs: {
                "data-action": "render",
                "aria-label": `${view.renderLabel}: ${name}`,
                // Kept in its place, greyed, while the clip renders: the buttons after it stay
                // where the pointer left them.
                ...(view.canRender ? {} : { disabled: "" }),
              },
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
    // The program says that a clip renders, not how far: the bar below tells the time left.
    const label = view.phase === "working" ? "Rendering" : view.label;
    line.append(h("span", { class: `chip chip-render-${view.phase}`, attrs: { "data-role": "render-state" } }, label));
    if (view.phase === "working") {
      const x = byId.get(key);
      const span = x ? spanOf(x) : null;
      const started = renderStarted.get(key);
      const est = pace.estimate(span ? span.endSec - span.startSec : 0, started ? (performance.now() - started) / 1000 : 0);
      line.append(progressLine(est.fraction, `Render progress of ${name}`, timeLeft(est.secondsLeft)));
    } else if (view.progress !== null) line.append(progressLine(view.progress, `Render progress of ${name}`, null));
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

  // The time left of a render moves with the clock, not with events.
  const ticker = window.setInterval(() => {
    for (const key of renderStarted.keys()) list.refresh(key);
  }, 1000);

  // Pictures are asked for the rows on screen, gathered into one request per moment.
  const wanted = new Set<string>();
  let pictureTimer = 0;
  function requestPicture(key: string): void {
    pictures.set(key, null);
    wanted.add(key);
    if (!pictureTimer) pictureTimer = window.setTimeout(() => void fetchPictures(), 50);
  }
  async function fetchPictures(): Promise<void> {
    pictureTimer = 0;
    const asked = [...wanted].map((k) => byId.get(k)).filter((x): x is Highlight => !!x);
    wanted.clear();
    for (const items of pictureRequests(asked.map((x) => ({ id: x.id, ...spanAsSec(x) })))) {
      const answer = await call("ensure_task_thumbnails", { request: { localId, items } }).catch(() => null);
      for (const [key, path] of picturesOf(answer)) {
        pictures.set(key, path);
        list.refresh(key);
      }
    }
  }
  const spanAsSec = (x: Highlight) => {
    const s = spanOf(x);
    return { start_sec: s.startSec, end_sec: s.endSec };
  };

  function play(key: string): void {
    const x = byId.get(key);
    if (!x) return;
    if (sourceMissing) return notify("The video is no longer where the project says; locate it first.", "error");
    const span = spanOf(x);
    const before = playing?.id;
    playing = x;
    if (before) list.refresh(before);
    list.refresh(key);
    nowPlaying.textContent = `Playing: ${span.title}`;
    if (playingRendered) {
      playingRendered = false;
      video.src = sourceUrl;
      video.addEventListener("loadedmetadata", () => startAt(span.startSec), { once: true });
      return;
    }
    startAt(span.startSec);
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

  // ---- the analysis ---------------------------------------------------------------------------

  async function busyWith<T>(doing: string, work: () => Promise<T | undefined>): Promise<T | undefined> {
    busy = doing;
    showStatus();
    try {
      return await work();
    } finally {
      busy = null;
      showStatus();
    }
  }

  async function pause(): Promise<void> {
    await busyWith("Pausing…", () => attempt("Pause", () => call("pause_task", { localId })));
    await Promise.all([reloadTask(), readSession()]);
  }

  async function stop(): Promise<void> {
    if (!task) return;
    const q = stopQuestion(shortName(fileName(task.sourceVideoPath)));
    if (!(await confirmDialog(q.title, q.lines, q.confirm))) return;
    const stopped = await busyWith("Stopping…", () =>
      attempt("Stop", () => call("abort_local_pipeline", { request: { localId, message: STOP_REASON } })),
    );
    if (stopped === false) notify("There was nothing to stop: the analysis had already ended.");
    await reloadTask();
  }

  // The way on as the project stands when the button is pressed (a button kept in place may
  // have been drawn for an earlier state).
  async function goOn(): Promise<void> {
    if (!task) return;
    const current = task;
    const way = viewNow(current).way;
    if (way !== "continue" && way !== "resume") return;
    if (way === "continue")
      await busyWith("Continuing…", () =>
        attempt("Continue", () =>
          call("continue_task", { localId, sessions: continueSessions([localId], [current]), authContext: auth }),
        ),
      );
    else
      await busyWith("Continuing…", () =>
        attempt("Continue", () =>
          call("resume_task", {
            localId,
            authContext: auth,
            ...(typeof current.sourceDurationSec === "number" ? { sourceDurationSec: current.sourceDurationSec } : {}),
          }),
        ),
      );
    await Promise.all([reloadTask(), readSession()]);
  }

  // A project analysed from its signals, analysed again with the language model of the settings.
  async function analyseInFull(): Promise<void> {
    if (!task) return;
    const current = task;
    const q = fullQuestion(shortName(fileName(current.sourceVideoPath)));
    if (!(await confirmDialog(q.title, q.lines, q.confirm, false))) return;
    const started = await busyWith("Starting…", () =>
      attempt("Analyse in full", () =>
        call("start_task", {
          request: {
            localId,
            sourceVideoPath: current.sourceVideoPath,
            ...(typeof current.sourceDurationSec === "number" ? { sourceDurationSec: current.sourceDurationSec } : {}),
            productionPreferences: { ...(current.productionPreferences ?? {}), analysisMode: "full" },
          },
          authContext: auth,
        }),
      ),
    );
    if (started) {
      task = started;
      analysis.reset();
      showStatus();
    }
  }

  async function locate(): Promise<void> {
    if (!task) return;
    const current = task;
    const updated = await busyWith("Locating the video…", () => locateVideo(current, { notify, attempt }));
    if (!updated) return;
    task = updated;
    pictures.clear();
    await attachVideo();
    for (const key of list.renderedKeys()) list.refresh(key);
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
    nowPlaying.textContent = `Playing the rendered clip: ${spanOf(x).title}`;
    video.src = url;
    void video.play().catch((reason) => notify(`Playback: ${errorText(reason)}`, "error"));
  }

  async function exportRendered(key: string): Promise<void> {
    const x = byId.get(key);
    if (!x) return;
    const folder = await attempt("Choose a folder", () => chooseFolder("Export the rendered clip to"));
    if (!folder) return;
    const name = spanOf(x).title;
    sayExport(`Exporting the rendered clip of ${name}…`);
    const path = await attempt("Export the rendered clip", () =>
      call("export_rendered_clip", {
        request: { localId, clipId: key, outputDir: folder, fileName: exportFileName(name, key) },
      }),
    );
    sayExport(path ? `Exported to ${path}` : "");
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
          title: `Edit ${x ? spanOf(x).title : key}`,
          width: 1100,
          height: 760,
        },
      }),
    );
  }

  video.addEventListener("timeupdate", () => {
    if (!playing || playingRendered) return;
    const t = video.currentTime;
    if (t >= spanOf(playing).endSec) {
      video.pause();
      return;
    }
    const line = captionsOf(playing).find((c) => t >= c.start && t < c.end);
    caption.textContent = line ? line.text : "";
    caption.hidden = !line;
  });
  video.addEventListener("error", () => {
    if (!video.getAttribute("src")) return;
    nowPlaying.textContent = "The video cannot be played. Check that the source file is still there.";
  });

  // ---- exports ------------------------------------------------------------------------------

  async function exportClip(key: string): Promise<void> {
    const x = byId.get(key);
    if (!x || !task) return;
    const folder = await attempt("Choose a folder", () => chooseFolder("Export the clip to"));
    if (!folder) return;
    sayExport(`Exporting ${x.title || "the clip"}…`);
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
    sayExport(path ? `Exported to ${path}` : "");
  }

  let operation: string | null = null;
  const batchProgress = new ProgressModel();
  function showBatch(fraction: number): void {
    clear(exportState);
    exportState.append(
      `Exporting every clip… ${percent(fraction)} `,
      progressLine(fraction, "Export progress", timeLeft(batchProgress.secondsLeft())),
    );
  }
  async function exportBatch(): Promise<void> {
    if (!task || !bundle) return notify("There are no highlights to export yet.", "error");
    const folder = await attempt("Choose a folder", () => chooseFolder("Export all clips to"));
    if (!folder) return;
    operation = `batch-${Date.now()}`;
    batchProgress.reset();
    batchProgress.add(0, performance.now());
    showBatch(0);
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
    sayExport(path ? `Exported to ${path}` : "");
  }

  async function exportManifest(): Promise<void> {
    if (!task || !bundle) return notify("The analysis document exists once the analysis is done.", "error");
    const folder = await attempt("Choose a folder", () => chooseFolder("Export the analysis to"));
    if (!folder) return;
    const path = await attempt("Export analysis", () =>
      call("export_task_manifest", {
        request: { outputDir: folder, artifacts: bundle!, sourceFilename: fileName(task!.sourceVideoPath) },
      }),
    );
    if (path) sayExport(`Exported to ${path}`);
  }

  async function reveal(): Promise<void> {
    await attempt("Show source file", () => call("reveal_task_source", { localId }));
  }

  // ---- events -------------------------------------------------------------------------------

  const unlisten = [
    on("task-progress", (p) => {
      if (p.localId !== localId || !task) return;
      const wasDone = phaseOf(task.status) === "done";
      const wasPhase = phaseOf(task.status);
      task = { ...task, status: p.status, progress: p.progress, message: p.message, error: p.error };
      analysis.add(p.progress, performance.now());
      showStatus();
      if (phaseOf(p.status) !== wasPhase) void readSession();
      if (!wasDone && phaseOf(p.status) === "done") {
        void reloadTask();
        void loadHighlights();
      }
    }),
    on("task-processing-state", (state) => {
      session = pauseSessionOf(state);
      showStatus();
    }),
    on("clip-render-state", (state) => showRenderState(state)),
    on("task-clips-updated", (p) => {
      if (p.localId === localId) void loadHighlights();
    }),
    on("clip-edited", (e) => {
      if (e.localId !== localId) return;
      edits.set(e.clipId, { title: e.title, startSec: e.startSec, endSec: e.endSec });
      pictures.delete(e.clipId);
      if (byId.has(e.clipId)) list.refresh(e.clipId);
    }),
    on("project-source-updated", (p) => {
      if (p.localId !== localId) return;
      void reloadTask().then(() => attachVideo());
    }),
    on("original-clip-export-progress", (p) => {
      if (p.operationId !== operation) return;
      batchProgress.add(p.overallProgress, performance.now());
      showBatch(p.overallProgress);
    }),
  ];

  void load();
  return {
    element,
    dispose() {
      window.clearInterval(ticker);
      video.pause();
      video.removeAttribute("src");
      for (const off of unlisten) off();
      promos.dispose();
    },
  };
}
