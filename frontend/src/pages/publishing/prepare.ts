// The publishing page's card of a clip made ready for publishing: a finished project and one of
// its highlights chosen, the clip rendered when it is not current and checked, and its file with
// its size (shown in the file manager on request).
import { call, errorText } from "../../bridge";
import { button, clear, field, h } from "../../dom";
import { bytes, fileName } from "../../format";
import type { Highlight, Task } from "../../records";
import { attempt } from "../../ui";

export function prepareCard(): HTMLElement {
  const project = h("select", { id: "publish-project" }) as HTMLSelectElement;
  const clip = h("select", { id: "publish-clip" }) as HTMLSelectElement;
  const result = h("div", { class: "prepared", id: "publish-prepared", attrs: { "aria-live": "polite" } });
  const prepare = button("Make it ready", () => void run(), { class: "primary", id: "publish-prepare" });
  const highlights = new Map<string, Highlight[]>();
  const done: Task[] = [];

  async function fillProjects(): Promise<void> {
    const tasks = (await attempt("Projects", () => call("get_tasks", {}))) ?? [];
    done.splice(0, done.length, ...tasks.filter((t) => !t.hidden && t.status === "completed"));
    clear(project);
    for (const t of done) project.append(h("option", { attrs: { value: t.localId } }, fileName(t.sourceVideoPath) || t.localId));
    if (!done.length) {
      project.append(h("option", { attrs: { value: "" } }, "No finished project yet"));
      project.disabled = clip.disabled = prepare.disabled = true;
      return;
    }
    await fillClips();
  }

  async function fillClips(): Promise<void> {
    const id = project.value;
    clear(clip);
    if (!highlights.has(id)) {
      const bundle = await attempt("Highlights", () => call("load_task_artifacts", { localId: id }));
      const list = Array.isArray(bundle?.manifest?.highlights) ? bundle!.manifest.highlights : [];
      highlights.set(id, list.filter((x) => x && typeof x.id === "string"));
    }
    const list = highlights.get(id) ?? [];
    for (const x of list) clip.append(h("option", { attrs: { value: x.id } }, x.title || x.id));
    clip.disabled = prepare.disabled = list.length === 0;
    if (!list.length) clip.append(h("option", { attrs: { value: "" } }, "This project has no highlights"));
  }

  async function run(): Promise<void> {
    const localId = project.value;
    const clipId = clip.value;
    const title = clip.selectedOptions[0]?.textContent ?? clipId;
    if (!localId || !clipId) return;
    prepare.disabled = true;
    result.setAttribute("aria-busy", "true");
    result.replaceChildren(h("p", { class: "hint" }, "Making the clip ready: it is rendered first if it is not current…"));
    try {
      const ready = await call("prepare_project_publishing_clip", { request: { localId, clipId } });
      result.replaceChildren(
        h("p", { class: "ok", id: "publish-ready-file", title: ready.sourceVideoPath }, `Ready to publish: ${title} · ${bytes(ready.sizeBytes)}`),
        h("p", { class: "hint path" }, ready.sourceVideoPath),
        button("Show file", () => void attempt("Show the clip", () => call("reveal_rendered_clip", { localId, clipId })), {
          id: "publish-reveal",
        }),
      );
    } catch (reason) {
      result.replaceChildren(h("p", { class: "error", role: "alert", id: "publish-error" }, errorText(reason)));
    } finally {
      prepare.disabled = false;
      result.removeAttribute("aria-busy");
    }
  }

  project.addEventListener("change", () => void fillClips());
  void fillProjects();
  return h(
    "section",
    { class: "card", attrs: { "aria-labelledby": "publish-prepare-title" } },
    h("h2", { id: "publish-prepare-title" }, "A clip to publish"),
    h("p", { class: "hint" }, "Kestrova renders the highlight's clip when it is not current and gives you its file to publish."),
    h("div", { class: "inline wrap" }, field("Project", project), field("Highlight", clip), prepare),
    result,
  );
}
