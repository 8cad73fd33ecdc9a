// The rule editor page in headless Chromium (Debian's /usr/bin/chromium,
// driven by playwright-core) against `tcapi serve` on demo appliance roots.
//   TCAPI=<path to tcapi>  (default: build/release/bin/tcapi of this tree)
//   TC_PAGE_SCREENSHOT=<file.png>  also takes the README's picture of the page
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const tcapi = process.env.TCAPI || join(repo, 'build/release/bin/tcapi');
const cleanups = [];
const scratch = (prefix) => {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
};
let browser;

// `tcapi serve` of a demo root on a free port, then the page opened with the
// token it prints. `keys` replaces the root's key file.
async function open({ keys, env = {}, root = scratch('tc-page-') } = {}) {
  assert.equal(spawnSync(tcapi, ['init-root', root, '--demo']).status, 0);
  if (keys) writeFileSync(join(root, 'etc/orviinfo.conf'), keys);
  const child = spawn(tcapi, ['serve', '--root', root, '--listen', '127.0.0.1:0'], {
    env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  cleanups.push(() => child.kill('SIGTERM'));
  const url = await new Promise((done, fail) => {
    let out = '';
    const read = (chunk) => {
      out += chunk;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/#token=\S+/);
      if (m) done(m[0]);
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    child.on('exit', (code) => fail(new Error(`tcapi serve exited (${code}):\n${out}`)));
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 760 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(url);
  await page.waitForSelector('main[aria-busy="false"]');
  return { page, errors, base: url.replace(/\/#.*/, ''), child };
}

before(async () => {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
});

after(async () => {
  if (browser) await browser.close();
  for (const c of cleanups.reverse()) c();
});

const rows = (page) => page.locator('#rule-rows tr');
const field = (page, i, name) => rows(page).nth(i).locator(`[data-field="${name}"]`);
const statusSays = (page, text) => page.waitForFunction((t) => document.getElementById('status').textContent.includes(t), text);

test('a rule saved on the page is there after a reload; a refused save keeps the rows', async () => {
  const { page, errors, base } = await open();
  assert.equal(page.url(), `${base}/`); // the token leaves the address
  await page.selectOption('#adapter', 'eth1');
  await page.waitForSelector('main[aria-busy="false"]');
  await page.click('#add');
  await field(page, 0, 'port_type').selectOption('SELF');
  for (const [name, value] of [['minrate', '300'], ['maxrate', '4000'], ['port_num', '80, 443']]) {
    await field(page, 0, name).fill(value);
  }
  await page.click('#save');
  await statusSays(page, 'Saved 1 rule on eth1');
  await page.reload();
  await page.waitForSelector('main[aria-busy="false"]');
  await page.selectOption('#adapter', 'eth1');
  await page.waitForFunction(() => document.querySelectorAll('#rule-rows tr').length === 1);
  for (const [name, value] of [['minrate', '300'], ['maxrate', '4000'], ['port_num', '80,443']]) {
    assert.equal(await field(page, 0, name).inputValue(), value, name); // as the server stores it
  }
  // The page's own hint comes first; the module still judges the save.
  await page.click('#add');
  await field(page, 1, 'minrate').fill('500');
  await field(page, 1, 'maxrate').fill('100');
  assert.equal(await field(page, 1, 'minrate').getAttribute('aria-invalid'), 'true');
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('alert').textContent !== '');
  assert.match(await page.textContent('#alert'), /101: a rule is invalid/);
  assert.equal(await rows(page).count(), 2);
  assert.equal(await field(page, 1, 'minrate').inputValue(), '500');
  assert.deepEqual(errors, []);
});

test('a save with automatic undo is kept when confirmed, put back when undone; tabs in router mode', async () => {
  const { page } = await open();
  assert.match(await page.textContent('#kernel-note'), /Plan mode/);
  for (const [answer, status] of [['Enter', 'Confirmed'], ['#trial-undo', 'Undone']]) {
    await page.click('#add');
    await page.click('#trial-save');
    await page.waitForSelector('#trial:not([hidden])');
    assert.equal(await page.isDisabled('#trial-save'), true);
    assert.match(await page.textContent('#trial-left'), /^\d+ s$/);
    // Keyboard first: the focus goes to the confirmation once the rules are loaded again.
    await page.waitForFunction(() => document.activeElement.id === 'trial-confirm');
    await (answer === 'Enter' ? page.keyboard.press('Enter') : page.click(answer));
    await statusSays(page, status);
    assert.equal(await page.isHidden('#trial'), true);
    await page.waitForFunction(() => document.querySelectorAll('#rule-rows tr').length === 1);
  }
  // The demo is a router: its Download tab takes the bridges; a bridge-only appliance has no tabs.
  await page.click('#tab-download');
  await page.waitForSelector('main[aria-busy="false"]');
  assert.match(await page.textContent('#bound'), /Download rules.*br0, br1/);
  assert.equal(await page.isVisible('#adapter'), false);
  const bridge = await open({ keys: 'support_net_topology=yes\nnet_topology=bridge\n' });
  assert.equal(await bridge.page.isVisible('#scope-tabs'), false);
});

// The README's picture: in kernel mode inside the demo's network namespace
// when it can be made (root), so that the figures are live.
test('screenshot', { skip: !process.env.TC_PAGE_SCREENSHOT }, async () => {
  const root = scratch('tc-page-');
  spawnSync(tcapi, ['init-root', root, '--demo']);
  const watch = spawn('sleep', ['120']);
  cleanups.push(() => watch.kill());
  const demo = (...args) => spawnSync('bash', [join(repo, 'scripts/demo-netns.sh'), ...args], { encoding: 'utf8' });
  const env = Object.fromEntries([...demo('setup', tcapi, root, String(watch.pid)).stdout.matchAll(/(ORVI_TC_\w+)=(\S+)/g)].map((m) => [m[1], m[2]]));
  const { page, child } = await open({ root, env });
  await page.selectOption('#adapter', 'eth0');
  await page.waitForTimeout(Object.keys(env).length ? 16000 : 1000); // a few samples for the graphs
  const file = resolve(process.env.TC_PAGE_SCREENSHOT);
  await page.screenshot({ path: file });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: file.replace(/\.png$/, '-phone.png'), fullPage: true });
  child.kill('SIGTERM');
  demo('teardown');
});
