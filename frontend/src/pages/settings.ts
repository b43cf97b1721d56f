// The settings: how highlights are recognised (with the provider's fields; its key is kept by
// the program in the keyring and never shown here), the local servers and models with the
// checks of the servers and of this computer, what new projects start from, the clip folder,
// the window and sleep behaviour, usage analytics with the diagnostic logs, the getting-started
// steps and the language.
//
// Its cards (pages/settings/ and the cards beside this file) share one SettingsStore: the
// settings as last loaded or saved, their save, and the file dialogs.
import { h } from "../dom";
import { newProjectsCard, previewVideoFilters } from "./new_projects_card";
import { analyticsCard, clipsCard, desktopCard, gettingStartedCard, languageCard } from "./settings/cards";
import { videoDownloaderCard } from "./settings/downloader";
import { LocalAiCard } from "./settings/local_ai";
import { recognitionCard } from "./settings/recognition";
import { SettingsStore } from "./settings/store";

export interface SettingsPage {
  element: HTMLElement;
  dispose(): void;
}

export function settingsPage(): SettingsPage {
  const form = h("div", { class: "settings-body" });
  const element = h(
    "section",
    { class: "page settings", attrs: { "aria-labelledby": "settings-title" } },
    h("div", { class: "page-head" }, h("h1", { id: "settings-title" }, "Settings")),
    form,
  );
  const store = new SettingsStore();
  let localAi: LocalAiCard | null = null;
  let disposed = false;
  void store.load().then((c) => {
    if (disposed) return;
    localAi = new LocalAiCard(store);
    const pickVideo = () => store.pickPath("Video", { title: "A video to preview the layout on", directory: false, filters: previewVideoFilters() });
    form.replaceChildren(
      recognitionCard(c, store),
      localAi.element,
      videoDownloaderCard(),
      newProjectsCard(c, (changes, what) => store.save(changes, what), pickVideo),
      clipsCard(c, store),
      desktopCard(c, store),
      analyticsCard(c, store),
      gettingStartedCard(store),
      languageCard(),
    );
  });
  return {
    element,
    dispose() {
      disposed = true;
      localAi?.dispose();
    },
  };
}
