// A scrolling list that keeps only the rows in view in the page. Rows have one fixed height;
// `refresh(key)` brings the one row of that key up to date when it is on screen, and nothing
// else: in place, so that its buttons stay under the pointer while its progress moves. A row
// that moves to another place (a project added above it) has its controls marked as arriving.
import { markControlsIn } from "./arrival";
import { h } from "./dom";
import { morph } from "./morph";
import { visibleWindow } from "./windowing";

// Space between two rows, inside each row's slot.
const ROW_GAP = 8;

export class VirtualList {
  readonly element: HTMLElement;
  private readonly spacer: HTMLElement;
  private readonly rows = new Map<string, HTMLElement>();
  private keys: string[] = [];
  private frame = 0;

  constructor(
    private readonly rowHeight: number,
    private readonly renderRow: (key: string, index: number) => HTMLElement,
    label: string,
  ) {
    this.spacer = h("div", { class: "vlist-spacer", role: "list", attrs: { "aria-label": label } });
    this.element = h("div", { class: "vlist" }, this.spacer);
    this.element.addEventListener("scroll", () => this.schedule());
    new ResizeObserver(() => this.schedule()).observe(this.element);
  }

  setKeys(keys: string[]): void {
    this.keys = keys;
    this.spacer.style.height = `${keys.length * this.rowHeight}px`;
    for (const [key, row] of this.rows)
      if (!keys.includes(key)) {
        row.remove();
        this.rows.delete(key);
      }
    this.draw(true);
  }

  // Brings the row of `key` up to date if it is rendered; true when it was.
  refresh(key: string): boolean {
    const old = this.rows.get(key);
    if (!old) return false;
    const index = Number(old.dataset.index);
    const fresh = this.place(this.renderRow(key, index), key, index);
    const hadFocus = old.contains(document.activeElement);
    const focusName = (document.activeElement as HTMLElement | null)?.dataset?.action;
    const row = morph(old, fresh) as HTMLElement;
    this.rows.set(key, row);
    if (hadFocus && focusName && !row.contains(document.activeElement))
      (row.querySelector(`[data-action="${focusName}"]`) as HTMLElement | null)?.focus();
    return true;
  }

  renderedKeys(): string[] {
    return [...this.rows.keys()];
  }

  private schedule(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw(false);
    });
  }

  private place(row: HTMLElement, key: string, index: number): HTMLElement {
    row.dataset.key = key;
    row.dataset.index = String(index);
    row.setAttribute("role", "listitem");
    row.setAttribute("aria-posinset", String(index + 1));
    row.setAttribute("aria-setsize", String(this.keys.length));
    row.style.position = "absolute";
    row.style.top = `${index * this.rowHeight}px`;
    row.style.height = `${this.rowHeight - ROW_GAP}px`;
    return row;
  }

  private draw(all: boolean): void {
    const view = visibleWindow(this.keys.length, this.rowHeight, this.element.scrollTop, this.element.clientHeight || 600);
    const wanted = new Set(this.keys.slice(view.first, view.last));
    for (const [key, row] of this.rows)
      if (!wanted.has(key) && !row.contains(document.activeElement)) {
        row.remove();
        this.rows.delete(key);
      }
    for (let i = view.first; i < view.last; i++) {
      const key = this.keys[i];
      const existing = this.rows.get(key);
      if (existing && !all && existing.dataset.index === String(i)) continue;
      const moved = existing !== undefined && existing.dataset.index !== String(i);
      const fresh = this.place(this.renderRow(key, i), key, i);
      const row = existing ? (morph(existing, fresh) as HTMLElement) : fresh;
      if (!existing) this.spacer.append(row);
      // A row that moved to another place brings its controls under another pointer.
      if (moved) markControlsIn(row);
      this.rows.set(key, row);
    }
  }
}
