// Answers to the program's commands come back in any order: a view that asks again before the
// last answer came shows only the answer to its latest request.
export class LatestOnly {
  private latest = 0;
  begin(): number {
    this.latest += 1;
    return this.latest;
  }
  isLatest(ticket: number): boolean {
    return ticket === this.latest;
  }
  // Forgets every request made so far (the form was closed or the link changed).
  cancel(): void {
    this.latest += 1;
  }
}
