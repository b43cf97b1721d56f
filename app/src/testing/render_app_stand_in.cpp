#include "testing/render_app_stand_in.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace testing_support {
namespace {

constexpr const char* kScript = R"JS(
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';

const args = process.argv.slice(2);
const value = (name) => { const i = args.indexOf(name); return i < 0 ? undefined : args[i + 1]; };
const here = process.cwd();
const behaviour = JSON.parse(fs.readFileSync(path.join(here, 'behaviour.json'), 'utf8'));
fs.writeFileSync(path.join(here, 'last-run.json'), JSON.stringify({
  script: process.argv[1],
  args,
  baseRoot: process.env.KESTROVA_RENDERER_BASE_ROOT ?? null,
  audioOverride: process.env.KESTROVA_RENDER_AUDIO_OVERRIDE ?? null,
}));
const report = () => {
  if (behaviour.report === undefined) return;
  const line = 'KESTROVA_RENDER_EXECUTION:' + behaviour.report + '\n';
  if (behaviour.reportStream === 'stdout') process.stdout.write(line); else process.stderr.write(line);
};
console.log('Encoder: libx264 (stand-in)');
const source = (value('--source') ?? '').replace(/^main=/, '');
const output = value('--output');
switch (behaviour.mode) {
  case 'copy':
    fs.copyFileSync(source, output);
    report();
    break;
  case 'change_source':
    fs.appendFileSync(source, ' changed');
    fs.copyFileSync(source, output);
    break;
  case 'no_output':
    report();
    break;
  case 'fail':
    report();
    process.stderr.write('render failed on purpose\n');
    process.exitCode = behaviour.exitCode ?? 3;
    break;
  case 'hang': {
    fs.writeFileSync(output, 'partial');
    const child = spawn('sleep', ['300'], { stdio: 'ignore' });
    fs.writeFileSync(path.join(here, 'started'), `${process.pid}\n${child.pid}\n`);
    setInterval(() => {}, 1000);
    break;
  }
}
)JS";

}  // namespace

RenderAppStandIn::RenderAppStandIn(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_ / "scripts");
  std::ofstream(dir_ / "scripts" / "render-local-video-spec.mjs") << kScript;
  behave({{"mode", "copy"}});
  std::filesystem::create_directories(base_dir() / "bin");
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    std::error_code ec;
    std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, base_dir() / "bin" / tool, ec);
  }
}

void RenderAppStandIn::behave(const nlohmann::json& behaviour) const {
  std::ofstream(dir_ / "behaviour.json", std::ios::trunc) << behaviour.dump();
}

std::filesystem::path RenderAppStandIn::node() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = std::filesystem::path(dir) / "node";
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return "node";
}

}  // namespace testing_support
