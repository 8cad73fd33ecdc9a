// The rule editor page in headless Chromium (Debian's /usr/bin/chromium,
// driven by playwright-core) against `tcapi serve` on demo appliance roots.
//   TCAPI=<path to tcapi>  (default: build/release/bin/tcapi of this tree)
//   TC_PAGE_SCREENSHOT=<file.png>  also takes the README's picture of the page
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const tcapi = process.env.TCAPI || join(repo, 'build/release/bin/tcapi');
const RULES = 'ORVI.Core.Network.TrafficControl.Rules';
const cleanups = [];

function demoRoot(router = true) {
  const dir = mkdtempSync(join(tmpdir(), 'tc-page-'));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  const made = spawnSync(tcapi, ['init-root', dir, '--demo'], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  if (!router) writeFileSync(join(dir, 'etc/orviinfo.conf'), 'support_net_topology=yes\nnet_topology=bridge\n');
  return dir;
}

// `tcapi serve` on a free port; resolves to the address it prints (with its token).
function serve(root, env = {}) {
  const child = spawn(tcapi, ['serve', '--root', root, '--listen', '127.0.0.1:0'], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  cleanups.push(() => child.kill('SIGTERM'));
  return new Promise((done, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`no address printed:\n${out}`)), 30000);
    const read = (chunk) => {
      out += chunk;
      const m = out.match(/(http:\/\/127\.0\.0\.1:\d+)\/#token=([^\s]+)/);
      if (m) {
        clearTimeout(timer);
        done({ url: `${m[1]}/#token=${m[2]}`, base: m[1], token: m[2], child });
      }
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    child.on('exit', (code) => fail(new Error(`tcapi serve exited (${code}):\n${out}`)));
  });
}

let browser;

before(async () => {
  const profile = mkdtempSync(join(tmpdir(), 'tc-chromium-'));
  cleanups.push(() => rmSync(profile, { recursive: true, force: true }));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 760 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const c of cleanups.reverse()) c();
});

async function open(url) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(url);
  await page.waitForSelector('main[aria-busy="false"]');
  return { page, errors };
}

const rows = (page) => page.locator('#rule-rows tr');
const field = (page, i, name) => rows(page).nth(i).locator(`[data-field="${name}"]`);

test('the page opens with its token, which leaves the address', async () => {
  const server = await serve(demoRoot());
  const { page, errors } = await open(server.url);
  assert.equal(page.url(), `${server.base}/`);
  assert.ok((await page.locator('#adapter option').count()) >= 6);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a rule added and saved is there after a reload', async () => {
  const server = await serve(demoRoot());
  const { page } = await open(server.url);
  await page.selectOption('#adapter', 'eth1');
  await page.waitForSelector('main[aria-busy="false"]');
  await page.click('#add');
  await field(page, 0, 'minrate').fill('300');
  await field(page, 0, 'maxrate').fill('4000');
  await field(page, 0, 'port_type').selectOption('SELF');
  await field(page, 0, 'port_num').fill('80, 443');
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('status').textContent.includes('Saved 1 rule on eth1'));

  await page.reload();
  await page.waitForSelector('main[aria-busy="false"]');
  await page.selectOption('#adapter', 'eth1');
  await page.waitForFunction(() => document.querySelectorAll('#rule-rows tr').length === 1);
  assert.equal(await field(page, 0, 'minrate').inputValue(), '300');
  assert.equal(await field(page, 0, 'maxrate').inputValue(), '4000');
  assert.equal(await field(page, 0, 'port_num').inputValue(), '80,443'); // as the server stores it
  await page.close();
});

test('a minrate above the maxrate is answered 101 with its meaning, and the rows stay', async () => {
  const server = await serve(demoRoot());
  const { page } = await open(server.url);
  await page.click('#add');
  await page.click('#add');
  await field(page, 1, 'minrate').fill('500');
  await field(page, 1, 'maxrate').fill('100');
  // The page's own hint comes first; the module still judges the save.
  assert.equal(await field(page, 1, 'minrate').getAttribute('aria-invalid'), 'true');
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('alert').textContent !== '');
  assert.match(await page.textContent('#alert'), /101: a rule is invalid/);
  assert.equal(await rows(page).count(), 2);
  assert.equal(await field(page, 1, 'minrate').inputValue(), '500');
  assert.equal(await field(page, 1, 'maxrate').inputValue(), '100');
  await page.close();
});

