// The settings' card of how highlights are recognised: the local models, the user's own
// OpenAI-compatible provider (its address, model, context and key; the key is kept by the
// program in the keyring and never shown here), or the cloud.
import { button, field, h } from "../../dom";
import type { Config } from "../../records";
import { notify } from "../../ui";
import type { SettingsStore } from "./store";

const MODES: [string, string][] = [
  ["local", "Local models on this computer"],
  ["custom", "My own provider (an OpenAI-compatible address)"],
  ["orvanecloud", "Orvane Cloud"],
];

export const DEFAULT_CONTEXT_TOKENS = 32768;

// What a save of the card sends, and whether it may be sent: the program refuses to run the
// provider without a key, and says so in these words. A key removed on purpose is removed
// (`newKey` ""): new videos then get the analysis that needs no model.
export function recognitionChanges(
  fields: { mode: string; url: string; model: string; tokens: string; typedKey: string },
  newKey: string | undefined,
  hasKey: boolean,
): { changes: Partial<Config> } | { problem: string } {
  const typed = newKey ?? fields.typedKey;
  if (newKey !== "" && fields.mode === "custom" && !typed.trim() && !hasKey) return { problem: "Custom LLM API key is missing" };
  const changes: Partial<Config> = {
    recognitionMode: fields.mode,
    providerBaseUrl: fields.url,
    providerModel: fields.model,
    providerContextTokens: Number(fields.tokens) || DEFAULT_CONTEXT_TOKENS,
  };
  if (newKey !== undefined || typed) changes.providerApiKey = typed;
  return { changes };
}

function input(type: string, value: string, id: string): HTMLInputElement {
  const i = h("input", { id, attrs: { type } });
  i.value = value;
  return i;
}

export function recognitionCard(c: Partial<Config>, store: SettingsStore): HTMLElement {
  const mode = h("select", { id: "recognition-mode" });
  for (const [v, label] of MODES) mode.append(h("option", { attrs: { value: v } }, label));
  mode.value = c.recognitionMode ?? "local";
  const url = input("url", c.providerBaseUrl ?? "", "provider-url");
  url.placeholder = "https://api.example.com/v1";
  const model = input("text", c.providerModel ?? "", "provider-model");
  const tokens = input("number", String(c.providerContextTokens ?? DEFAULT_CONTEXT_TOKENS), "provider-context");
  tokens.min = "32768";
  tokens.max = "65536";
  const key = input("password", "", "provider-key");
  key.autocomplete = "off";
  const keyState = h("p", { class: "hint", id: "provider-key-state" });
  // Only a saved key can be removed.
  const removeKey = button("Remove saved key", () => void saveRecognition(""), { id: "remove-key" });
  const showKeyState = () => {
    keyState.textContent = store.hasKey
      ? "A key is saved in your keyring. Type a new one to replace it."
      : "Required: Kestrova sends it with every request. If your provider needs none, type any text.";
    key.placeholder = store.hasKey ? "•••••••• (saved)" : "";
    removeKey.hidden = !store.hasKey;
  };
  showKeyState();
  const provider = h(
    "fieldset",
    { class: "provider", attrs: { "aria-label": "Your provider" } },
    h("legend", {}, "Your provider"),
    field("Address", url, "The base address of an OpenAI-compatible service, up to /v1."),
    field("Model", model),
    field("Context size (tokens)", tokens),
    field("Key", key),
    keyState,
    removeKey,
  );
  const sync = () => (provider.hidden = mode.value !== "custom");
  mode.addEventListener("change", sync);
  sync();
  async function saveRecognition(newKey?: string): Promise<void> {
    const fields = { mode: mode.value, url: url.value, model: model.value, tokens: tokens.value, typedKey: key.value };
    const read = recognitionChanges(fields, newKey, store.hasKey);
    if ("problem" in read) {
      notify(`Recognition: ${read.problem}`, "error");
      key.focus();
      return;
    }
    if (await store.save(read.changes, "Recognition")) {
      key.value = "";
      showKeyState();
    }
  }
  return h(
    "section",
    { class: "card", attrs: { "aria-labelledby": "rec-title" } },
    h("h2", { id: "rec-title" }, "Highlight recognition"),
    field("Recognise highlights with", mode),
    provider,
    button("Save recognition settings", () => void saveRecognition(), { class: "primary", id: "save-recognition" }),
  );
}
