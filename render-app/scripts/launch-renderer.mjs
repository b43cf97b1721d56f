// Starts the native renderer (bin/kestrova-render of the render app folder) with the given
// arguments and makes its outcome the script's: its output streams are inherited, its exit
// status becomes the script's, and a stop signal that reaches the script is passed on so that
// the renderer removes its partial output. The renderer learns the script's process id, so it
// stops when the script dies (which the program that starts the script sees to).
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const appDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');

export function launchRenderer(args) {
  const renderer = path.join(appDir, 'bin', 'kestrova-render');
  const env = { ...process.env, KESTROVA_RENDER_PARENT_PID: String(process.pid) };
  const child = spawn(renderer, args, { stdio: 'inherit', env });
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    process.on(signal, () => child.kill(signal));
  }
  child.on('error', (error) => {
    process.stderr.write(`Cannot start the renderer ${renderer}: ${error.message}\n`);
    process.exit(1);
  });
  child.on('exit', (code, signal) => {
    process.exit(code ?? (signal === 'SIGKILL' ? 137 : 143));
  });
}
