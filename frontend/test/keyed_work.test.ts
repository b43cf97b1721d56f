import assert from "node:assert/strict";
import { test } from "node:test";
import { KeyedWork } from "../src/keyed_work";

// Work that ends when the test says so, recording what ran and how much ran at once.
function heldWork() {
  const started: string[] = [];
  const open = new Map<string, (() => void)[]>();
  let running = 0;
  let most = 0;
  const work = (key: string) =>
    new Promise<void>((resolve) => {
      started.push(key);
      running += 1;
      most = Math.max(most, running);
      open.set(key, [...(open.get(key) ?? []), () => ((running -= 1), resolve())]);
    });
  const finish = async (key: string) => {
    const ends = open.get(key) ?? [];
    const end = ends.shift();
    assert.ok(end, `${key} is not running`);
    end();
    // The queue goes on once the finished work's promise has settled.
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return { work, finish, started, most: () => most };
}

test("keys are worked in the order asked, at most the limit at once", async () => {
  const w = heldWork();
  const q = new KeyedWork(2, w.work);
  for (const key of ["a", "b", "c", "d"]) q.request(key);
  assert.deepEqual(w.started, ["a", "b"]);
  await w.finish("b");
  assert.deepEqual(w.started, ["a", "b", "c"]);
  await w.finish("a");
  await w.finish("c");
  await w.finish("d");
  assert.deepEqual(w.started, ["a", "b", "c", "d"]);
  assert.equal(w.most(), 2);
});

test("a key asked again while its work runs is worked once more after it; while it waits, once", async () => {
  const cases: { name: string; steps: (q: KeyedWork, w: ReturnType<typeof heldWork>) => Promise<void>; started: string[] }[] = [
    {
      name: "asked again twice while running: one more run",
      steps: async (q, w) => {
        q.request("a");
        q.request("a");
        q.request("a");
        await w.finish("a");
        await w.finish("a");
      },
      started: ["a", "a"],
    },
    {
      name: "asked again while waiting behind the limit: one run",
      steps: async (q, w) => {
        q.request("a");
        q.request("b");
        q.request("b");
        await w.finish("a");
        await w.finish("b");
      },
      started: ["a", "b"],
    },
    {
      name: "the run again waits its turn behind keys asked before it",
      steps: async (q, w) => {
        q.request("a");
        q.request("a");
        q.request("c");
        await w.finish("a");
        await w.finish("c");
        await w.finish("a");
      },
      started: ["a", "c", "a"],
    },
  ];
  for (const c of cases) {
    const w = heldWork();
    const q = new KeyedWork(1, w.work);
    await c.steps(q, w);
    assert.deepEqual(w.started, c.started, c.name);
  }
});

test("work that fails does not stop the queue", async () => {
  const started: string[] = [];
  const q = new KeyedWork(1, async (key) => {
    started.push(key);
    if (key === "bad") throw new Error("no answer");
  });
  q.request("bad");
  q.request("good");
  for (let i = 0; i < 10; i++) await Promise.resolve();
  assert.deepEqual(started, ["bad", "good"]);
});
