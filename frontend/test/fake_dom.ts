// A small stand-in of the DOM for the page modules' tests under node: elements with
// attributes, children, text, listeners and the few properties the pages set (class, id,
// title, hidden, disabled, value, style), a document that makes them, and helpers to find an
// element in a tree and to click it. Installed on globalThis by `installFakeDom()`.

type Listener = (event: { type: string; target: FakeElement; preventDefault(): void; stopImmediatePropagation(): void }) => void;

export class FakeNode {
  static readonly ELEMENT_NODE = 1;
  static readonly TEXT_NODE = 3;
  parentNode: FakeElement | null = null;
  constructor(readonly nodeType: number) {}
}

export class FakeText extends FakeNode {
  constructor(public nodeValue: string) {
    super(3);
  }
  get textContent(): string {
    return this.nodeValue;
  }
}

export class FakeElement extends FakeNode {
  readonly tagName: string;
  childNodes: FakeNode[] = [];
  private readonly attrs = new Map<string, string>();
  private readonly listeners = new Map<string, Listener[]>();
  readonly style: Record<string, string> = {};
  value = "";
  checked = false;
  src = "";

  constructor(tag: string) {
    super(1);
    this.tagName = tag.toUpperCase();
  }

  getAttribute(name: string): string | null {
    return this.attrs.get(name) ?? null;
  }
  setAttribute(name: string, value: string): void {
    this.attrs.set(name, String(value));
  }
  hasAttribute(name: string): boolean {
    return this.attrs.has(name);
  }
  removeAttribute(name: string): void {
    this.attrs.delete(name);
  }
  getAttributeNames(): string[] {
    return [...this.attrs.keys()];
  }

  get className(): string {
    return this.getAttribute("class") ?? "";
  }
  set className(v: string) {
    this.setAttribute("class", v);
  }
  get id(): string {
    return this.getAttribute("id") ?? "";
  }
  set id(v: string) {
    this.setAttribute("id", v);
  }
  get title(): string {
    return this.getAttribute("title") ?? "";
  }
  set title(v: string) {
    this.setAttribute("title", v);
  }
  private flag(name: string, on: boolean): void {
    if (on) this.setAttribute(name, "");
    else this.removeAttribute(name);
  }
  get hidden(): boolean {
    return this.hasAttribute("hidden");
  }
  set hidden(v: boolean) {
    this.flag("hidden", v);
  }
  get disabled(): boolean {
    return this.hasAttribute("disabled");
  }
  set disabled(v: boolean) {
    this.flag("disabled", v);
  }
  get dataset(): Record<string, string | undefined> {
    const out: Record<string, string | undefined> = {};
    for (const [k, v] of this.attrs)
      if (k.startsWith("data-")) out[k.slice(5).replace(/-([a-z])/g, (_, c: string) => c.toUpperCase())] = v;
    return out;
  }
  get classList() {
    const names = () => this.className.split(/\s+/).filter(Boolean);
    return {
      contains: (c: string) => names().includes(c),
      add: (c: string) => (this.className = [...new Set([...names(), c])].join(" ")),
      remove: (c: string) => (this.className = names().filter((x) => x !== c).join(" ")),
      toggle: (c: string, on?: boolean) => {
        const want = on ?? !names().includes(c);
        this.className = want ? [...new Set([...names(), c])].join(" ") : names().filter((x) => x !== c).join(" ");
      },
    };
  }

  get textContent(): string {
    return this.childNodes.map((c) => (c as FakeText | FakeElement).textContent).join("");
  }
  set textContent(v: string) {
    this.replaceChildren(new FakeText(v));
  }
  get firstChild(): FakeNode | null {
    return this.childNodes[0] ?? null;
  }
  get lastChild(): FakeNode | null {
    return this.childNodes[this.childNodes.length - 1] ?? null;
  }
  get children(): FakeElement[] {
    return this.childNodes.filter((c): c is FakeElement => c instanceof FakeElement);
  }

  appendChild(c: FakeNode): FakeNode {
    c.parentNode?.removeChild(c);
    c.parentNode = this;
    this.childNodes.push(c);
    return c;
  }
  append(...nodes: (FakeNode | string)[]): void {
    for (const n of nodes) this.appendChild(typeof n === "string" ? new FakeText(n) : n);
  }
  removeChild(c: FakeNode): FakeNode {
    this.childNodes = this.childNodes.filter((x) => x !== c);
    c.parentNode = null;
    return c;
  }
  replaceChild(fresh: FakeNode, old: FakeNode): FakeNode {
    fresh.parentNode?.removeChild(fresh);
    this.childNodes = this.childNodes.map((x) => (x === old ? fresh : x));
    fresh.parentNode = this;
    old.parentNode = null;
    return old;
  }
  replaceChildren(...nodes: (FakeNode | string)[]): void {
    for (const c of this.childNodes) c.parentNode = null;
    this.childNodes = [];
    this.append(...nodes);
  }
  remove(): void {
    this.parentNode?.removeChild(this);
  }
  cloneNode(): FakeElement {
    const copy = new FakeElement(this.tagName);
    for (const [k, v] of this.attrs) copy.setAttribute(k, v);
    return copy;
  }
  focus(): void {}

  addEventListener(type: string, listener: Listener): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  click(): void {
    if (this.disabled) return;
    const event = { type: "click", target: this, preventDefault() {}, stopImmediatePropagation() {} };
    for (const l of this.listeners.get("click") ?? []) l(event);
  }
}

export function installFakeDom(): void {
  const document = {
    createElement: (tag: string) => new FakeElement(tag),
    createTextNode: (text: string) => new FakeText(text),
    activeElement: null,
  };
  Object.assign(globalThis, { Node: FakeNode, Element: FakeElement, HTMLElement: FakeElement, document });
}

// Every element of a tree, in document order.
export function elements(root: FakeNode): FakeElement[] {
  if (!(root instanceof FakeElement)) return [];
  return [root, ...root.childNodes.flatMap((c) => elements(c))];
}

// The first element of the tree whose attribute `name` is `value`.
export function byAttr(root: FakeNode, name: string, value: string): FakeElement | undefined {
  return elements(root).find((e) => e.getAttribute(name) === value);
}
