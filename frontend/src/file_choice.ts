// The file dialog as the project pages use it: a video to add or to point a project at again,
// a folder to export or render into. Every such choice goes through here, so how the window's
// answer is handed on to the program is decided in one place.
import { call } from "./bridge";

export const VIDEO_EXTENSIONS = ["mp4", "mov", "mkv", "webm", "avi", "m4v", "flv", "ts"];

// The path the dialog answered, or null when the person closed it (or the answer is not one).
export function pickedFile(answer: unknown): string | null {
  return typeof answer === "string" && answer !== "" ? answer : null;
}

export async function chooseVideo(title: string): Promise<string | null> {
  const answer = await call("plugin:dialog|open", {
    options: { title, filters: [{ name: "Videos", extensions: VIDEO_EXTENSIONS }] },
  });
  return pickedFile(answer);
}

export async function chooseFolder(title: string): Promise<string | null> {
  return pickedFile(await call("plugin:dialog|open", { options: { title, directory: true } }));
}
