// The commands the pages call are the ones the page declares: every call("<name>", ...) in the
// source names a command of commands.json, and each declared command is called somewhere.
// Whether the program permits and answers them is checked by the program's own tests.
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import declared from "../src/commands.json";

const src = join(process.cwd(), "src");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return name.endsWith(".ts") ? [path] : [];
  });
}

test("every command the pages call is declared, and every declared one is called", () => {
  const called = new Set<string>();
  for (const file of sources(src))
    for (const m of readFileSync(file, "utf8").matchAll(/\bcall\(\s*"([^"]+)"/g)) called.add(m[1]);
  const all = new Set([...declared.app, ...declared.framework]);
  for (const name of called) assert.ok(all.has(name), `${name} is called but not declared in commands.json`);
  for (const name of all) assert.ok(called.has(name), `${name} is declared but no page calls it`);
});

test("no page puts text into the page as markup", () => {
  for (const file of sources(src)) {
    const text = readFileSync(file, "utf8");
    assert.ok(!/\.(innerHTML|outerHTML)\s*=|insertAdjacentHTML|document\.write/.test(text), `${file} writes markup`);
  }
});
