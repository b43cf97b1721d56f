// "Add from a link…": the form for an MP4 file, an HLS playlist or a YouTube or Twitch video,
// with its own check of the link in the program's words (instead of the engine's validation
// bubble), the linked video's preview in a player before it is imported (only the latest
// link's answer shows), and the import itself.
import { call, errorText } from "../../bridge";
import { button, h } from "../../dom";
import { LatestOnly } from "../../latest_only";
import { importRequest, linkProblem, previewRequest, previewSummary, readPreview } from "../../url_import";
import type { PageMessages } from "../../ui";

// What the preview's line says for the program's answer, and the address the player loads.
export function previewLine(answer: unknown): { text: string; playbackUrl: string | null } {
  const found = readPreview(answer);
  if (!found) return { text: "No preview: the answer could not be read.", playbackUrl: null };
  return { text: previewSummary(found), playbackUrl: found.playbackUrl };
}

function linkPreview(): { element: HTMLElement; show(link: string): Promise<void>; clear(): void } {
  const latest = new LatestOnly();
  const status = h("p", { class: "link-preview-status", id: "link-preview-status", attrs: { "aria-live": "polite" } });
  const video = h("video", {
    id: "link-preview-video",
    attrs: { controls: "", preload: "metadata", muted: "", "aria-label": "Preview of the linked video", hidden: "" },
  }) as HTMLVideoElement;
  const clear = () => {
    latest.cancel();
    video.hidden = true;
    video.removeAttribute("src");
    video.load();
    status.textContent = "";
  };
  const show = async (link: string) => {
    const ticket = latest.begin();
    status.textContent = "Looking up the video…";
    video.hidden = true;
    let answer: unknown;
    try {
      answer = await call("resolve_url_preview", { request: previewRequest(link) });
    } catch (reason) {
      if (latest.isLatest(ticket)) status.textContent = `No preview: ${errorText(reason)}`;
      return;
    }
    if (!latest.isLatest(ticket)) return;
    const line = previewLine(answer);
    status.textContent = line.text;
    if (!line.playbackUrl) return;
    video.src = line.playbackUrl;
    video.hidden = false;
  };
  return { element: h("div", { class: "link-preview", id: "link-preview" }, video, status), show, clear };
}

export function linkForm(say: PageMessages, reload: () => Promise<void>): { element: HTMLFormElement; toggle(): void } {
  const input = h("input", {
    id: "link-url",
    attrs: { type: "text", inputmode: "url", placeholder: "https://…", "aria-label": "Video link", autocomplete: "off", spellcheck: "false" },
  }) as HTMLInputElement;
  const analyse = h("input", { id: "link-analyse", attrs: { type: "checkbox" } }) as HTMLInputElement;
  analyse.checked = true;
  const problem = h("p", { class: "link-problem", id: "link-problem", attrs: { "aria-live": "polite" } });
  const preview = linkPreview();
  const form = h(
    "form",
    { class: "link-form", id: "link-form", attrs: { hidden: "", novalidate: "" } },
    h("label", { attrs: { for: "link-url" } }, "An MP4 file, an HLS playlist (.m3u8), or a YouTube or Twitch video"),
    input,
    h("label", {}, analyse, " Find highlights when the video has arrived"),
    problem,
    preview.element,
    h(
      "div",
      { class: "link-buttons" },
      button("Preview", () => showPreview(), { id: "link-preview-button" }),
      h("button", { attrs: { type: "submit" }, class: "primary", id: "link-import" }, "Import"),
    ),
  ) as HTMLFormElement;
  const checked = (): string | null => {
    const text = linkProblem(input.value);
    problem.textContent = text ?? "";
    input.setAttribute("aria-invalid", text ? "true" : "false");
    return text ? null : input.value;
  };
  const showPreview = () => {
    const link = checked();
    if (link !== null) void preview.show(link);
  };
  input.addEventListener("change", () => {
    if (linkProblem(input.value) === null) showPreview();
    else preview.clear();
  });
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const link = checked();
    if (link !== null) void importLink(link);
  });
  async function importLink(link: string): Promise<void> {
    const started = await say.attempt("Import the link", () => call("start_url_import", { request: importRequest(link, analyse.checked) }));
    if (!started) return;
    await reload();
    input.value = "";
    preview.clear();
    form.hidden = true;
  }
  const toggle = () => {
    form.hidden = !form.hidden;
    if (!form.hidden) input.focus();
  };
  return { element: form, toggle };
}
