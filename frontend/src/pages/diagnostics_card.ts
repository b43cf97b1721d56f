// Sending the diagnostic logs from the settings' usage-analytics card: what is sent, asked once
// more before anything leaves, the files sent five at a time until none is left, and the answer.
import { call, errorText } from "../bridge";
import { button, h } from "../dom";
import { MAX_CALLS, addUp, cannotSend, readUploadSummary, sendAgain, uploadText } from "../diagnostics";
import type { UploadSummary } from "../diagnostics";
import type { Config } from "../records";
import { confirmDialog } from "../ui";

export const DIAGNOSTICS_CONSENT =
  "Diagnostic logs help Kestrova's makers find out what went wrong. Sending them sends Kestrova's own daily logs " +
  "of the days before today, the logs of the local servers, and crash reports, each file once. File paths, " +
  "addresses and other names in the logs are replaced by <redacted> before they leave; no video, sound or key is sent.";

export function diagnosticsSection(config: () => Partial<Config> | null): HTMLElement {
  const today = h("input", { id: "diagnostics-today", attrs: { type: "checkbox" } }) as HTMLInputElement;
  const result = h("p", { id: "diagnostics-result", attrs: { "aria-live": "polite" } });
  const send = button("Send diagnostic logs…", () => void run(), { id: "send-diagnostics" });
  const why = h("p", { class: "hint", id: "diagnostics-unavailable" });

  const sync = () => {
    const reason = cannotSend(config());
    send.disabled = reason !== null;
    why.textContent = reason ?? "";
    why.hidden = reason === null;
  };

  async function run(): Promise<void> {
    const sure = await confirmDialog(
      "Send diagnostic logs?",
      [
        DIAGNOSTICS_CONSENT,
        today.checked ? "Today's log is sent too, as it stands now." : "Today's log is not sent.",
      ],
      "Send",
    );
    if (!sure) return;
    send.disabled = true;
    result.classList.remove("error");
    result.textContent = "Sending…";
    let total: UploadSummary = { attempted: 0, uploaded: 0, skipped: 0 };
    try {
      for (let i = 0; i < MAX_CALLS; i++) {
        const round = readUploadSummary(await call("upload_pending_client_logs", { request: { includeCurrentDay: today.checked } }));
        total = addUp(total, round);
        // Today's log is sent again by every call that includes it: one call is enough then.
        if (!sendAgain(round) || today.checked) break;
        result.textContent = `Sending… ${total.uploaded} files so far`;
      }
      result.textContent = uploadText(total);
    } catch (reason) {
      result.textContent = `Diagnostic logs: ${errorText(reason)}`;
      result.classList.add("error");
    } finally {
      sync();
    }
  }

  sync();
  const element = h(
    "div",
    { class: "subsection", attrs: { role: "group", "aria-labelledby": "diagnostics-title" } },
    h("h3", { id: "diagnostics-title" }, "Diagnostic logs"),
    h("p", { class: "hint", id: "diagnostics-consent" }, DIAGNOSTICS_CONSENT),
    h("div", { class: "check" }, today, h("label", { attrs: { for: "diagnostics-today" } }, "Include today's log")),
    why,
    send,
    result,
  );
  // The settings page tells the section when usage analytics was switched.
  element.addEventListener("settings-changed", sync);
  return element;
}
