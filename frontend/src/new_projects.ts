// What new projects start from (the settings' production defaults, sent whole with each new
// project): what they make (highlight clips or a promo video), the output's shape, the layout
// that composes a vertical frame from the gameplay and the facecam, the intro title, captions
// and the profanity filter. The layout choice is shown on the first frame of a video with the
// face the program finds on it (detect_preview_face), so that a person sees which layouts
// have a facecam to show.
import type { ProductionPreferences } from "./records";

// The record's own defaults, used where the settings hold none yet.
export const DEFAULT_PREFERENCES: ProductionPreferences = {
  version: "1.3",
  resultMode: "highlight_clips",
  analysisMode: "full",
  sourceLanguage: "auto",
  clipLength: "auto",
  reframe: "9:16",
  reframeLayout: "auto",
  introTitle: true,
  captions: true,
  profanityFilter: true,
  captionTemplateId: "",
  captionTemplateVersion: "",
  captionPresetId: "",
  captionPositionX: null,
  captionPositionY: null,
  autoRender: true,
  autoRenderStrategy: "auto",
  autoPublish: false,
  autoPublishDefaultOptOut: false,
  autoPublishAccountIds: [],
  autoPublishVisibilityByAccount: {},
  autoPublishWithinDays: 7,
  autoPublishMinScore: 80,
};

export const RESULTS: [string, string][] = [
  ["highlight_clips", "Highlight clips"],
  ["promo_video", "Highlight clips and a promo video of each"],
];

export const ASPECTS: [string, string][] = [
  ["9:16", "Vertical 9:16"],
  ["16:9", "Landscape 16:9"],
  ["4:5", "Portrait 4:5"],
  ["1:1", "Square 1:1"],
  ["original", "As recorded"],
];

// One part of a layout: where in the output frame (0..1) it is drawn and what it shows.
export interface LayoutPart {
  shows: "gameplay" | "facecam";
  x: number;
  y: number;
  width: number;
  height: number;
  round?: boolean;
}

export interface Layout {
  id: string;
  label: string;
  needsFace: boolean;
  parts: LayoutPart[];
}

const full: LayoutPart = { shows: "gameplay", x: 0, y: 0, width: 1, height: 1 };

// The layouts the program draws (the parts as the render specification places them); a layout
// that needs a face falls back to the gameplay on a blurred background for a clip without one.
export const LAYOUTS: Layout[] = [
  { id: "auto", label: "Chosen for each clip", needsFace: false, parts: [] },
  { id: "fullscreen", label: "Gameplay filling the frame", needsFace: false, parts: [full] },
  {
    id: "blurred",
    label: "Gameplay on a blurred background",
    needsFace: false,
    parts: [{ shows: "gameplay", x: 0.04, y: 0.35, width: 0.92, height: 0.3 }],
  },
  {
    id: "small-facecam",
    label: "Gameplay with a small facecam",
    needsFace: true,
    parts: [full, { shows: "facecam", x: 0.61, y: 0.05, width: 0.34, height: 0.145 }],
  },
  {
    id: "circle-facecam",
    label: "Gameplay with a round facecam",
    needsFace: true,
    parts: [full, { shows: "facecam", x: 0.66, y: 0.05, width: 0.27, height: 0.152, round: true }],
  },
  {
    id: "dual-facecam",
    label: "Gameplay with two round facecams",
    needsFace: true,
    parts: [
      full,
      { shows: "facecam", x: 0.06, y: 0.05, width: 0.25, height: 0.141, round: true },
      { shows: "facecam", x: 0.69, y: 0.05, width: 0.25, height: 0.141, round: true },
    ],
  },
  {
    id: "half",
    label: "Facecam above, gameplay below, half each",
    needsFace: true,
    parts: [
      { shows: "facecam", x: 0, y: 0, width: 1, height: 0.5 },
      { shows: "gameplay", x: 0, y: 0.5, width: 1, height: 0.5 },
    ],
  },
  {
    id: "split",
    label: "A facecam strip above the gameplay",
    needsFace: true,
    parts: [
      { shows: "facecam", x: 0, y: 0, width: 1, height: 0.32 },
      { shows: "gameplay", x: 0, y: 0.32, width: 1, height: 0.68 },
    ],
  },
  {
    id: "basecam",
    label: "The gameplay above a facecam strip",
    needsFace: true,
    parts: [
      { shows: "gameplay", x: 0, y: 0, width: 1, height: 0.68 },
      { shows: "facecam", x: 0, y: 0.68, width: 1, height: 0.32 },
    ],
  },
  {
    id: "duo-split",
    label: "Two facecams side by side above the gameplay",
    needsFace: true,
    parts: [
      { shows: "facecam", x: 0, y: 0, width: 0.5, height: 0.29 },
      { shows: "facecam", x: 0.5, y: 0, width: 0.5, height: 0.29 },
      { shows: "gameplay", x: 0, y: 0.29, width: 1, height: 0.71 },
    ],
  },
];

export function layoutNamed(id: string | undefined): Layout {
  return LAYOUTS.find((l) => l.id === id) ?? LAYOUTS[0];
}

