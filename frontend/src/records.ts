// The records the page receives from the program, as far as the page reads them. The program
// keeps the whole state; the page holds only what it shows.

export interface Task {
  localId: string;
  status: string;
  progress: number;
  message: string;
  sourceVideoPath: string;
  sourceDurationSec?: number | null;
  serverJobId?: string | null;
  manifestPath?: string | null;
  llmMode?: string;
  candidateStrategy?: string;
  error?: string | null;
  createdAt: string;
  updatedAt: string;
  hidden?: boolean;
  // "url_import" for a project made from a link, with the state of its import.
  projectOrigin?: string;
  urlImport?: { sourceUrl: string; sourceType: string; errorCode?: string | null } | null;
  // Why the project's clips carry no captions (speech recognition could not be had for its
  // analysis), in the program's words; absent when speech was ready.
  captionsUnavailable?: string | null;
  // The project's own choices (result, layout, analysis); the page reads which analysis it had
  // and sends them back unchanged when it analyses the project again.
  productionPreferences?: ProductionPreferences | null;
}

// How a project is analysed, framed and rendered; the program stores it whole and the page
// sends it back whole (the settings keep one as the choices of new projects).
export interface ProductionPreferences {
  resultMode?: string;
  analysisMode?: string;
  reframe?: string;
  reframeLayout?: string;
  introTitle?: boolean;
  captions?: boolean;
  profanityFilter?: boolean;
  [key: string]: unknown;
}

export interface ProcessingState {
  phase: string;
  taskIds?: string[];
  globalTaskIds?: string[];
  analysisTaskIds?: string[];
}

export interface ThumbnailResult {
  key: string;
  path: string | null;
  error: string | null;
}

export interface Highlight {
  id: string;
  start_sec: number;
  end_sec: number;
  score: number;
  title: string;
  description: string;
  reason: string;
  highlight_type?: string;
  transcript?: unknown;
  captions?: unknown;
}

export interface ArtifactBundle {
  manifest: { highlights?: Highlight[]; [key: string]: unknown };
  highlightScript: unknown | null;
  editingScript: unknown | null;
}

export interface NotificationPreferences {
  shortsReady: boolean;
  exportReady: boolean;
  productUpdates: boolean;
}

// The settings as load_config answers them. `providerApiKey` arrives too: the page reads only
// whether it is set and never keeps or shows the value.
export interface Config {
  serverUrl: string;
  candidateStrategy: string;
  proxyMode: string;
  clipStorageLocation: string;
  whisperModel: string;
  recognitionMode: string;
  localAiBackend: string;
  localRecognitionModel: string;
  providerBaseUrl: string;
  providerApiKey?: string;
  providerModel: string;
  providerContextTokens: number;
  preventSystemSleep: boolean;
  usageAnalytics: boolean;
  // The installation's identifier: diagnostics and usage reports are sent only with one.
  installId?: string;
  productionDefaults?: ProductionPreferences | null;
  // The page's own record of the getting-started steps, stored by the program as it is.
  onboarding?: unknown;
}

export interface DesktopBehavior {
  closeToTray: boolean;
  [key: string]: unknown;
}

export interface ModelStatus {
  [key: string]: unknown;
}

export interface ExportedPath {
  path?: string;
  [key: string]: unknown;
}

// One clip's render, as get_clip_render_states and the clip-render-state event carry it.
export interface ClipRenderState {
  localId: string;
  clipId: string;
  // "queued", "scheduled", "rendering", "paused", "interrupted", "ready", "failed", "stale"
  status: string;
  progress: number;
  outputPath: string | null;
  previewRequired: boolean;
  previewPath: string | null;
  error: string | null;
  updatedAt: string;
}

// What the editor opens: the spec to start from, the saved editor project (or null) and the
// source's playback address.
export interface EditProjectBundle {
  clipId: string | null;
  videoSpec: { [key: string]: unknown };
  editProject: { spec?: unknown; [key: string]: unknown } | null;
  sourceVideoPath: string;
  playbackVideoUrl: string;
  playbackAudioPreprocessed: boolean;
  editProjectPath: string;
}

export interface UpdateHelperState {
  state: string;
  targetVersion?: string;
  error?: string | null;
  [key: string]: unknown;
}

// The texts of the tray menu and of the two questions the program asks itself (closing the
// window the first time, quitting during an import), in the page's language.
export interface DesktopText {
  open: string;
  noUnread: string;
  oneUnread: string;
  manyUnread: string;
  keepRunningWhenClosed: string;
  quit: string;
  runningTooltip: string;
  closeTitle: string;
  closeMessage: string;
  keepRunning: string;
  quitDuringImportTitle: string;
  quitDuringImportMessage: string;
  keepDownloading: string;
}
