// The words of the tray menu and of the two questions the program asks by itself: whether to
// keep running when the window is closed the first time, and whether to quit while a video
// from a link is still downloading. The page hands them over in its language at start.
import type { DesktopText } from "./records";

export const DESKTOP_TEXT: DesktopText = {
  open: "Open Kestrova",
  noUnread: "No unread activity",
  oneUnread: "1 unread notification",
  manyUnread: "{count} unread notifications",
  keepRunningWhenClosed: "Keep running when window closes",
  quit: "Quit Kestrova",
  runningTooltip: "Kestrova · Running",
  closeTitle: "Keep Kestrova running in the background?",
  closeMessage:
    "Kestrova can keep long-running recognition, rendering, and publishing jobs active after the window closes. You can change this later in Settings or from the system tray.",
  keepRunning: "Keep running",
  quitDuringImportTitle: "Quit while video import is running?",
  quitDuringImportMessage:
    "Kestrova is importing a video from a URL. If you quit now, the download will stop and you will need to import the URL again.",
  keepDownloading: "Keep downloading",
};
