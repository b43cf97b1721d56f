// The renders page: every clip and promo video the program renders, waits to render or has
// rendered, across all projects, with its progress and time left, the program's words when one
// stopped or failed, and the way on from there (continue, render again, open its project).
import { call } from "../bridge";
import { button, h } from "../dom";
import { on } from "../events";
import { fileName } from "../format";
import { promoRunner } from "../promo_runner";
import type { ArtifactBundle, Task } from "../records";
import { RenderQueue, actionOf, entryKey, groupOf } from "../render_queue";
import type { QueueEntry } from "../render_queue";
import { renderView } from "../render_view";
import { promoView } from "../promo";
import { attempt, notify, progressBar } from "../ui";
import { VirtualList } from "../virtual_list";

const ROW_HEIGHT = 88;

export interface RendersPage {
  element: HTMLElement;
  reload(): Promise<void>;
  dispose(): void;
}

export function rendersPage(open: (localId: string) => void): RendersPage {
  const queue = new RenderQueue();
  const tasks = new Map<string, Task>();
  // Highlight titles per project, read once per page from its analysis.
  const titles = new Map<string, Map<string, string>>();
  const summary = h("span", { class: "count", id: "renders-summary", attrs: { "aria-live": "polite" } });
  const list = new VirtualList(ROW_HEIGHT, (key) => row(key), "Renders");
  list.element.id = "render-list";
  const empty = h(
    "div",
    { class: "empty", id: "renders-empty", hidden: true },
    h("p", {}, "Nothing has been rendered yet."),
    h("p", {}, "Open a project and choose Render on a highlight, or Render all: each clip's render shows here."),
  );
  const element = h(
    "section",
    { class: "page renders", attrs: { "aria-labelledby": "renders-title" } },
    h("div", { class: "page-head" }, h("h1", { id: "renders-title" }, "Renders"), summary),
    empty,
    list.element,
  );

  function shown(): Set<string> {
    return new Set([...tasks.values()].filter((t) => !t.hidden).map((t) => t.localId));
  }

  function redraw(): void {
    const keys = queue.list(shown()).map((e) => e.key);
    summary.textContent = queue.summary(shown());
    empty.hidden = keys.length > 0;
    list.setKeys(keys);
    for (const e of queue.list(shown())) void title(e.localId);
  }

  async function reload(): Promise<void> {
    const [all, clips, promos] = await Promise.all([
      attempt("Projects", () => call("get_tasks", {})),
      attempt("Renders", () => call("get_all_clip_render_states", {})),
      attempt("Promo videos", () => call("get_all_roda_vezezu_render_states", {})),
    ]);
    tasks.clear();
    for (const t of all ?? []) tasks.set(t.localId, t);
    const now = performance.now();
    if (clips) queue.replace("clip", clips, now);
    if (promos) queue.replace("promo", promos, now);
    redraw();
  }

  // The highlight titles of a project, asked for once; a row shows its clip's id until then.
  async function title(localId: string): Promise<void> {
    if (titles.has(localId)) return;
    titles.set(localId, new Map());
    let bundle: ArtifactBundle;
    try {
      bundle = await call("load_task_artifacts", { localId });
    } catch {
      return;
    }
    const names = titles.get(localId)!;
    for (const x of Array.isArray(bundle.manifest?.highlights) ? bundle.manifest.highlights : [])
      if (x && typeof x.id === "string" && typeof x.title === "string" && x.title) names.set(x.id, x.title);
    for (const e of queue.list(new Set([localId]))) list.refresh(e.key);
  }

  // ---- one row ------------------------------------------------------------------------------

  function row(key: string): HTMLElement {
    const e = queue.get(key);
    if (!e) return h("div", { class: "row" });
    const task = tasks.get(e.localId);
    const project = task ? fileName(task.sourceVideoPath) || e.localId : e.localId;
    const highlight = titles.get(e.localId)?.get(e.highlightId) || e.highlightId;
    const what = e.kind === "promo" ? `Promo video of ${highlight}` : highlight;
    const view = e.kind === "promo" ? promoView(e.state) : renderView(e.state);
    const detail = "detail" in view ? view.detail : "";
    const group = groupOf(e.state.status);
    const left = group === "rendering" ? queue.left(key) : null;
    const info = h(
      "div",
      { class: "row-info" },
      h("h2", { class: "row-title", title: what }, what),
      h(
        "p",
        { class: "row-meta" },
        button(project, () => open(e.localId), {
          class: "link small-link",
          attrs: { "data-action": "open", "aria-label": `Open the project ${project}`, title: project },
        }),
      ),
      group === "rendering" || group === "waiting"
        ? h(
            "div",
            { class: "row-progress" },
            progressBar(e.state.progress, `Progress of ${what}`),
            h("span", { class: "row-left" }, left ?? ""),
          )
        : detail
          ? h("p", { class: "row-stage stage-failed", title: detail }, detail)
          : null,
    );
    const actions = h("div", { class: "row-actions" });
    const act = actionOf(e);
    if (act === "continue")
      actions.append(button("Continue", () => void continueRender(e), { class: "primary", attrs: { "data-action": "continue", "aria-label": `Continue ${what}` } }));
    if (act === "retry")
      actions.append(button(e.kind === "promo" ? "Make it again" : "Render again", () => void retry(e), { attrs: { "data-action": "retry", "aria-label": `Render ${what} again` } }));
    return h(
      "div",
      { class: `row render-row group-${group}`, attrs: { "data-status": e.state.status, "data-kind": e.kind } },
      info,
      h("span", { class: `chip chip-render-${group === "done" ? "ready" : group === "stopped" ? "paused" : group === "rendering" ? "working" : group}` }, view.label),
      actions,
    );
  }

  async function continueRender(e: QueueEntry): Promise<void> {
    if (e.kind === "promo") return promoRunner().continueProject(e.localId);
    const states = await attempt("Continue rendering", () => call("continue_clip_renders", { localId: e.localId }));
    for (const s of states ?? []) queue.put("clip", s, performance.now());
    redraw();
  }

  async function retry(e: QueueEntry): Promise<void> {
    if (e.kind === "clip") {
      const states = await attempt("Render", () =>
        call("enqueue_clip_renders", { request: { localId: e.localId, clipIds: [e.highlightId], force: true } }),
      );
      for (const s of states ?? []) queue.put("clip", s, performance.now());
      return redraw();
    }
    const bundle = await attempt("Promo video", () => call("load_task_artifacts", { localId: e.localId }));
    const highlight = (Array.isArray(bundle?.manifest?.highlights) ? bundle!.manifest.highlights : []).find((x) => x?.id === e.highlightId);
    if (!highlight) return notify("Promo video: its highlight is no longer in the project.", "error");
    await promoRunner().make(e.localId, highlight, queue.get(entryKey(e.localId, e.highlightId))?.state);
  }

  // ---- events -------------------------------------------------------------------------------

  const changed = (kind: "clip" | "promo") => (state: Parameters<RenderQueue["put"]>[1]) => {
    const known = queue.get(entryKey(state.localId, state.clipId));
    if (!queue.put(kind, state, performance.now())) return;
    if (!tasks.has(state.localId)) return void reload();
    // A render that changed its place in the list redraws the list; one that stays redraws its row.
    if (known && groupOf(known.state.status) === groupOf(state.status)) list.refresh(entryKey(state.localId, state.clipId));
    else redraw();
  };
  const unlisten = [
    on("clip-render-state", changed("clip")),
    on("roda-vezezu-render-state", changed("promo")),
    promoRunner().onOutcome((outcome) => {
      if (!outcome.ok) notify(`Promo video: ${outcome.text}`, "error");
    }),
  ];

  void reload();
  return {
    element,
    reload,
    dispose() {
      for (const off of unlisten) off();
    },
  };
}
