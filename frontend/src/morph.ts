// Bringing a shown piece of the page up to date in place: `morph(shown, fresh)` changes the
// nodes on screen to match a freshly built copy, keeping every node whose kind still fits, so
// a button under the pointer stays the same button while its row's progress moves (a button
// replaced between the press and the release of a click never gets the click).
//
// A control (button, input, select, link) is kept only when it does the same as before: the
// same tag, the same `data-action` and the same label; otherwise the fresh one takes its place,
// with the fresh one's handlers. Other elements are kept when their tag matches and get the
// fresh attributes and children. The fresh copy is consumed.
//
// A control that comes in where another stood, or that is enabled now, is marked as arriving
// (arrival.ts): it takes no click for a short moment, so a click meant for what stood there
// before never lands on it.
import { ARRIVING, markArrived, markControlsIn } from "./arrival";

const CONTROLS = new Set(["BUTTON", "INPUT", "SELECT", "TEXTAREA", "A", "VIDEO", "IMG"]);

function sameControl(a: Element, b: Element): boolean {
  if (a.tagName !== b.tagName) return false;
  if ((a as HTMLElement).dataset?.action !== (b as HTMLElement).dataset?.action) return false;
  if (a.tagName === "IMG" || a.tagName === "VIDEO") return a.getAttribute("src") === b.getAttribute("src");
  return a.textContent === b.textContent;
}

function syncAttributes(shown: Element, fresh: Element): void {
  const enabled = shown.hasAttribute("disabled") && !fresh.hasAttribute("disabled");
  for (const name of shown.getAttributeNames())
    if (!fresh.hasAttribute(name) && name !== ARRIVING) shown.removeAttribute(name);
  for (const name of fresh.getAttributeNames()) {
    const value = fresh.getAttribute(name)!;
    if (shown.getAttribute(name) !== value) shown.setAttribute(name, value);
  }
  if (enabled && CONTROLS.has(shown.tagName)) markArrived(shown);
}

function replace(shown: Node, fresh: Node): Node {
  shown.parentNode?.replaceChild(fresh, shown);
  markControlsIn(fresh);
  return fresh;
}

// Returns the node that stands on screen afterwards (`shown`, or `fresh` when it replaced it).
export function morph(shown: Node, fresh: Node): Node {
  if (shown.nodeType === Node.TEXT_NODE && fresh.nodeType === Node.TEXT_NODE) {
    if (shown.nodeValue !== fresh.nodeValue) shown.nodeValue = fresh.nodeValue;
    return shown;
  }
  if (!(shown instanceof Element) || !(fresh instanceof Element) || shown.tagName !== fresh.tagName)
    return replace(shown, fresh);
  if (CONTROLS.has(shown.tagName)) {
    if (!sameControl(shown, fresh)) return replace(shown, fresh);
    syncAttributes(shown, fresh);
    // An element's own style (a bar's width) is an attribute too.
    return shown;
  }
  syncAttributes(shown, fresh);
  const freshChildren = [...fresh.childNodes];
  let i = 0;
  for (; i < freshChildren.length; i++) {
    const current = shown.childNodes[i];
    if (current) morph(current, freshChildren[i]);
    else {
      shown.appendChild(freshChildren[i]);
      markControlsIn(freshChildren[i]);
    }
  }
  while (shown.childNodes.length > freshChildren.length) shown.removeChild(shown.lastChild!);
  return shown;
}
