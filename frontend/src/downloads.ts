// A model download as its bar in the settings shows it: the share done, the bytes so far and
// the time left, from the progress events the program sends while it downloads.
import { bytes, percent, timeLeft } from "./format";
import { ProgressModel, TimeLeftShown } from "./progress";

export interface DownloadReading {
  receivedBytes: number;
  totalBytes: number;
  progress: number;
}

// The readings of one download; the time left is known once it has moved for a while.
export class DownloadMeter {
  private readonly model = new ProgressModel();
  private readonly shown = new TimeLeftShown();

  add(reading: DownloadReading, at: number): string {
    this.model.add(reading.progress, at);
    return downloadText(reading, this.shown.next(this.model.secondsLeft(), reading.progress));
  }
}

// "42% · 1.2 GB of 3 GB · about 5 minutes left"; the parts that are not known are left out.
export function downloadText(reading: DownloadReading, secondsLeft: number | null): string {
  const parts = [percent(reading.progress)];
  if (reading.receivedBytes > 0)
    parts.push(reading.totalBytes > 0 ? `${bytes(reading.receivedBytes)} of ${bytes(reading.totalBytes)}` : bytes(reading.receivedBytes));
  const left = reading.progress >= 1 ? null : timeLeft(secondsLeft);
  if (left) parts.push(left);
  return parts.join(" · ");
}
