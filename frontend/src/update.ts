// The update prompt: at start the main window asks the service whether a newer version is
// offered; an offer is shown with its notes and installed, on the user's word, by the update
// helper, which takes over while the program quits. A required update offers no "Later".
import { call, errorText } from "./bridge";
import { append, button, h } from "./dom";
import type { UpdateHelperState } from "./records";
import { confirmDialog } from "./ui";

export interface Offer {
  version: string;
  force: boolean;
  downloadUrl: string;
  sha256: string;
  sizeBytes?: number;
  releaseNotes?: string;
}

type Obj = { [key: string]: unknown };
const text = (o: Obj, key: string) => (typeof o[key] === "string" ? (o[key] as string).trim() : "");

// Numeric parts compared in order ("2.10.0" is newer than "2.9.3"); a part that is not a
// number compares as 0.
export function newerVersion(offered: string, current: string): boolean {
  const parts = (v: string) => v.replace(/^v/i, "").split(/[.+-]/).map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
  const a = parts(offered), b = parts(current);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0, y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}

// What the service's answer offers: a newer version with an https download and its SHA-256
// digest, or nothing. Anything else in the answer is the service's and is not read.
export function offerOf(answer: unknown, currentVersion: string): Offer | null {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) return null;
  const o = answer as Obj;
  const version = text(o, "version");
  const downloadUrl = text(o, "downloadUrl");
  const sha256 = text(o, "sha256").toLowerCase();
  if (!version || !newerVersion(version, currentVersion)) return null;
  if (!downloadUrl.startsWith("https://") || !/^[0-9a-f]{64}$/.test(sha256)) return null;
  const offer: Offer = { version, force: o.force === true, downloadUrl, sha256 };
  if (typeof o.sizeBytes === "number" && Number.isSafeInteger(o.sizeBytes) && o.sizeBytes > 0) offer.sizeBytes = o.sizeBytes;
  const notes = text(o, "releaseNotes");
  if (notes) offer.releaseNotes = notes;
  return offer;
}

// A newer version for an installation the system's package manager keeps (the program says so
// with `packageManaged` and offers no download): the note to show instead of an offer.
export function packageManagedNote(answer: unknown, currentVersion: string): { version: string; message: string } | null {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) return null;
  const o = answer as Obj;
  const version = text(o, "version");
  if (o.packageManaged !== true || !version || !newerVersion(version, currentVersion)) return null;
  return { version, message: text(o, "packageManagedMessage") };
}

// The helper's progress in the user's words; `ready` once the program may quit for it.
export function helperStep(state: UpdateHelperState): { text: string; ready: boolean; failed: boolean } {
  switch (state.state) {
    case "helper_ready":
      return { text: "Preparing the update…", ready: false, failed: false };
    case "downloading":
      return { text: "Downloading the update…", ready: false, failed: false };
    case "verifying":
      return { text: "Checking the download…", ready: false, failed: false };
    case "ready":
    case "waiting_for_main_exit":
      return { text: "The update is ready. Kestrova restarts to install it.", ready: true, failed: false };
    case "failed":
    case "rollback":
      return {
        text: `The update failed${state.error ? `: ${state.error}` : ""}. Kestrova keeps running as it is.`,
        ready: false,
        failed: true,
      };
    default:
      return { text: "Installing the update…", ready: false, failed: false };
  }
}

const POLL_MS = 1000;

export async function checkForUpdate(serverUrl: string, locale: string | null): Promise<void> {
  if (!serverUrl.trim()) return;
  try {
    const [currentVersion, installId] = await Promise.all([
      call("plugin:app|version", {}),
      call("get_hardware_identity", {}).catch(() => ""),
    ]);
    const args: { serverUrl: string; installId: string; currentVersion: string; platform: string; locale?: string } = {
      serverUrl,
      installId,
      currentVersion,
      platform: "linux",
    };
    if (locale) args.locale = locale;
    const answer = await call("check_client_update", args);
    const offer = offerOf(answer, currentVersion);
    if (offer) showPrompt(offer, currentVersion);
    const managed = packageManagedNote(answer, currentVersion);
    if (managed) showPackageManagedNote(managed.version, managed.message);
  } catch (reason) {
    // No answer from the service is not the user's concern at start; the program logs it.
    void call("log_client_event", {
      request: { message: `update check: ${errorText(reason)}`, level: "warn", source: "page" },
    }).catch(() => undefined);
  }
}

// Where the update of a packaged installation comes from; only "OK" to close it.
export function showPackageManagedNote(version: string, message: string): HTMLDialogElement {
  const dialog = h("dialog", { class: "confirm update", id: "update-prompt", attrs: { "aria-labelledby": "update-title" } });
  const ok = button("OK", () => {
    dialog.close();
    dialog.remove();
  }, { class: "primary", attrs: { "data-action": "later" } });
  append(
    dialog,
    h("h2", { id: "update-title" }, `Kestrova ${version} is available`),
    h("p", {}, message ? `${message}.` : "Update Kestrova through the system's package manager."),
    h("div", { class: "dialog-buttons" }, ok),
  );
  document.body.append(dialog);
  dialog.showModal();
  ok.focus();
  return dialog;
}

