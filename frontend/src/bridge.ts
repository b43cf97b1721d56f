// The one door from the page to the program: every command goes through `call`. Arguments
// and answers are typed per command; a refused command rejects with a CommandError whose
// text is the program's own message, shown to the user as it stands.
import type {
  ArtifactBundle,
  ClipRenderState,
  DesktopText,
  EditProjectBundle,
  UpdateHelperState,
  Config,
  DesktopBehavior,
  ModelStatus,
  ProcessingState,
  Task,
  ThumbnailResult,
} from "./records";
import pageCommands from "./commands.json";
import type { ContinueTaskSession } from "./project_state";
import type { UrlPreview } from "./url_import";
import type { PromoRequest } from "./promo";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json | undefined };

// Task commands carry the user's access token; local projects have none.
const noAuth = { accessToken: "" };

export interface Commands {
  get_tasks: { args: Record<string, never>; result: Task[] };
  mark_interrupted_tasks: { args: Record<string, never>; result: Task[] };
  claim_startup_recovery_tasks: { args: Record<string, never>; result: Task[] };
  resume_interrupted_tasks: { args: { authContext: typeof noAuth }; result: unknown };
  get_task_processing_state: { args: Record<string, never>; result: ProcessingState };
  start_task: {
    args: {
      request: {
        sourceVideoPath: string;
        sourceDurationSec?: number;
        recognitionMode?: string;
        // The project and attempt of a finished URL import handed over to its analysis, or the
        // project analysed again.
        localId?: string;
        urlImportAttemptId?: string;
        productionPreferences?: Record<string, unknown>;
      };
      authContext: typeof noAuth;
    };
    result: Task;
  };
  start_url_import: {
    args: { request: { url: string; serverUrl: string; autoAnalyze: boolean } };
    result: { importJobId: string };
  };
  resume_url_import: { args: { localId: string }; result: Task };
  resolve_url_preview: { args: { request: { url: string; serverUrl: string } }; result: UrlPreview };
  probe_source_video: { args: { sourceVideoPath: string }; result: number };
  pause_task: { args: { localId: string }; result: Task[] };
  continue_task: { args: { localId: string; sessions: ContinueTaskSession[]; authContext: typeof noAuth }; result: Task[] };
  pause_all_tasks: { args: Record<string, never>; result: Task[] };
  continue_all_tasks: { args: { sessions: ContinueTaskSession[]; authContext: typeof noAuth }; result: Task[] };
  resume_task: { args: { localId: string; authContext: typeof noAuth; sourceDurationSec?: number }; result: Task };
  abort_local_pipeline: {
    args: { request: { localId: string; message?: string; error?: string } };
    result: boolean;
  };
  relink_task_source: { args: { localId: string; sourceVideoPath: string }; result: Task };
  resolve_source_video_path: { args: { localId: string }; result: string };
  ensure_task_thumbnails: {
    args: { request: { localId: string; items: { key: string; timeSec: number; maxDimension?: number; clipId?: string }[] } };
    result: ThumbnailResult[];
  };
  reanalyze_task: { args: { jobId: string; authContext: typeof noAuth }; result: Task };
  copy_task_with_strategy: {
    args: { request: { sourceLocalId: string; candidateStrategy: string; sourceDurationSec?: number }; authContext: typeof noAuth };
    result: Task;
  };
  delete_local_project: { args: { localId: string }; result: Task[] };
  install_sample_project: { args: Record<string, never>; result: Task };
  ensure_project_cover_thumbnails: { args: { localId: string }; result: ThumbnailResult[] };
  load_task_artifacts: { args: { localId: string }; result: ArtifactBundle };
  resolve_playback_video_path: { args: { localId: string }; result: string };
  reveal_task_source: { args: { localId: string }; result: null };
  export_highlight_clip: {
    args: {
      request: {
        sourceVideoPath: string;
        outputDir: string;
        startSec: number;
        endSec: number;
        highlightId?: string;
        highlight?: Json;
      };
    };
    result: string;
  };
  batch_export_highlights: {
    args: {
      request: {
        sourceVideoPath: string;
        outputDir: string;
        artifacts: ArtifactBundle;
        sourceFilename?: string;
        clipIds?: string[];
        operationId?: string;
      };
    };
    result: string;
  };
  export_task_manifest: {
    args: { request: { outputDir: string; artifacts: ArtifactBundle; sourceFilename?: string } };
    result: string;
  };
  load_config: { args: Record<string, never>; result: Config | null };
  save_config: { args: Partial<Config> & { serverUrl: string; candidateStrategy: string }; result: Config };
  get_desktop_behavior: { args: Record<string, never>; result: DesktopBehavior };
  set_close_to_tray: { args: { enabled: boolean }; result: DesktopBehavior };
  get_system_language: { args: Record<string, never>; result: string | null };
  get_whisper_model_status: { args: { model: string }; result: ModelStatus };
  get_gemma_model_status: { args: Record<string, never>; result: ModelStatus };
  download_whisper_model: { args: { model: string; trigger: string }; result: ModelStatus };
  download_gemma_model: { args: { trigger: string }; result: ModelStatus };
  get_local_ai_runtime_status: { args: { component: "asr" | "llm" }; result: ModelStatus };
  download_local_ai_runtime: { args: { component: "asr" | "llm" }; result: ModelStatus };
  get_local_ai_user_files: { args: Record<string, never>; result: unknown };
  // `token`: the one the file dialog answered `path` with (options.choiceToken).
  choose_local_ai_server: { args: { component: "asr" | "llm"; path: string; token: string }; result: ModelStatus | null };
  choose_local_ai_runtime_folder: { args: { path: string; token: string }; result: Record<string, ModelStatus | null> };
  choose_local_ai_model_file: { args: { file: string; path: string; token: string }; result: unknown };
  forget_local_ai_choice: { args: { file: string }; result: null };
  // The video-site downloader: the program opens the file dialog itself; null when cancelled.
  get_video_downloader: { args: Record<string, never>; result: unknown };
  choose_video_downloader: { args: Record<string, never>; result: unknown };
  forget_video_downloader: { args: Record<string, never>; result: unknown };
  log_client_event: { args: { request: { message: string; level?: string; source?: string } }; result: null };
  cleanup_old_client_logs: { args: Record<string, never>; result: number };
  get_clip_render_states: { args: { localId: string }; result: ClipRenderState[] };
  enqueue_clip_renders: {
    args: { request: { localId: string; clipIds: string[]; force?: boolean } };
    result: ClipRenderState[];
  };
  continue_clip_renders: { args: { localId: string }; result: ClipRenderState[] };
  resolve_rendered_clip_playback_url: { args: { localId: string; clipId: string }; result: string };
  export_rendered_clip: {
    args: { request: { localId: string; clipId: string; outputDir: string; fileName: string } };
    result: string;
  };
  reveal_rendered_clip: { args: { localId: string; clipId: string }; result: null };
  create_app_webview_window: {
    args: { options: { label: string; url: string; title: string; width: number; height: number } };
    result: null;
  };
  load_edit_project: { args: { localId: string; clipId?: string }; result: EditProjectBundle };
  save_edit_project: {
    args: { request: { localId: string; clipId?: string; project: Json; generatedSpec?: Json } };
    result: string;
  };
  render_video_spec: { args: { request: { localId: string; outputDir: string; clipId?: string } }; result: string };
  get_hardware_identity: { args: Record<string, never>; result: string };
  check_client_update: {
    args: { serverUrl: string; installId: string; currentVersion: string; platform: string; locale?: string };
    result: unknown;
  };
  start_update_helper: {
    args: {
      updateMode: "optional" | "force";
      environment: string;
      currentVersion: string;
      targetVersion: string;
      downloadUrl: string;
      sha256: string;
      sizeBytes?: number;
      releaseNotes?: string;
      silent: boolean;
    };
    result: { started: boolean; statePath: string; targetVersion: string };
  };
  get_update_helper_state: { args: Record<string, never>; result: UpdateHelperState };
  restart_for_update: { args: Record<string, never>; result: null };
  quit_for_update: { args: Record<string, never>; result: null };
  get_running_local_task_count: { args: Record<string, never>; result: number };
  pause_local_tasks_for_exit: { args: Record<string, never>; result: Task[] };
  set_native_desktop_language: { args: { text: DesktopText }; result: null };
  // The renders of every project, promo videos, publishing, diagnostics, the library's
  // figures, the getting-started record, this computer's check and the face preview.
  get_model_download_tasks: { args: Record<string, never>; result: unknown };
  get_all_clip_render_states: { args: Record<string, never>; result: ClipRenderState[] };
  get_all_roda_vezezu_render_states: { args: Record<string, never>; result: ClipRenderState[] };
  get_roda_vezezu_render_states: { args: { localId: string }; result: ClipRenderState[] };
  continue_roda_vezezu_renders: { args: { localId: string }; result: ClipRenderState[] };
  render_roda_vezezu_promo: { args: { request: PromoRequest }; result: { sourceVideoPath: string; sizeBytes: number } };
  load_publishing_state: { args: Record<string, never>; result: unknown };
  save_publishing_settings: { args: { settings: Record<string, unknown> }; result: unknown };
  prepare_project_publishing_clip: {
    args: { request: { localId: string; clipId: string } };
    result: { sourceVideoPath: string; sizeBytes: number };
  };
  upload_pending_client_logs: { args: { request: { includeCurrentDay: boolean } }; result: unknown };
  get_project_library_stats: { args: Record<string, never>; result: unknown };
  save_onboarding_state: { args: { onboardingState: Json }; result: null };
  get_local_llm_hardware_profile: { args: Record<string, never>; result: unknown };
  complete_hardware_check: {
    args: { version: number; profile: unknown; hardwareIdentity: string | null };
    result: DesktopBehavior;
  };
  verify_local_ai_runtime: { args: { model: string; backend: string }; result: unknown };
  detect_preview_face: { args: { sourceVideoPath: string }; result: unknown };
  "plugin:app|version": { args: Record<string, never>; result: string };
  // An event of the pages' own to every window (a clip's edit was saved).
  "plugin:event|emit": { args: { event: string; payload: Json }; result: null };
  // With `choiceToken` each chosen path comes as {path, token}, the token naming the person's
  // choice to the command that uses it.
  "plugin:dialog|open": {
    args: {
      options: {
        title?: string;
        directory?: boolean;
        filters?: { name: string; extensions: string[] }[];
        choiceToken?: boolean;
      };
    };
    result: string | { path: string; token: string } | null;
  };
}

export type CommandName = keyof Commands;

// The shell's side, injected before any script of the page runs.
interface Shell {
  invoke(command: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

export class CommandError extends Error {
  constructor(
    readonly command: string,
    message: string,
  ) {
    super(message);
  }
}

export function shell(): Shell | null {
  return (window as unknown as { __KESTROVA__?: Shell }).__KESTROVA__ ?? null;
}

const known = new Set<string>([...pageCommands.app, ...pageCommands.framework]);

// The text of a refusal: the program answers with a string; anything else is described.
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

export async function call<K extends CommandName>(name: K, args: Commands[K]["args"]): Promise<Commands[K]["result"]> {
  if (!known.has(name)) throw new CommandError(name, `The page does not call ${name}`);
  const bridge = shell();
  if (!bridge) throw new CommandError(name, "The Kestrova shell is not available");
  try {
    return (await bridge.invoke(name, args)) as Commands[K]["result"];
  } catch (reason) {
    throw new CommandError(name, errorText(reason));
  }
}

export const auth = noAuth;
