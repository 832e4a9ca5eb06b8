// A private X desktop for the extension's browser test: Xvfb on a display of its own choosing and
// openbox, which keeps the active-window property the tracker reads. Input through xdotool counts
// as the user's, so the tracker does not see an idle desktop.
import { spawn, spawnSync } from 'node:child_process';

export class Desktop {
  static async start() {
    const d = new Desktop();
    await d.#start();
    return d;
  }

  async #start() {
    this.xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let err = '';
    this.xvfb.stderr.on('data', (c) => (err += c));
    const display = await new Promise((resolve, reject) => {
      let got = '';
      const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${err}`)), 60000);
      this.xvfb.stdio[3].on('data', (c) => {
        got += c;
        if (got.includes('\n')) {
          clearTimeout(timer);
          resolve(`:${got.trim()}`);
        }
      });
      this.xvfb.once('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`Xvfb exited (${code}): ${err}`));
      });
    });
    this.display = display;
    this.env = { ...process.env, DISPLAY: display };
    delete this.env.WAYLAND_DISPLAY;
    this.wm = spawn('openbox', ['--sm-disable'], { env: this.env, stdio: 'ignore' });
    const end = Date.now() + 60000;
    while (!this.run('xprop', '-root', '_NET_SUPPORTING_WM_CHECK').includes('window id')) {
      if (Date.now() > end) throw new Error('openbox did not start');
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  run(...argv) {
    const r = spawnSync(argv[0], argv.slice(1), { env: this.env, encoding: 'utf8', timeout: 30000 });
    return r.status === 0 ? r.stdout : '';
  }

  // The title of the window that has the focus.
  activeTitle() {
    return this.run('xdotool', 'getactivewindow', 'getwindowname').trim();
  }

  // Moves the pointer a little every few seconds, so the user never looks idle.
  keepActive() {
    let flip = 1;
    const timer = setInterval(() => {
      spawnSync('xdotool', ['mousemove_relative', '--', String(flip), '0'], { env: this.env, timeout: 10000 });
      flip = -flip;
    }, 3000);
    timer.unref();
    return () => clearInterval(timer);
  }

  stop() {
    for (const p of [this.wm, this.xvfb]) {
      if (p && p.exitCode === null) p.kill('SIGTERM');
    }
  }
}
