// The library's figures beside the projects page's title: the highlights, the length of video
// and the disk the recordings take, over the projects on the list. Asked for again when the
// list changes or a project's highlights do, at most every few seconds (the program reads every
// project's analysis for it). What the figures say of each project is handed on to `learned`
// (the projects' rows take their highlights from it after a restart).
import { call } from "../bridge";
import { h } from "../dom";
import { on } from "../events";
import { LatestOnly } from "../latest_only";
import { type LibraryStats, librarySummary, readLibraryStats } from "../library";

const AT_MOST_EVERY_MS = 5000;

export function libraryLine(
  learned: (stats: LibraryStats[]) => void = () => undefined,
): { element: HTMLElement; refresh(shown: Map<string, string>): void; dispose(): void } {
  const element = h("span", { class: "count library", id: "library-figures", attrs: { "aria-live": "polite" } });
  const latest = new LatestOnly();
  let last = -Infinity;
  let waiting = 0;
  // The projects on the list, each with its recording's path.
  let wanted = new Map<string, string>();

  async function ask(): Promise<void> {
    last = performance.now();
    const ticket = latest.begin();
    let stats;
    try {
      stats = readLibraryStats(await call("get_project_library_stats", {}));
    } catch {
      return;
    }
    if (!latest.isLatest(ticket)) return;
    learned(stats);
    const text = librarySummary(stats, new Set(wanted.keys()), (id) => wanted.get(id));
    element.textContent = text ?? "";
    element.hidden = !text;
  }

  function refresh(shown: Map<string, string>): void {
    wanted = shown;
    if (waiting) return;
    const wait = Math.max(0, last + AT_MOST_EVERY_MS - performance.now());
    waiting = window.setTimeout(() => {
      waiting = 0;
      void ask();
    }, wait);
  }
  const unlisten = [
    on("task-clips-updated", () => refresh(wanted)),
    on("task-progress", (p) => {
      if (p.status === "completed") refresh(wanted);
    }),
  ];
  return {
    element,
    refresh,
    dispose() {
      for (const off of unlisten) off();
      window.clearTimeout(waiting);
    },
  };
}
