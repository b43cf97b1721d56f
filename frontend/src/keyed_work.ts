// Work done for one key at a time, at most `limit` keys at once, in the order asked. Asked for
// again while the work of that key is under way, it runs once more after it: what is under way
// may have read what it works on before the change that made it be asked again. Asked again
// while it still waits its turn, it runs once.
export class KeyedWork {
  private readonly waiting: string[] = [];
  private readonly running = new Set<string>();
  private readonly again = new Set<string>();

  constructor(
    private readonly limit: number,
    private readonly work: (key: string) => Promise<void>,
  ) {}

  request(key: string): void {
    if (this.running.has(key)) this.again.add(key);
    else if (!this.waiting.includes(key)) this.waiting.push(key);
    this.pump();
  }

  private pump(): void {
    while (this.running.size < this.limit && this.waiting.length) {
      const key = this.waiting.shift()!;
      this.running.add(key);
      void this.work(key)
        .catch(() => undefined)
        .finally(() => {
          this.running.delete(key);
          if (this.again.delete(key)) this.waiting.push(key);
          this.pump();
        });
    }
  }
}
