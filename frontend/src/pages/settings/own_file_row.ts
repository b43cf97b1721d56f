// One row of the settings' local servers and models: the file under the name the program's
// messages use, the state of its runtime package or download, a download where one can be had
// (kept in its place while it runs, so that nothing moves under the pointer; its bar below),
// the user's own file (chosen in a file dialog, checked by the program, or forgotten), and the
// program's refusal of a choice beside the file it names.
import { button, h } from "../../dom";
import { inSentence, ownFileLine, type OwnFile, type OwnFileSlotInfo, type RuntimeOffer } from "../../local_ai_choices";

export interface OwnFileRow {
  info: OwnFileSlotInfo;
  file: OwnFile | undefined;
  offer: RuntimeOffer | null;
  // The download's bar, where the row has one ("whisper", "gemma").
  progress: string | undefined;
  // A download that can be started, and whether it runs now.
  download: { running: boolean } | null;
  refusal: string | undefined;
}

export interface OwnFileActions {
  download(): void;
  choose(): void;
  forget(): void;
}

export function ownFileRow(r: OwnFileRow, actions: OwnFileActions): HTMLElement {
  const { info, file, offer } = r;
  const row = h(
    "div",
    { class: "status-line own-file", attrs: { "data-slot": info.slot } },
    h("span", { class: "status-name", title: info.hint }, info.label),
  );
  if (offer) row.append(h("span", { class: `status-value state${offer.installed ? " ok" : ""}`, attrs: { "data-role": "state" } }, offer.text));
  if (offer?.hint) row.append(h("span", { class: "hint", attrs: { title: offer.hint.detail } }, offer.hint.text));
  else if (r.progress) row.append(h("div", { class: "download-progress", attrs: { "data-download": r.progress } }));
  if (r.download) {
    const b = button(r.download.running ? "Downloading…" : "Download", actions.download, {
      attrs: { "aria-label": `Download the ${inSentence(info.label)}`, "data-action": "download" },
    });
    b.disabled = r.download.running;
    row.append(b);
  }
  row.append(
    button("Choose…", actions.choose, { id: `own-${info.slot}-choose`, attrs: { "aria-label": `Choose your ${info.label.toLowerCase()}` } }),
  );
  if (file)
    row.append(
      button("Forget", actions.forget, {
        class: "quiet",
        id: `own-${info.slot}-forget`,
        attrs: { "aria-label": `Forget your ${info.label.toLowerCase()}` },
      }),
    );
  row.append(
    h(
      "p",
      { class: "own-line" },
      h("span", { class: "hint" }, "Your own file: "),
      h("span", { class: `status-value chosen${file ? " ok" : ""}`, id: `own-${info.slot}-value` }, ownFileLine(file)),
    ),
  );
  if (r.refusal) row.append(h("p", { class: "error", id: `own-${info.slot}-error`, role: "alert" }, r.refusal));
  return row;
}
