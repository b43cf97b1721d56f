// The page of the main window: the frame (navigation, processing state, messages) and the
// page shown inside it, chosen by the address's fragment: #/projects, #/project/<id>,
// #/renders, #/publishing, #/settings. An editor window opens the same page at
// #/editor/<project>/<clip>.
import { installArrivalGuard } from "./arrival";
import { call, errorText } from "./bridge";
import { DESKTOP_TEXT } from "./desktop_text";
import { clear, h } from "./dom";
import { editorRoute } from "./editor_window";
import { fileName } from "./format";
import { on } from "./events";
import { editorPage } from "./pages/editor";
import { projectPage } from "./pages/project";
import { addVideo, projectsPage, VIDEO_EXTENSIONS } from "./pages/projects";
import { publishingPage } from "./pages/publishing";
import { rendersPage } from "./pages/renders";
import { settingsPage } from "./pages/settings";
import { promoRunner } from "./promo/runner";
import { pauseSessionOf, processingLabel } from "./project_state";
import { messageStrip, newMessageScope, notify } from "./ui";
import { checkForUpdate } from "./update";

interface Page {
  element: HTMLElement;
  dispose(): void;
  reload?(): Promise<void>;
}

const root = document.getElementById("root")!;
// A control that appears under the pointer takes no click for a short moment.
installArrivalGuard(document);
const editing = editorRoute(location.hash);
if (editing) editorWindow(editing.localId, editing.clipId);
else mainWindow();

function editorWindow(localId: string, clipId: string): void {
  const main = h("main", { id: "main", attrs: { tabindex: "-1" } });
  root.append(main, messageStrip());
  main.append(editorPage(localId, clipId).element);
}

function mainWindow(): void {
  const frame = windowFrame();
  const pages = router(frame.main, frame.nav);
  startupCalls(frame.showPhase);
  followDrops(frame.dropHint, pages);
  // The texts of the questions the program asks by itself, in the page's language.
  call("set_native_desktop_language", { text: DESKTOP_TEXT }).catch((reason) => logFault(`desktop texts: ${errorText(reason)}`));
  call("load_config", {})
    .then((config) => checkForUpdate(config?.serverUrl ?? "", navigator.language || null))
    .catch(() => undefined);
}

// The frame of the main window: the navigation, the processing state, the page area, the
// message bar and the hint shown while a file is dragged over the window.
function windowFrame() {
  const phase = h("span", { class: "phase", id: "processing-phase", hidden: true, attrs: { "aria-live": "polite" } });
  const link = (href: string, label: string, id: string) => h("a", { id, attrs: { href } }, label);
  const nav = h(
    "nav",
    { attrs: { "aria-label": "Pages" } },
    link("#/projects", "Projects", "nav-projects"),
    link("#/renders", "Renders", "nav-renders"),
    link("#/publishing", "Publishing", "nav-publishing"),
    link("#/settings", "Settings", "nav-settings"),
  );
  const main = h("main", { id: "main", attrs: { tabindex: "-1" } });
  const dropHint = h("div", { class: "drop-hint", hidden: true, attrs: { "aria-hidden": "true" } }, "Drop the video to add it");
  root.append(
    h("a", { class: "skip", attrs: { href: "#main" } }, "Skip to content"),
    h("header", { class: "top" }, h("span", { class: "brand" }, "Kestrova"), nav, phase),
    main,
    messageStrip(),
    dropHint,
  );
  // Nothing while work simply runs; the pause state while it changes or holds projects.
  const showPhase = (state: unknown) => {
    const session = pauseSessionOf(state as never);
    const label = processingLabel(session);
    phase.textContent = label;
    phase.hidden = !label;
    phase.dataset.phase = session.phase;
  };
  on("task-processing-state", (s) => showPhase(s));
  return { main, nav, dropHint, showPhase };
}

