// The fields of the clip editor: each segment's title and its place in the source (with "Play
// from here"), and each caption line's text and times in the clip. A field writes into the
// editor's project as it is typed; a field that is not a time yet leaves the spec without a
// number, which the editor's check then names.
import { button, clear, field, h } from "../../dom";
import { parseSeconds, secondsText } from "../../edit_checks";

export type Obj = { [key: string]: unknown };
export const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
export const list = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isObj) : []);

// A segment keeps its length in the clip equal to its span of the source when it has one.
export function keepTargetLength(segment: Obj): void {
  if (typeof segment.targetDurationMs !== "number") return;
  const start = segment.sourceStartMs, end = segment.sourceEndMs;
  if (typeof start === "number" && typeof end === "number" && end > start) segment.targetDurationMs = end - start;
}

function timeField(label: string, owner: Obj, key: string, changed: () => void, onValue?: () => void): HTMLElement {
  const input = h("input", { attrs: { type: "text", inputmode: "decimal", size: "8" } });
  input.value = typeof owner[key] === "number" ? secondsText(owner[key] as number) : "";
  input.addEventListener("input", () => {
    const value = parseSeconds(input.value);
    input.setAttribute("aria-invalid", value === null ? "true" : "false");
    if (value === null) delete owner[key];
    else owner[key] = value;
    onValue?.();
    changed();
  });
  return field(label, input);
}

function textField(label: string, owner: Obj, key: string, changed: () => void, onValue?: () => void): HTMLElement {
  const input = h("input", { attrs: { type: "text", size: "40" } });
  input.value = typeof owner[key] === "string" ? (owner[key] as string) : "";
  input.addEventListener("input", () => {
    owner[key] = input.value;
    onValue?.();
    changed();
  });
  return field(label, input);
}

export function showSegments(box: HTMLElement, spec: Obj, changed: () => void, seek: (ms: unknown) => void): void {
  clear(box);
  list(spec.segments).forEach((segment, i) => {
    const keep = () => keepTargetLength(segment);
    box.append(
      h(
        "fieldset",
        { class: "edit-segment", attrs: { "data-segment": String(i + 1) } },
        h("legend", {}, `Segment ${i + 1}`),
        textField("Title", segment, "title", changed),
        h(
          "div",
          { class: "inline" },
          timeField("Starts in the source at (s)", segment, "sourceStartMs", changed, keep),
          timeField("Ends at (s)", segment, "sourceEndMs", changed, keep),
        ),
        button("Play from here", () => seek(segment.sourceStartMs), { class: "small" }),
      ),
    );
  });
  if (!box.firstChild) box.append(h("p", { class: "hint" }, "This clip has no segments."));
}

export function showCaptions(box: HTMLElement, spec: Obj, changed: () => void): void {
  clear(box);
  for (const track of list(spec.captions))
    list(track.items).forEach((item, i) => {
      box.append(
        h(
          "fieldset",
          { class: "edit-caption", attrs: { "data-caption": String(i + 1) } },
          h("legend", {}, `Caption ${i + 1}`),
          // Word timings belong to the words as they were spoken; edited text drops them.
          textField("Text", item, "text", changed, () => delete item.words),
          h("div", { class: "inline" }, timeField("From (s in the clip)", item, "startMs", changed), timeField("To (s)", item, "endMs", changed)),
        ),
      );
    });
  if (!box.firstChild) box.append(h("p", { class: "hint" }, "This clip has no captions."));
}
