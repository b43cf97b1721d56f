// A control that appears under the pointer takes no click for a short moment: when a row's
// state changes and another control takes the place of the one the person was about to press
// ("Continue" where "Pause" stood), the click meant for the old one is dropped instead of
// landing on the new one.
//
// Controls are marked when they arrive (morph marks a control that replaced another, or one
// that was disabled and is enabled now); one listener on the document, in the capture phase,
// drops clicks on a control whose mark is younger than ARRIVAL_MS. The mark is also the
// attribute `data-arriving` while it lasts, so that what drives the page can wait for it as a
// person waits to see the new button.
//
//   installArrivalGuard(document);   // once, at the start of the page
//   markArrived(button);             // a control that just took another's place

export const ARRIVAL_MS = 700;
export const ARRIVING = "data-arriving";

const arrivedAt = new WeakMap<Element, number>();

// Whether a control marked at `marked` still refuses a click at `now`.
export function stillArriving(marked: number | undefined, now: number): boolean {
  return marked !== undefined && now - marked < ARRIVAL_MS;
}

export function markArrived(control: Element, now = performance.now()): void {
  arrivedAt.set(control, now);
  control.setAttribute(ARRIVING, "");
  setTimeout(() => {
    if (!stillArriving(arrivedAt.get(control), performance.now() + 1)) control.removeAttribute(ARRIVING);
  }, ARRIVAL_MS);
}

const CONTROL_SELECTOR = "button, a[href], input, select, textarea";
const CONTROL_TAGS = new Set(["BUTTON", "INPUT", "SELECT", "TEXTAREA"]);
const isControl = (e: Element) => CONTROL_TAGS.has(e.tagName) || (e.tagName === "A" && e.hasAttribute("href"));

// Marks the controls a node holds (the node itself when it is one).
export function markControlsIn(node: Node, now = performance.now()): void {
  if (!(node instanceof Element)) return;
  if (isControl(node)) markArrived(node, now);
  for (const child of node.childNodes) markControlsIn(child, now);
}

export function installArrivalGuard(doc: Document): void {
  doc.addEventListener(
    "click",
    (e) => {
      const target = e.target instanceof Element ? e.target.closest(CONTROL_SELECTOR) : null;
      if (!target || !stillArriving(arrivedAt.get(target), performance.now())) return;
      e.preventDefault();
      e.stopImmediatePropagation();
    },
    true,
  );
}
