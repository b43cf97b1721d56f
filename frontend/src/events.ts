// The one door from the program to the page: every event arrives through `on`. Each payload is
// checked before a page sees it; one with fields missing or of the wrong type is dropped (and
// counted), so a malformed event never stops the page.
import { shell } from "./bridge";
import type { ClipRenderState } from "./records";

export interface TaskProgress {
  localId: string;
  status: string;
  progress: number;
  message: string;
  error: string | null;
}
export interface ClipsUpdated {
  localId: string;
  clipCount: number;
}
export interface ProcessingStateEvent {
  phase: string;
  taskIds: string[];
  globalTaskIds: string[];
  analysisTaskIds: string[];
}
// The page's own: a clip's edit was saved in its editor window, with what the project page
// shows of it.
export interface ClipEdited {
  localId: string;
  clipId: string;
  title: string;
  startSec: number;
  endSec: number;
}
export interface DownloadProgress {
  receivedBytes: number;
  totalBytes: number;
  progress: number;
  message: string;
}
export interface ExportProgress {
  operationId: string;
  clipId: string;
  overallProgress: number;
}

export interface UrlImportEvent {
  importJobId: string;
  localId: string;
  status: string;
  sourceType: string;
  progress: number;
  message: string;
  autoAnalyze: boolean;
  analysisAttemptId: string | null;
  outputPath: string | null;
  errorCode: string | null;
}

export interface Events {
  "task-progress": TaskProgress;
  "task-clips-updated": ClipsUpdated;
  "task-processing-state": ProcessingStateEvent;
  "whisper-model-download-progress": DownloadProgress;
  "gemma-model-download-progress": DownloadProgress;
  "model-download-tasks-changed": null;
  "original-clip-export-progress": ExportProgress;
  "project-source-updated": { localId: string };
  "clip-render-state": ClipRenderState;
  // A promo video's state, in the same record as a clip render's.
  "roda-vezezu-render-state": ClipRenderState;
  "url-import-event": UrlImportEvent;
  // The window's own: files dropped on it, with their local paths.
  "window-file-drop": { paths: string[] };
  "clip-edited": ClipEdited;
}
export type EventName = keyof Events;

type Raw = Record<string, unknown>;
const isObject = (v: unknown): v is Raw => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (o: Raw, k: string) => typeof o[k] === "string";
const num = (o: Raw, k: string) => typeof o[k] === "number" && Number.isFinite(o[k]);
const optStr = (o: Raw, k: string) => o[k] === undefined || o[k] === null || typeof o[k] === "string";
// An optional list of identifiers.
const idList = (v: unknown) => v === undefined || (Array.isArray(v) && v.every((x) => typeof x === "string"));

