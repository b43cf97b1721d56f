// What the cards of the settings share: the settings as last loaded or saved (without the
// provider's key: only whether one is saved is kept, and the key itself is dropped as soon as
// the settings arrive), the fields every save sends back, the save itself, and the file
// dialogs of the settings.
import { call } from "../../bridge";
import { pickedChoice, pickedPath } from "../../local_ai_choices";
import type { DialogChoice } from "../../local_ai_choices";
import type { Config } from "../../records";
import { attempt, notify } from "../../ui";

// The fields a save of the settings always carries, as the program last gave them.
export interface SaveBase {
  serverUrl: string;
  candidateStrategy: string;
  whisperModel: string;
  localAiBackend: string;
}

export function saveBase(c: Partial<Config>): SaveBase {
  return {
    serverUrl: c.serverUrl ?? "",
    candidateStrategy: c.candidateStrategy ?? "auto",
    whisperModel: c.whisperModel ?? "small",
    localAiBackend: c.localAiBackend ?? "auto",
  };
}

// The settings without the key, and whether one is saved.
export function withoutKey(config: Config): { rest: Partial<Config>; hasKey: boolean } {
  const { providerApiKey, ...rest } = config;
  return { rest, hasKey: Boolean(providerApiKey) };
}

export class SettingsStore {
  hasKey = false;
  base: SaveBase = saveBase({});
  current: Partial<Config> | null = null;

  private keep(config: Config | null | undefined): Partial<Config> | null {
    if (!config) return (this.current = null);
    const { rest, hasKey } = withoutKey(config);
    this.hasKey = hasKey;
    return (this.current = rest);
  }

  async load(): Promise<Partial<Config>> {
    const config = await attempt("Settings", () => call("load_config", {}));
    const c = this.keep(config) ?? {};
    this.base = saveBase(c);
    return c;
  }

  // A clip folder is stored only with the token of the folder dialog that chose it.
  async save(changes: Partial<Config> & { clipStorageLocationToken?: string }, what: string): Promise<boolean> {
    const saved = await attempt(what, () => call("save_config", { ...this.base, ...changes }));
    if (!saved) return false;
    this.keep(saved);
    notify(`${what}: saved.`);
    return true;
  }

  // Every file dialog of the settings: the path the person picked, or none.
  async pickPath(
    what: string,
    options: { title: string; directory: boolean; filters?: { name: string; extensions: string[] }[] },
  ): Promise<string | null> {
    return pickedPath(await attempt(what, () => call("plugin:dialog|open", { options })));
  }

  // The same, asked for the token that names the person's choice: the program registers a
  // server, model file or runtime folder only with it.
  async pickChoice(what: string, options: { title: string; directory: boolean }): Promise<DialogChoice | null> {
    return pickedChoice(await attempt(what, () => call("plugin:dialog|open", { options: { ...options, choiceToken: true } })));
  }
}
