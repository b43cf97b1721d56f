// What each render is of, as the renders page names it: the highlight's title from its
// project's analysis (read once per project), or its saved edit's title once the clip was
// edited (read once per clip, and again when the editor says it saved). A row shows its clip's
// id until then.
import { call } from "../../bridge";
import { editOf } from "../../clip_edit";
import { on } from "../../events";
import { highlightTitle } from "../../highlight_words";
import type { ArtifactBundle } from "../../records";

// The titles of a project's highlights, from its analysis.
export function titlesOf(bundle: ArtifactBundle | null | undefined): Map<string, string> {
  const names = new Map<string, string>();
  for (const x of Array.isArray(bundle?.manifest?.highlights) ? bundle!.manifest.highlights : [])
    if (x && typeof x.id === "string" && typeof x.title === "string" && x.title) names.set(x.id, highlightTitle(x.title));
  return names;
}

export class RenderTitles {
  private readonly analysed = new Map<string, Map<string, string>>();
  private readonly edited = new Map<string, string>();
  private readonly asked = new Set<string>();
  private readonly unlisten = on("clip-edited", (e) => {
    if (!e.title) return;
    this.edited.set(`${e.localId}\u0000${e.clipId}`, e.title);
    this.changed(e.localId);
  });

  constructor(private readonly changed: (localId: string) => void) {}

  title(localId: string, highlightId: string): string {
    return this.edited.get(`${localId}\u0000${highlightId}`) || this.analysed.get(localId)?.get(highlightId) || highlightId;
  }

  // The project's titles, asked for once.
  async readProject(localId: string): Promise<void> {
    if (this.analysed.has(localId)) return;
    this.analysed.set(localId, new Map());
    const bundle = await call("load_task_artifacts", { localId }).catch(() => null);
    this.analysed.set(localId, titlesOf(bundle));
    this.changed(localId);
  }

  // A rendered clip's saved edit, asked for once.
  async readEdit(localId: string, clipId: string): Promise<void> {
    const key = `${localId}\u0000${clipId}`;
    if (this.asked.has(key)) return;
    this.asked.add(key);
    const opened = await call("load_edit_project", { localId, clipId }).catch(() => null);
    const title = editOf(opened?.editProject)?.title;
    if (!title) return;
    this.edited.set(key, title);
    this.changed(localId);
  }

  dispose(): void {
    this.unlisten();
  }
}