test('a save with automatic undo is put back unless confirmed', async () => {
  const server = await serve(demoRoot());
  const { page } = await open(server.url);
  assert.match(await page.textContent('#kernel-note'), /Plan mode/);
  const trialSave = async () => {
    await page.click('#add');
    await page.click('#trial-save');
    await page.waitForSelector('#trial:not([hidden])');
    assert.equal(await page.isDisabled('#trial-save'), true);
    assert.match(await page.textContent('#trial-left'), /^\d+ s$/);
    // Keyboard first: the focus goes to the confirmation once the rules are loaded again.
    await page.waitForFunction(() => document.activeElement.id === 'trial-confirm');
  };
  await trialSave();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('status').textContent.includes('Confirmed'));
  assert.equal(await page.isHidden('#trial'), true);
  assert.equal(await rows(page).count(), 1);

  await trialSave();
  await page.click('#trial-undo');
  await page.waitForFunction(() => document.getElementById('status').textContent.includes('Undone'));
  await page.waitForFunction(() => document.querySelectorAll('#rule-rows tr').length === 1);
  await page.close();
});

test('the Upload and Download tabs are there in router mode only', async () => {
  for (const router of [true, false]) {
    const server = await serve(demoRoot(router));
    const { page } = await open(server.url);
    assert.equal(await page.isVisible('#scope-tabs'), router, `router ${router}`);
    if (router) {
      await page.click('#tab-download');
      await page.waitForSelector('main[aria-busy="false"]');
      assert.match(await page.textContent('#bound'), /Download rules.*br0, br1/);
      assert.equal(await page.isVisible('#adapter'), false);
    }
    await page.close();
  }
});

test('a request without the token is refused', async () => {
  const server = await serve(demoRoot());
  const post = (headers) =>
    fetch(`${server.base}/api/${RULES}/1/load`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...headers },
      body: '{"adapter":"eth0"}',
    });
  assert.equal((await post({})).status, 401);
  assert.equal((await post({ Authorization: 'Bearer wrong' })).status, 401);
  assert.equal((await fetch(`${server.base}/api/host/interfaces`)).status, 401);
  assert.equal((await post({ Authorization: `Bearer ${server.token}` })).status, 200);
});

// The README's picture: in kernel mode inside the demo's network namespace
// when it can be made (root), so that the figures are live.
test('screenshot', { skip: !process.env.TC_PAGE_SCREENSHOT }, async () => {
  const root = demoRoot();
  const watch = spawn('sleep', ['120']);
  cleanups.push(() => watch.kill());
  const setup = spawnSync('bash', [join(repo, 'scripts/demo-netns.sh'), 'setup', tcapi, root, String(watch.pid)], { encoding: 'utf8' });
  const env = {};
  for (const m of setup.stdout.matchAll(/(ORVI_TC_\w+)=(\S+)/g)) env[m[1]] = m[2];
  const server = await serve(root, env);
  const { page } = await open(server.url);
  await page.selectOption('#adapter', 'eth0');
  await page.waitForTimeout(Object.keys(env).length ? 16000 : 1000); // a few samples for the graphs
  await page.screenshot({ path: resolve(process.env.TC_PAGE_SCREENSHOT) });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: resolve(process.env.TC_PAGE_SCREENSHOT).replace(/\.png$/, '-phone.png'), fullPage: true });
  await page.close();
  server.child.kill('SIGTERM');
  watch.kill();
  spawnSync('bash', [join(repo, 'scripts/demo-netns.sh'), 'teardown']);
  assert.ok(readFileSync(resolve(process.env.TC_PAGE_SCREENSHOT)).length > 0);
});
