// Actions in fixed slots: a row or a page whose state changes keeps each action in its own
// place. A slot whose action does not fit now keeps its room, either empty (an invisible
// control of the same size that takes no click) or with its control disabled, so that no other
// action moves into the place the person was about to click.
import { button, h } from "../dom";

export interface SlotAction {
  label: string;
  name: string; // the control's data-action
  cls: string;
  enabled: boolean;
}

export interface Slot {
  slot: string;
  // The label whose room an empty slot keeps.
  room: string;
  action: SlotAction | null;
}

export const act = (label: string, name: string, cls = "", enabled = true): SlotAction => ({ label, name, cls, enabled });

// Every action of the slots disabled (while one of them runs).
export function allDisabled(slots: Slot[]): Slot[] {
  return slots.map((s) => (s.action ? { ...s, action: { ...s.action, enabled: false } } : s));
}

// A slot on screen. `label` is what the action's name says to a screen reader ("Stop ranked.mp4").
export function slotElement(
  slot: Slot,
  run: (name: string) => void,
  props: { id?: (name: string) => string; label?: (action: SlotAction) => string } = {},
): HTMLElement {
  if (!slot.action)
    return h(
      "button",
      { class: "slot-empty", attrs: { type: "button", tabindex: "-1", "aria-hidden": "true", disabled: "", "data-slot": slot.slot } },
      slot.room,
    );
  const a = slot.action;
  const b = button(a.label, () => run(a.name), {
    class: a.cls,
    id: props.id?.(a.name),
    attrs: { "data-action": a.name, "data-slot": slot.slot, ...(props.label ? { "aria-label": props.label(a) } : {}) },
  });
  b.disabled = !a.enabled;
  return b;
}
