// Builds the page into an output folder (default: ./frontend-dist):
//   node build.mjs [outdir]
// Scripts and style sheets get content-hashed names under assets/, and index.html is
// written to load them: the page's style sheet, then the one of how it fits the window.
import * as esbuild from "esbuild";
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const outdir = resolve(process.argv[2] ?? join(here, "frontend-dist"));

rmSync(outdir, { recursive: true, force: true });
mkdirSync(join(outdir, "assets"), { recursive: true });

const result = await esbuild.build({
  entryPoints: [join(here, "src/index.ts"), join(here, "src/index.css"), join(here, "src/layout.css")],
  bundle: true,
  format: "esm",
  minify: true,
  target: "es2020",
  outdir: join(outdir, "assets"),
  entryNames: "[name]-[hash]",
  metafile: true,
  logLevel: "warning",
});

let script = "";
let style = "";
let layout = "";
for (const file of Object.keys(result.metafile.outputs)) {
  const name = basename(file);
  if (name.endsWith(".js")) script = name;
  if (name.endsWith(".css") && name.startsWith("index-")) style = name;
  if (name.endsWith(".css") && name.startsWith("layout-")) layout = name;
}

const page = readFileSync(join(here, "src/index.html"), "utf8")
  .replace("%SCRIPT%", `/assets/${script}`)
  .replace("%STYLE%", `/assets/${style}`)
  .replace("%LAYOUT%", `/assets/${layout}`);
writeFileSync(join(outdir, "index.html"), page);
cpSync(join(here, "public"), outdir, { recursive: true });