export function showPrompt(offer: Offer, currentVersion: string): HTMLDialogElement {
  return new UpdatePrompt(offer, currentVersion).dialog;
}

// The prompt of an offered update: Update (Later only when it is not required), the helper's
// steps as it prepares, then Restart now, or quitting at once for a required update.
class UpdatePrompt {
  readonly dialog = h("dialog", { class: "confirm update", id: "update-prompt", attrs: { "aria-labelledby": "update-title" } });
  private readonly status = h("p", { class: "update-status", attrs: { "aria-live": "polite" } });
  private readonly install: HTMLButtonElement;
  private readonly later: HTMLButtonElement;
  private readonly restart: HTMLButtonElement;

  constructor(
    private readonly offer: Offer,
    private readonly currentVersion: string,
  ) {
    this.install = button(offer.force ? "Update now" : "Update", () => void this.start(), { class: "primary", attrs: { "data-action": "update" } });
    this.later = button("Later", () => this.close(), { attrs: { "data-action": "later" }, hidden: offer.force });
    this.restart = button("Restart now", () => void this.restartNow(), { class: "primary", hidden: true, attrs: { "data-action": "restart" } });
    append(
      this.dialog,
      h("h2", { id: "update-title" }, `Kestrova ${offer.version} is available`),
      h(
        "p",
        {},
        offer.force
          ? `This update is required: version ${currentVersion} can no longer be used with the service.`
          : `You have version ${currentVersion}.`,
      ),
      offer.releaseNotes ? h("p", { class: "release-notes" }, offer.releaseNotes) : null,
      this.status,
      h("div", { class: "dialog-buttons" }, this.later, this.install, this.restart),
    );
    // A required update cannot be put off with Escape.
    this.dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      if (!offer.force) this.close();
    });
    document.body.append(this.dialog);
    this.dialog.showModal();
    this.install.focus();
  }

  private close(): void {
    this.dialog.close();
    this.dialog.remove();
  }

  private async start(): Promise<void> {
    const { offer } = this;
    this.install.disabled = true;
    this.later.hidden = true;
    this.status.textContent = "Starting the update…";
    try {
      const args: Parameters<typeof call<"start_update_helper">>[1] = {
        updateMode: offer.force ? "force" : "optional",
        environment: "production",
        currentVersion: this.currentVersion,
        targetVersion: offer.version,
        downloadUrl: offer.downloadUrl,
        sha256: offer.sha256,
        silent: false,
      };
      if (offer.sizeBytes !== undefined) args.sizeBytes = offer.sizeBytes;
      if (offer.releaseNotes) args.releaseNotes = offer.releaseNotes;
      await call("start_update_helper", args);
      void this.follow();
    } catch (reason) {
      this.status.textContent = `The update could not start: ${errorText(reason)}`;
      this.install.disabled = false;
      this.later.hidden = offer.force;
    }
  }

  private async follow(): Promise<void> {
    for (;;) {
      let step;
      try {
        step = helperStep(await call("get_update_helper_state", {}));
      } catch (reason) {
        step = { text: `The update's state cannot be read: ${errorText(reason)}`, ready: false, failed: true };
      }
      this.status.textContent = step.text;
      if (step.failed) {
        this.install.disabled = false;
        this.later.hidden = this.offer.force;
        return;
      }
      if (step.ready) return this.ready();
      await new Promise((r) => setTimeout(r, POLL_MS));
    }
  }

  // A required update quits at once; the helper starts the new version afterwards.
  private async ready(): Promise<void> {
    if (this.offer.force) {
      await this.stopWorkForExit();
      await call("quit_for_update", {}).catch((r) => (this.status.textContent = errorText(r)));
      return;
    }
    this.install.hidden = true;
    this.restart.hidden = false;
    this.restart.focus();
  }

  private async restartNow(): Promise<void> {
    this.restart.disabled = true;
    if (!(await mayQuitDuringWork())) {
      this.restart.disabled = false;
      return;
    }
    await this.stopWorkForExit();
    try {
      await call("restart_for_update", {});
    } catch (reason) {
      this.status.textContent = `Kestrova could not restart for the update: ${errorText(reason)}`;
      this.restart.disabled = false;
    }
  }

  // Work that runs is saved to continue after the restart; the status says when it cannot be.
  private async stopWorkForExit(): Promise<void> {
    try {
      await call("pause_local_tasks_for_exit", {});
    } catch (reason) {
      this.status.textContent = `Running projects could not be paused: ${errorText(reason)}`;
    }
  }
}

export function quitDuringWorkQuestion(running: number): string[] {
  const what = running === 1 ? "1 project is" : `${running} projects are`;
  return [
    `${what} being analysed right now.`,
    "If Kestrova restarts now, that work is paused and continues where it stopped after the update.",
  ];
}

// Asks before a restart for the update while projects are being analysed.
async function mayQuitDuringWork(): Promise<boolean> {
  let running = 0;
  try {
    running = await call("get_running_local_task_count", {});
  } catch {
    // Not known: nothing to ask about.
  }
  if (running <= 0) return true;
  return confirmDialog("Restart while projects are being analysed?", quitDuringWorkQuestion(running), "Restart now");
}