// The page shown inside the frame, chosen by the address's fragment.
function router(main: HTMLElement, nav: HTMLElement): { current(): Page | null } {
  let current: Page | null = null;
  const openProject = (id: string) => (location.hash = `#/project/${encodeURIComponent(id)}`);
  // Promo videos the program put back in line are asked for again whichever page is shown.
  promoRunner();
  function route(): void {
    current?.dispose();
    clear(main);
    newMessageScope();
    const hash = decodeURIComponent(location.hash.replace(/^#\/?/, ""));
    if (hash.startsWith("project/")) current = projectPage(hash.slice("project/".length), () => (location.hash = "#/projects"));
    else if (hash === "settings") current = settingsPage();
    else if (hash === "renders") current = rendersPage(openProject);
    else if (hash === "publishing") current = publishingPage();
    else current = projectsPage(openProject);
    for (const a of nav.querySelectorAll("a"))
      if (a.getAttribute("href") === `#/${hash.split("/")[0] || "projects"}`) a.setAttribute("aria-current", "page");
      else a.removeAttribute("aria-current");
    main.append(current.element);
  }
  window.addEventListener("hashchange", route);
  route();
  return { current: () => current };
}

// The calls of the window's start: the pause session and the projects (their answers kept for
// the shell's own window test), and the sweep of logs older than the program keeps them.
function startupCalls(showPhase: (state: unknown) => void): void {
  const startup: { state: unknown; tasks: unknown; errors: string[] } = { state: null, tasks: null, errors: [] };
  (window as unknown as { kestrovaPage: typeof startup }).kestrovaPage = startup;
  call("get_task_processing_state", {})
    .then((state) => {
      startup.state = state;
      showPhase(state);
    })
    .catch((reason) => {
      startup.errors.push(`Processing state: ${errorText(reason)}`);
      notify(`Processing state: ${errorText(reason)}`, "error");
    });
  call("get_tasks", {})
    .then((tasks) => (startup.tasks = tasks))
    .catch((reason) => startup.errors.push(`Projects: ${errorText(reason)}`));
  // Logs, local-AI logs and crash reports older than their retention go once per start.
  call("cleanup_old_client_logs", {}).catch((reason) => logFault(`log cleanup: ${errorText(reason)}`));
}

// A video dropped on the window. The page itself learns only the names of dropped files; their
// paths come from the window (window-file-drop). The page's own drop handling shows the hint and
// keeps the engine from opening the file.
function followDrops(dropHint: HTMLElement, pages: { current(): Page | null }): void {
  const isVideo = (path: string) => VIDEO_EXTENSIONS.includes(path.split(".").pop()?.toLowerCase() ?? "");
  document.addEventListener("dragover", (e) => {
    e.preventDefault();
    dropHint.hidden = false;
  });
  document.addEventListener("dragleave", (e) => {
    if (e.target === document.documentElement || !e.relatedTarget) dropHint.hidden = true;
  });
  document.addEventListener("drop", (e) => {
    e.preventDefault();
    dropHint.hidden = true;
  });
  on("window-file-drop", (drop) => void addDropped(drop.paths));
  async function addDropped(paths: string[]): Promise<void> {
    for (const path of paths) {
      if (!isVideo(path)) {
        notify(`${fileName(path)} is not a video Kestrova can read.`, "error");
        continue;
      }
      await addVideo(path);
    }
    const current = pages.current();
    if (!location.hash.startsWith("#/project/") && current?.reload) await current.reload();
  }
}

// ---- faults of the page itself go to the program's log ------------------------------------

function logFault(message: string): void {
  call("log_client_event", { request: { message, level: "error", source: "page" } }).catch(() => {
    // Nothing more can be done about a log line that cannot be written.
  });
}
window.addEventListener("error", (e) => logFault(`page error: ${e.message}`));
window.addEventListener("unhandledrejection", (e) => logFault(`page promise rejected: ${errorText(e.reason)}`));
