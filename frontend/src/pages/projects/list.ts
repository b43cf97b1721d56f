// The list of the projects page: one row per project the program holds (those it hides left
// out), newest first, only the rows on screen made; each row asks whether its video is there
// and for its cover as it comes on screen, and follows its project's progress events in place.
import { call, errorText } from "../../bridge";
import { on } from "../../events";
import { fileName, timeLeft } from "../../format";
import { KeyedWork } from "../../keyed_work";
import { phaseOf } from "../../progress";
import { NO_HIGHLIGHTS } from "../../project_state";
import type { Task } from "../../records";
import { VirtualList } from "../../virtual_list";
import { h } from "../../dom";
import { rowElement, rowMeta, rowSlots } from "./row";
import { forgetSource, newRow, type ProjectsState, type Row } from "./state";

const ROW_HEIGHT = 112;

export class ProjectList {
  readonly list = new VirtualList(ROW_HEIGHT, (key) => this.renderRow(key), "Projects");
  readonly element = this.list.element;
  // Whether the video is there, then its cover: asked on demand, two at a time.
  private readonly looks = new KeyedWork(2, (key) => this.look(key));
  private readonly unlisten: (() => void)[];
  // The length of each project's video as the library's figures know it, for a project whose
  // own record lacks it (a copy made before copies kept it).
  private readonly lengths = new Map<string, number>();

  constructor(
    private readonly state: ProjectsState,
    private readonly run: (key: string, action: string) => void,
    private readonly changed: (phaseChanged: boolean) => void,
    private readonly unknown: () => void,
  ) {
    this.element.id = "task-list";
    this.unlisten = [
      on("task-progress", (p) => this.progress(p)),
      on("task-clips-updated", (p) => {
        const row = this.state.rows.get(p.localId);
        if (!row) return;
        row.clipCount = p.clipCount;
        this.list.refresh(p.localId);
      }),
    ];
  }

  // The program's projects, as its answer has them.
  show(tasks: Task[]): string[] {
    const now = performance.now();
    const seen = new Set<string>();
    for (const task of tasks) {
      if (task.hidden) continue;
      seen.add(task.localId);
      const row = this.state.rows.get(task.localId);
      if (row) {
        // A project whose video was pointed elsewhere is asked about again.
        if (row.task.sourceVideoPath !== task.sourceVideoPath) forgetSource(row);
        row.task = task;
      } else this.state.rows.set(task.localId, newRow(task));
      this.state.rows.get(task.localId)!.model.add(task.progress, now);
    }
    for (const id of [...this.state.rows.keys()]) if (!seen.has(id)) this.state.rows.delete(id);
    const keys = this.state.order();
    // An empty list takes no room of its own: the page then fits without a scroll bar.
    this.element.hidden = keys.length === 0;
    this.list.setKeys(keys);
    return keys;
  }

  // What the library's figures know of each project: its highlights after a restart, when no
  // event has told them yet, and its video's length.
  learn(stats: { localId: string; clipCount: number | null; sourceDurationSec: number | null }[]): void {
    for (const s of stats) {
      const row = this.state.rows.get(s.localId);
      if (!row) continue;
      let changed = false;
      if (row.clipCount === null && s.clipCount !== null && phaseOf(row.task.status) === "done") {
        row.clipCount = s.clipCount;
        changed = true;
      }
      if (s.sourceDurationSec !== null && this.lengths.get(s.localId) !== s.sourceDurationSec) {
        this.lengths.set(s.localId, s.sourceDurationSec);
        changed = changed || !row.task.sourceDurationSec;
      }
      if (changed) this.list.refresh(s.localId);
    }
  }

  refreshShown(): void {
    for (const key of this.list.renderedKeys()) this.list.refresh(key);
  }

  refresh(key: string): void {
    this.list.refresh(key);
  }

  requestLook(key: string): void {
    const row = this.state.rows.get(key);
    if (!row) return;
    row.looked = true;
    this.looks.request(key);
  }

  dispose(): void {
    for (const off of this.unlisten) off();
  }

  private progress(p: { localId: string; status: string; progress: number; message: string; error: string | null }): void {
    const row = this.state.rows.get(p.localId);
    if (!row) return this.unknown();
    const wasPhase = phaseOf(row.task.status);
    row.task = { ...row.task, status: p.status, progress: p.progress, message: p.message, error: p.error };
    row.model.add(p.progress, performance.now());
    if (phaseOf(p.status) !== wasPhase && phaseOf(p.status) === "done") forgetSource(row);
    this.list.refresh(p.localId);
    this.changed(phaseOf(p.status) !== wasPhase);
  }

  private renderRow(key: string): HTMLElement {
    const row = this.state.rows.get(key);
    if (!row) return h("div", { class: "row" });
    const { task } = row;
    if (!row.looked) this.requestLook(key);
    const phase = phaseOf(task.status);
    const view = this.state.viewOf(row);
    // A project at work is told as such even while its video is not found (its chip says so too).
    const missing = view.missing;
    const left = phase === "working" ? timeLeft(row.shown.next(row.model.secondsLeft(), task.progress)) : null;
    return rowElement(
      {
        task,
        view,
        phase,
        title: fileName(task.sourceVideoPath) || task.localId,
        missing,
        source: row.source,
        cover: row.cover ?? null,
        meta: rowMeta(task.sourceDurationSec ?? this.lengths.get(key), task.createdAt, row.clipCount),
        stage: row.busy ?? (phase === "done" && row.clipCount === 0 && !view.missing ? NO_HIGHLIGHTS : view.stage),
        timeLeft: left,
        slots: rowSlots(task, view, row.busy !== null),
      },
      () => this.state.open(key),
      (action) => this.run(key, action),
    );
  }

  // An answer given for the source before it changed is dropped, and the look runs again.
  private async look(key: string): Promise<void> {
    const row = this.state.rows.get(key);
    if (!row) return;
    const changes = row.sourceChanges;
    const current = () => this.state.rows.get(key) === row && row.sourceChanges === changes;
    if (row.source === "unknown") {
      // The program answers the path while the file is there; its only other refusal is for a
      // project it no longer knows.
      const source = await call("resolve_source_video_path", { localId: key }).then(
        () => "present" as const,
        (reason) => (errorText(reason) === "Task not found" ? ("unknown" as const) : ("missing" as const)),
      );
      if (!current()) return;
      row.source = source;
      if (row.source === "missing") row.cover = null;
      this.list.refresh(key);
    }
    if (row.source !== "present" || row.cover !== undefined) return;
    await this.readCover(key, row, current);
  }

  private async readCover(key: string, row: Row, current: () => boolean): Promise<void> {
    row.cover = null;
    try {
      const results = await call("ensure_project_cover_thumbnails", { localId: key });
      const found = Array.isArray(results) ? results.find((r) => r && typeof r.path === "string") : undefined;
      if (found?.path && current()) {
        row.cover = found.path;
        this.list.refresh(key);
      }
    } catch {
      // No cover: the row keeps its placeholder.
    }
  }
}