// Readers: the typed payload, or null when it does not fit.
const readers: { [K in EventName]: (raw: unknown) => Events[K] | null } = {
  "task-progress": (r) =>
    isObject(r) && str(r, "localId") && str(r, "status") && num(r, "progress") && optStr(r, "message") && optStr(r, "error")
      ? {
          localId: r.localId as string,
          status: r.status as string,
          progress: r.progress as number,
          message: (r.message as string | undefined) ?? "",
          error: (r.error as string | null | undefined) ?? null,
        }
      : null,
  "task-clips-updated": (r) =>
    isObject(r) && str(r, "localId") && num(r, "clipCount")
      ? { localId: r.localId as string, clipCount: r.clipCount as number }
      : null,
  "task-processing-state": (r) =>
    isObject(r) && str(r, "phase") && idList(r.taskIds) && idList(r.globalTaskIds) && idList(r.analysisTaskIds)
      ? {
          phase: r.phase as string,
          taskIds: (r.taskIds as string[] | undefined) ?? [],
          globalTaskIds: (r.globalTaskIds as string[] | undefined) ?? [],
          analysisTaskIds: (r.analysisTaskIds as string[] | undefined) ?? [],
        }
      : null,
  "clip-edited": (r) =>
    isObject(r) && str(r, "localId") && str(r, "clipId") && str(r, "title") && num(r, "startSec") && num(r, "endSec")
      ? {
          localId: r.localId as string,
          clipId: r.clipId as string,
          title: r.title as string,
          startSec: r.startSec as number,
          endSec: r.endSec as number,
        }
      : null,
  "whisper-model-download-progress": readDownload,
  "gemma-model-download-progress": readDownload,
  "model-download-tasks-changed": () => null,
  "original-clip-export-progress": (r) =>
    isObject(r) && str(r, "operationId") && str(r, "clipId") && num(r, "overallProgress")
      ? { operationId: r.operationId as string, clipId: r.clipId as string, overallProgress: r.overallProgress as number }
      : null,
  "project-source-updated": (r) => (isObject(r) && str(r, "localId") ? { localId: r.localId as string } : null),
  "clip-render-state": readRenderState,
  "roda-vezezu-render-state": readRenderState,
  "url-import-event": (r) =>
    isObject(r) &&
    str(r, "importJobId") &&
    str(r, "localId") &&
    str(r, "status") &&
    str(r, "sourceType") &&
    num(r, "progress") &&
    str(r, "message") &&
    typeof r.autoAnalyze === "boolean" &&
    optStr(r, "analysisAttemptId") &&
    optStr(r, "outputPath") &&
    optStr(r, "errorCode")
      ? {
          importJobId: r.importJobId as string,
          localId: r.localId as string,
          status: r.status as string,
          sourceType: r.sourceType as string,
          progress: r.progress as number,
          message: r.message as string,
          autoAnalyze: r.autoAnalyze as boolean,
          analysisAttemptId: (r.analysisAttemptId as string | null | undefined) ?? null,
          outputPath: (r.outputPath as string | null | undefined) ?? null,
          errorCode: (r.errorCode as string | null | undefined) ?? null,
        }
      : null,
  "window-file-drop": (r) =>
    isObject(r) && Array.isArray(r.paths) && r.paths.every((p) => typeof p === "string")
      ? { paths: r.paths as string[] }
      : null,
};

function readDownload(r: unknown): DownloadProgress | null {
  if (!isObject(r) || !num(r, "receivedBytes") || !num(r, "progress")) return null;
  return {
    receivedBytes: r.receivedBytes as number,
    totalBytes: num(r, "totalBytes") ? (r.totalBytes as number) : 0,
    progress: r.progress as number,
    message: typeof r.message === "string" ? r.message : "",
  };
}

function readRenderState(r: unknown): ClipRenderState | null {
  if (!isObject(r) || !str(r, "localId") || !str(r, "clipId") || !str(r, "status") || !num(r, "progress")) return null;
  if (!optStr(r, "outputPath") || !optStr(r, "previewPath") || !optStr(r, "error")) return null;
  return {
    localId: r.localId as string,
    clipId: r.clipId as string,
    status: r.status as string,
    progress: r.progress as number,
    outputPath: (r.outputPath as string | null | undefined) ?? null,
    previewRequired: r.previewRequired === true,
    previewPath: (r.previewPath as string | null | undefined) ?? null,
    error: (r.error as string | null | undefined) ?? null,
    updatedAt: typeof r.updatedAt === "string" ? r.updatedAt : "",
  };
}

// Events whose payload is null by design reach their handlers with null.
const nullPayload = new Set<EventName>(["model-download-tasks-changed"]);

export const dropped = { count: 0 };

export function read<K extends EventName>(event: K, raw: unknown): Events[K] | null {
  return readers[event](raw);
}

export function on<K extends EventName>(event: K, handler: (payload: Events[K]) => void): () => void {
  const bridge = shell();
  if (!bridge) return () => {};
  return bridge.listen(event, (raw) => {
    const payload = read(event, raw);
    if (payload === null && !nullPayload.has(event)) {
      dropped.count += 1;
      return;
    }
    handler(payload as Events[K]);
  });
}