// The layout a clip gets: "Chosen for each clip" takes a small facecam when there is a face
// and the gameplay on a blurred background otherwise; a facecam layout without a face falls
// back to the blurred one.
export function resolvedLayout(id: string | undefined, hasFace: boolean): Layout {
  const chosen = layoutNamed(id);
  if (chosen.id === "auto") return layoutNamed(hasFace ? "small-facecam" : "blurred");
  if (chosen.needsFace && !hasFace) return layoutNamed("blurred");
  return chosen;
}

// The preferences new projects start from: the stored defaults, else the record's own.
export function storedDefaults(stored: unknown): ProductionPreferences {
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return { ...DEFAULT_PREFERENCES };
  return { ...DEFAULT_PREFERENCES, ...(stored as ProductionPreferences) };
}

export interface NewProjectChoices {
  resultMode: string;
  reframe: string;
  reframeLayout: string;
  introTitle: boolean;
  captions: boolean;
  profanityFilter: boolean;
  autoRender: boolean;
}

// The whole record to save: the stored one with the person's choices in it.
export function defaultsToSave(stored: unknown, choices: NewProjectChoices): ProductionPreferences {
  return { ...storedDefaults(stored), ...choices };
}

// A face box of the first frame, each value 0..1 of the frame.
export interface FaceBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface FacePreview {
  face: FaceBox | null;
  frameDataUrl: string;
}

const unit = (v: unknown) => typeof v === "number" && Number.isFinite(v) && v >= 0 && v <= 1;

// The answer of detect_preview_face: the frame as a JPEG data address and the largest face, or
// null when the answer is not one. A face box outside the frame counts as no face.
export function readFacePreview(raw: unknown): FacePreview | null {
  if (typeof raw !== "object" || raw === null) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.frameDataUrl !== "string" || !r.frameDataUrl.startsWith("data:image/jpeg;base64,")) return null;
  let face: FaceBox | null = null;
  if (typeof r.face === "object" && r.face !== null) {
    const f = r.face as Record<string, unknown>;
    if (unit(f.x) && unit(f.y) && unit(f.width) && unit(f.height) && (f.width as number) > 0 && (f.height as number) > 0)
      face = { x: f.x as number, y: f.y as number, width: f.width as number, height: f.height as number };
  }
  return { face, frameDataUrl: r.frameDataUrl };
}

// The facecam region a face stands for: the face with the head and shoulders around it (the
// face box grown by this factor about its centre), inside the frame.
export const FACECAM_SPREAD = 1.8;

export function facecamRegion(face: FaceBox): FaceBox {
  const width = Math.min(1, face.width * FACECAM_SPREAD);
  const height = Math.min(1, face.height * FACECAM_SPREAD);
  const cx = face.x + face.width / 2;
  const cy = face.y + face.height / 2;
  const x = Math.min(1 - width, Math.max(0, cx - width / 2));
  const y = Math.min(1 - height, Math.max(0, cy - height / 2));
  return { x, y, width, height };
}

// How a part of the output shows its region of the frame: the frame scaled to cover the part
// (as the renderer's "cover" fit does), its region centred. Sizes and offsets in pixels of
// the part's box of `boxWidth` x `boxHeight`, for a frame of `frameWidth` x `frameHeight`.
export function coverRegion(
  region: FaceBox,
  frameWidth: number,
  frameHeight: number,
  boxWidth: number,
  boxHeight: number,
): { width: number; height: number; left: number; top: number } {
  const regionWidth = Math.max(1e-6, region.width * frameWidth);
  const regionHeight = Math.max(1e-6, region.height * frameHeight);
  const scale = Math.max(boxWidth / regionWidth, boxHeight / regionHeight);
  const width = frameWidth * scale;
  const height = frameHeight * scale;
  const centreX = (region.x + region.width / 2) * width;
  const centreY = (region.y + region.height / 2) * height;
  const clampOffset = (offset: number, size: number, box: number) => Math.min(0, Math.max(box - size, offset));
  return {
    width,
    height,
    left: clampOffset(boxWidth / 2 - centreX, width, boxWidth),
    top: clampOffset(boxHeight / 2 - centreY, height, boxHeight),
  };
}

// The width over the height of the output for an aspect choice; "As recorded" takes the frame's.
export function aspectRatio(reframe: string, frameWidth: number, frameHeight: number): number {
  const m = /^(\d+):(\d+)$/.exec(reframe);
  if (m && Number(m[2]) > 0) return Number(m[1]) / Number(m[2]);
  return frameHeight > 0 ? frameWidth / frameHeight : 16 / 9;
}

// What the preview says under the picture.
export function faceNote(preview: FacePreview, layout: Layout, faceModelChosen: boolean): string {
  if (preview.face) {
    const resolved = resolvedLayout(layout.id, true);
    return `A face was found on the first frame: clips of this video get “${resolved.label}”.`;
  }
  const why = faceModelChosen
    ? "No face was found on the first frame"
    : "No face can be found without a face detection model (choose one under Local AI)";
  const resolved = resolvedLayout(layout.id, false);
  return `${why}: clips without a face get “${resolved.label}”.`;
}
