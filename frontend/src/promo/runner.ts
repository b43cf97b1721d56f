// Asking the program for promo videos. The program renders a promo only while the page asks for
// it (render_roda_vezezu_promo answers when the promo is done); a promo it puts back in line
// (after Continue, or when its paused project continues) waits until the page asks again, so
// the runner watches the promos' states and asks again for each one that went back in line.
// One runner serves the main window: the project page and the renders page ask through it.
import { call, errorText } from "../bridge";
import { on } from "../events";
import { needsRequestAgain, promoRequest, requestFromParts } from "../promo";
import type { PromoRequest } from "../promo";
import type { ArtifactBundle, ClipRenderState, Highlight } from "../records";
import { entryKey } from "../render_queue";

export interface PromoOutcome {
  ok: boolean;
  // The program's words when the promo could not be made.
  text: string;
}

export class PromoRunner {
  private readonly asked = new Set<string>();
  private readonly seen = new Map<string, string>();
  private readonly listeners = new Set<(outcome: PromoOutcome, localId: string) => void>();

  constructor() {
    on("roda-vezezu-render-state", (state) => this.saw(state));
    void call("get_all_roda_vezezu_render_states", {})
      .then((states) => {
        for (const s of states) if (!this.seen.has(entryKey(s.localId, s.clipId))) this.seen.set(entryKey(s.localId, s.clipId), s.status);
      })
      .catch(() => {
        // Without the states the runner learns them from the events.
      });
  }

  // Told of every promo's end that the runner asked for.
  onOutcome(listener: (outcome: PromoOutcome, localId: string) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Asks for the promo of a highlight from its rendered clip.
  make(localId: string, highlight: Pick<Highlight, "id" | "title" | "start_sec" | "end_sec">, clip: ClipRenderState | undefined, hook?: string) {
    const request = promoRequest(localId, highlight, clip, hook);
    if ("problem" in request) return this.tell({ ok: false, text: request.problem }, localId);
    return this.ask(request);
  }

  // Continues a project's interrupted promos: the program puts them back in line, and the
  // runner asks for each as its state comes back.
  async continueProject(localId: string): Promise<void> {
    try {
      await call("continue_roda_vezezu_renders", { localId });
    } catch (reason) {
      this.tell({ ok: false, text: errorText(reason) }, localId);
    }
  }

  private async ask(request: PromoRequest): Promise<void> {
    const key = entryKey(request.localId, `rodavezezu-promo-${request.sourceClipId}`);
    if (this.asked.has(key)) return;
    this.asked.add(key);
    try {
      await call("render_roda_vezezu_promo", { request });
      this.tell({ ok: true, text: "" }, request.localId);
    } catch (reason) {
      this.tell({ ok: false, text: errorText(reason) }, request.localId);
    } finally {
      this.asked.delete(key);
    }
  }

  private tell(outcome: PromoOutcome, localId: string): void {
    for (const listener of this.listeners) listener(outcome, localId);
  }

  private saw(state: ClipRenderState): void {
    const key = entryKey(state.localId, state.clipId);
    const before = this.seen.get(key);
    this.seen.set(key, state.status);
    if (!needsRequestAgain(before, state.status) || this.asked.has(key)) return;
    void this.askAgain(state);
  }

  private async askAgain(state: ClipRenderState): Promise<void> {
    const source = state.clipId.slice("rodavezezu-promo-".length);
    try {
      const [bundle, clips] = await Promise.all([
        call("load_task_artifacts", { localId: state.localId }),
        call("get_clip_render_states", { localId: state.localId }),
      ]);
      const request = requestFromParts(state.localId, source, highlightsOf(bundle), clips);
      if ("problem" in request) return this.tell({ ok: false, text: request.problem }, state.localId);
      await this.ask(request);
    } catch (reason) {
      this.tell({ ok: false, text: errorText(reason) }, state.localId);
    }
  }
}

function highlightsOf(bundle: ArtifactBundle): Highlight[] {
  const list = Array.isArray(bundle?.manifest?.highlights) ? bundle.manifest.highlights : [];
  return list.filter((x): x is Highlight => typeof x === "object" && x !== null && typeof x.id === "string");
}

let runner: PromoRunner | null = null;

// The main window's runner, made on first use.
export function promoRunner(): PromoRunner {
  runner ??= new PromoRunner();
  return runner;
}
