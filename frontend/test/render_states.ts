// Test support: a clip render's or promo video's state as the program sends it, with the given
// fields changed.
import type { ClipRenderState } from "../src/records";

export function renderState(fields: Partial<ClipRenderState>): ClipRenderState {
  return {
    localId: "p",
    clipId: "clip-1",
    status: "queued",
    progress: 0,
    outputPath: null,
    previewRequired: false,
    previewPath: null,
    error: null,
    updatedAt: "t",
    ...fields,
  };
}
