import assert from "node:assert/strict";
import { test } from "node:test";

// A small stand-in of the DOM's node tree, enough for morph: elements with attributes and
// children, text nodes, and the listeners a button holds.
class FakeNode {
  static TEXT_NODE = 3;
  static ELEMENT_NODE = 1;
  parentNode: FakeElement | null = null;
  constructor(readonly nodeType: number) {}
}
class FakeText extends FakeNode {
  constructor(public nodeValue: string) {
    super(3);
  }
  get textContent(): string {
    return this.nodeValue;
  }
}
class FakeElement extends FakeNode {
  readonly tagName: string;
  childNodes: FakeNode[] = [];
  attrs = new Map<string, string>();
  clicks: (() => void)[] = [];
  constructor(tag: string) {
    super(1);
    this.tagName = tag.toUpperCase();
  }
  get dataset(): { action?: string } {
    return { action: this.attrs.get("data-action") };
  }
  get textContent(): string {
    return this.childNodes.map((c) => (c as FakeText | FakeElement).textContent).join("");
  }
  get lastChild(): FakeNode | null {
    return this.childNodes[this.childNodes.length - 1] ?? null;
  }
  getAttribute(n: string) {
    return this.attrs.get(n) ?? null;
  }
  getAttributeNames() {
    return [...this.attrs.keys()];
  }
  hasAttribute(n: string) {
    return this.attrs.has(n);
  }
  setAttribute(n: string, v: string) {
    this.attrs.set(n, v);
  }
  removeAttribute(n: string) {
    this.attrs.delete(n);
  }
  appendChild(c: FakeNode) {
    c.parentNode?.removeChild(c);
    c.parentNode = this;
    this.childNodes.push(c);
    return c;
  }
  removeChild(c: FakeNode) {
    this.childNodes = this.childNodes.filter((x) => x !== c);
    c.parentNode = null;
    return c;
  }
  replaceChild(fresh: FakeNode, old: FakeNode) {
    fresh.parentNode?.removeChild(fresh);
    this.childNodes = this.childNodes.map((x) => (x === old ? fresh : x));
    fresh.parentNode = this;
    old.parentNode = null;
    return old;
  }
}
Object.assign(globalThis, { Node: FakeNode, Element: FakeElement });

type Spec = string | [string, Record<string, string>, ...Spec[]];
function build(spec: Spec): FakeNode {
  if (typeof spec === "string") return new FakeText(spec);
  const [tag, attrs, ...children] = spec;
  const e = new FakeElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  for (const c of children) e.appendChild(build(c));
  return e;
}
const row = (stage: string, pct: string, pauseLabel = "Pause", action = "pause"): Spec => [
  "div",
  { class: "row" },
  ["p", { class: "stage" }, stage],
  ["div", { class: "bar", style: `width: ${pct}` }],
  ["button", { "data-action": action }, pauseLabel],
];

test("a row brought up to date keeps its button while its text and bar move", async () => {
  const { morph } = await import("../src/morph");
  const shown = build(row("Reading the sound…", "10%")) as FakeElement;
  const button = shown.childNodes[2] as FakeElement;
  button.clicks.push(() => undefined);
  const kept = morph(shown as never, build(row("Building the clips…", "60%")) as never);
  assert.equal(kept, shown);
  assert.equal(shown.childNodes[2], button, "the same button stays under the pointer");
  assert.equal(shown.textContent, "Building the clips…Pause");
  assert.equal((shown.childNodes[1] as FakeElement).getAttribute("style"), "width: 60%");
});

test("a control that does something else is replaced, and children that went are removed", async () => {
  const { morph } = await import("../src/morph");
  const shown = build(row("Paused", "40%")) as FakeElement;
  const before = shown.childNodes[2];
  morph(shown as never, build(row("Paused", "40%", "Continue", "continue")) as never);
  assert.notEqual(shown.childNodes[2], before);
  assert.equal((shown.childNodes[2] as FakeElement).dataset.action, "continue");
  morph(shown as never, build(["div", { class: "row done" }, ["p", { class: "stage" }, "Task complete"]]) as never);
  assert.equal(shown.childNodes.length, 1);
  assert.equal(shown.getAttribute("class"), "row done");
  assert.equal(shown.textContent, "Task complete");
  // Another tag in the same place takes the place whole.
  morph(shown as never, build(["div", {}, ["span", {}, "x"], ["button", { "data-action": "a" }, "A"]]) as never);
  assert.equal((shown.childNodes[0] as FakeElement).tagName, "SPAN");
  assert.equal(shown.childNodes.length, 2);
  assert.equal(shown.getAttribute("class"), null, "attributes the fresh copy lacks go");
});
