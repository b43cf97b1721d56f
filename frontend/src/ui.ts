// Shared pieces of the pages: the message bar, the confirmation dialog, progress bars and
// local-file addresses.
//
// Messages go to one bar at the foot of the window whose height is kept whether it shows a
// message or not, so a message that comes or goes never moves what is under the pointer. It
// shows the newest message; older errors wait behind it until dismissed. A message belongs to
// the page that raised it: when the person goes to another page its messages go, and a page
// that answers after it was left says nothing on the next one.
import { errorText } from "./bridge";
import { button, clear, h } from "./dom";
import { percent } from "./format";

type Kind = "error" | "info";
interface Message {
  text: string;
  kind: Kind;
  scope: number;
  // What the message is about: a new message of the same topic replaces the older ones.
  topic?: string;
}

let bar: HTMLElement | null = null;
let held: Message[] = [];
let scope = 0;
const INFO_MS = 6000;
const KEPT = 8;

export function messageStrip(): HTMLElement {
  bar ??= h("div", { id: "messages", class: "messages", attrs: { "aria-live": "polite" } });
  return bar;
}

function draw(): void {
  const box = messageStrip();
  clear(box);
  const top = held[held.length - 1];
  if (!top) return;
  const item = h("div", { class: `message message-${top.kind}`, role: top.kind === "error" ? "alert" : "status" });
  item.append(h("span", { class: "message-text", title: top.text }, top.text));
  if (held.length > 1) item.append(h("span", { class: "message-more" }, `${held.length - 1} more`));
  item.append(
    button("Dismiss", () => drop(top), { class: "quiet", attrs: { "aria-label": "Dismiss message" } }),
  );
  box.append(item);
}

function drop(message: Message): void {
  held = held.filter((m) => m !== message);
  draw();
}

function show(text: string, kind: Kind, owner: number, topic?: string): void {
  if (owner !== scope) return;
  const message: Message = { text, kind, scope: owner, topic };
  // A passing message never hides an error for good: it leaves after a while.
  const kept = held.filter((m) => m.kind === "error" && (topic === undefined || m.topic !== topic));
  held = [...kept, message].slice(-KEPT);
  draw();
  if (kind === "info") setTimeout(() => drop(message), INFO_MS);
}

// The page shown in the window changed: the messages of the one before go with it.
export function newMessageScope(): void {
  scope += 1;
  held = [];
  draw();
}

// Shows a message of the page shown now; errors stay until dismissed, other messages for a while.
export function notify(text: string, kind: Kind = "info"): void {
  show(text, kind, scope);
}

// Runs a command's promise and shows its failure as the program says it: "<what>: <text>".
export async function attempt<T>(what: string, work: () => Promise<T>): Promise<T | undefined> {
  return runShown(what, work, scope);
}

async function runShown<T>(what: string, work: () => Promise<T>, owner: number, topic?: string): Promise<T | undefined> {
  try {
    return await work();
  } catch (reason) {
    show(`${what}: ${errorText(reason)}`, "error", owner, topic);
    return undefined;
  }
}

export interface PageMessages {
  notify(text: string, kind?: Kind, topic?: string): void;
  attempt<T>(what: string, work: () => Promise<T>, topic?: string): Promise<T | undefined>;
}

// The message functions of the page being built now: what it says after the person left it is
// not shown on the page they went to.
export function pageMessages(): PageMessages {
  const owner = scope;
  return {
    notify: (text, kind = "info", topic) => show(text, kind, owner, topic),
    attempt: (what, work, topic) => runShown(what, work, owner, topic),
  };
}

// A modal question; resolves true for the confirming button. Escape and Cancel answer false.
export function confirmDialog(title: string, lines: string[], confirmLabel: string, danger = true): Promise<boolean> {
  return new Promise((resolve) => {
    const dialog = h("dialog", { class: "confirm", attrs: { "aria-labelledby": "confirm-title" } });
    const done = (answer: boolean) => {
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    const cancel = button("Cancel", () => done(false), { attrs: { "data-action": "cancel" } });
    const ok = button(confirmLabel, () => done(true), {
      class: danger ? "danger" : "primary",
      attrs: { "data-action": "confirm" },
    });
    dialog.append(
      h("h2", { id: "confirm-title" }, title),
      ...lines.map((line) => h("p", {}, line)),
      h("div", { class: "dialog-buttons" }, cancel, ok),
    );
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      done(false);
    });
    document.body.append(dialog);
    dialog.showModal();
    cancel.focus();
  });
}

export function progressBar(fraction: number, label: string): HTMLElement {
  const f = Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0;
  const bar = h("div", {
    class: "bar",
    role: "progressbar",
    attrs: {
      "aria-label": label,
      "aria-valuemin": "0",
      "aria-valuemax": "100",
      "aria-valuenow": String(Math.floor(f * 100)),
      "aria-valuetext": percent(f),
    },
  });
  const fill = h("div", { class: "bar-fill" });
  fill.style.width = `${f * 100}%`;
  bar.append(fill);
  return bar;
}

// A bar with the share done and the time left beside it ("about 3 minutes left"), for every
// long job the pages show.
export function progressLine(fraction: number, label: string, left: string | null): HTMLElement {
  return h(
    "div",
    { class: "progress-line" },
    progressBar(fraction, label),
    h("span", { class: "time-left", attrs: { "data-role": "time-left" } }, left ?? ""),
  );
}

// The address of a local file the program allowed the page to show.
export function assetUrl(path: string): string {
  return "asset://localhost" + path.split("/").map(encodeURIComponent).join("/");
}

// A picture with a placeholder when it is missing or cannot be loaded.
export function cover(path: string | null, alt: string, cls = "cover"): HTMLElement {
  const box = h("div", { class: cls });
  if (!path) {
    box.classList.add("cover-missing");
    box.setAttribute("aria-hidden", "true");
    return box;
  }
  const img = h("img", { attrs: { alt, loading: "lazy", decoding: "async" } });
  img.addEventListener("error", () => {
    clear(box);
    box.classList.add("cover-missing");
  });
  img.src = assetUrl(path);
  box.append(img);
  return box;
}
