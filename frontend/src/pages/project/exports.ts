// The exports of a project's page: one highlight cut from the source, its rendered clip copied,
// every clip at once with its progress and time left, the analysis document; and the source
// shown in the file manager. What they say goes to one line that keeps its one line's height,
// shown or empty, so that it never moves the player and the highlights; a long path ends in an
// ellipsis, whole in its tooltip.
import { call } from "../../bridge";
import { clear, h } from "../../dom";
import { on } from "../../events";
import { chooseFolder } from "../../file_choice";
import { fileName, percent, timeLeft } from "../../format";
import { ProgressModel, TimeLeftShown } from "../../progress";
import type { ArtifactBundle, Highlight, Task } from "../../records";
import { exportFileName } from "../../render_view";
import { progressLine, type PageMessages } from "../../ui";

// The line once an export has ended: where it went, or nothing when it did not.
export function exportedText(path: string | undefined | null): string {
  return path ? `Exported to ${path}` : "";
}

export class ProjectExports {
  readonly line = h("div", { class: "export-state", attrs: { "aria-live": "polite" } });
  private operation: string | null = null;
  private readonly batch = new ProgressModel();
  private readonly batchLeft = new TimeLeftShown();
  private readonly unlisten = on("original-clip-export-progress", (p) => {
    if (p.operationId !== this.operation) return;
    this.batch.add(p.overallProgress, performance.now());
    this.showBatch(p.overallProgress);
  });

  constructor(
    private readonly localId: string,
    private readonly say: PageMessages,
  ) {}

  private tell(text: string): void {
    this.line.textContent = text;
    this.line.title = text;
  }

  async clip(task: Task, x: Highlight): Promise<void> {
    const folder = await this.say.attempt("Choose a folder", () => chooseFolder("Export the clip to"));
    if (!folder) return;
    this.tell(`Exporting ${x.title || "the clip"}…`);
    const request = {
      sourceVideoPath: task.sourceVideoPath,
      outputDir: folder,
      startSec: x.start_sec,
      endSec: x.end_sec,
      highlightId: x.id,
      highlight: x as never,
    };
    const path = await this.say.attempt("Export", () => call("export_highlight_clip", { request }));
    this.tell(exportedText(path));
  }

  async rendered(clipId: string, title: string): Promise<void> {
    const folder = await this.say.attempt("Choose a folder", () => chooseFolder("Export the rendered clip to"));
    if (!folder) return;
    this.tell(`Exporting the rendered clip of ${title}…`);
    const request = { localId: this.localId, clipId, outputDir: folder, fileName: exportFileName(title, clipId) };
    const path = await this.say.attempt("Export the rendered clip", () => call("export_rendered_clip", { request }));
    this.tell(exportedText(path));
  }

  async all(task: Task | undefined, bundle: ArtifactBundle | undefined): Promise<void> {
    if (!task || !bundle) return this.say.notify("There are no highlights to export yet.", "error");
    const folder = await this.say.attempt("Choose a folder", () => chooseFolder("Export all clips to"));
    if (!folder) return;
    this.operation = `batch-${Date.now()}`;
    this.batch.reset();
    this.batchLeft.reset();
    this.batch.add(0, performance.now());
    this.showBatch(0);
    const request = {
      sourceVideoPath: task.sourceVideoPath,
      outputDir: folder,
      artifacts: bundle,
      sourceFilename: fileName(task.sourceVideoPath),
      operationId: this.operation,
    };
    const path = await this.say.attempt("Export all", () => call("batch_export_highlights", { request }));
    this.operation = null;
    this.tell(exportedText(path));
  }

  async manifest(task: Task | undefined, bundle: ArtifactBundle | undefined): Promise<void> {
    if (!task || !bundle) return this.say.notify("The analysis document exists once the analysis is done.", "error");
    const folder = await this.say.attempt("Choose a folder", () => chooseFolder("Export the analysis to"));
    if (!folder) return;
    const request = { outputDir: folder, artifacts: bundle, sourceFilename: fileName(task.sourceVideoPath) };
    const path = await this.say.attempt("Export analysis", () => call("export_task_manifest", { request }));
    if (path) this.tell(exportedText(path));
  }

  async revealSource(): Promise<void> {
    await this.say.attempt("Show source file", () => call("reveal_task_source", { localId: this.localId }));
  }

  dispose(): void {
    this.unlisten();
  }

  private showBatch(fraction: number): void {
    clear(this.line);
    const left = timeLeft(this.batchLeft.next(this.batch.secondsLeft(), fraction));
    this.line.append(`Exporting every clip… ${percent(fraction)} `, progressLine(fraction, "Export progress", left));
  }
}
