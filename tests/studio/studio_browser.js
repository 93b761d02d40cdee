'use strict';
// Drives the studio page of a running server in headless Chromium (Debian's /usr/bin/chromium,
// through playwright-core) and checks one scenario. Started by tests/unit/test_studio_page.cpp:
//
//   node studio_browser.js '<json>'
//
// with the JSON object {"scenario", "base" (http://127.0.0.1:port), "key", "shots" (folder for
// the screenshots), ...scenario extras}. Prints one line per passed step; on a failure prints
// "FAIL: ..." and exits with 1.
//
// Every scenario also checks, for every page it opened: no request left the server's origin, no
// request carried the key anywhere but in its Authorization header, the page raised no error and
// broke no rule of its content security policy, and no server text ran as code. Each view of the
// studio that a scenario looks at (`look`) is checked with axe-core and must break none of its
// rules.

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');
const axe = require('axe-core');

const args = JSON.parse(process.argv[2] || '{}');
const BASE = args.base;
const ORIGIN = new URL(BASE).origin;
const KEY = args.key;
const WAIT = 60000;  // the longest any single condition may take, on a loaded machine

// The flags this machine needs: no sandbox as root, and no background traffic to outside hosts.
const CHROMIUM_FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-default-apps', '--disable-features=Translate,OptimizationHints,MediaRouter'];

class Failure extends Error {}

function check(condition, message) {
  if (!condition) throw new Failure(message);
}

// A text as a quoted CSS string, for attribute selectors.
function cssString(value) {
  return '"' + String(value).replace(/["\\]/g, '\\$&') + '"';
}

function step(message) {
  console.log('ok - ' + message);
}

// ---- a browser context that records what the page does -----------------------------------------

class Session {
  constructor(context) {
    this.context = context;
    this.requests = [];     // { url, method, headers, postData }
    this.errors = [];       // uncaught page errors
    this.violations = [];   // content security policy violations
    this.executed = [];     // server text that ran as code
    this.pages = [];
  }

  static async open(browser, options = {}) {
    const context = await browser.newContext({
      viewport: options.viewport || { width: 1280, height: 860 },
      acceptDownloads: true,
    });
    const session = new Session(context);
    context.on('request', (request) => {
      session.requests.push({ url: request.url(), method: request.method(), headers: request.headers(),
        postData: request.postData() });
    });
    await context.exposeBinding('__studioTestViolation', (source, what) => session.violations.push(what));
    await context.exposeBinding('__studioTestExecuted', (source, what) => session.executed.push(String(what)));
    await context.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__studioTestViolation(e.violatedDirective + ' ' + e.blockedURI);
      });
    });
    return session;
  }

  async page() {
    const page = await this.context.newPage();
    page.on('pageerror', (error) => this.errors.push(error.message));
    this.pages.push(page);
    return page;
  }

  // The checks that hold for every scenario.
  async verify() {
    check(this.requests.length > 0, 'no request was recorded');
    for (const r of this.requests) {
      const url = new URL(r.url);
      const allowed = url.origin === ORIGIN || url.protocol === 'data:' || url.protocol === 'blob:';
      check(allowed, 'a request left the server\'s origin: ' + r.url);
      const withoutFragment = r.url.split('#')[0];
      check(!withoutFragment.includes(KEY), 'the key was put in a request URL: ' + r.method + ' ' + withoutFragment);
      for (const [name, value] of Object.entries(r.headers)) {
        if (name.toLowerCase() === 'authorization') continue;
        check(!String(value).includes(KEY), 'the key was sent in the header ' + name + ' of ' + r.url);
      }
      if (r.postData) check(!r.postData.includes(KEY), 'the key was sent in the body of ' + r.url);
      if (url.pathname.startsWith('/v1/') && !url.pathname.startsWith('/v1/files/')) {
        const auth = r.headers['authorization'];
        check(typeof auth === 'string' && auth.startsWith('Bearer '), 'an API request went without the key header: ' + r.url);
      }
    }
    for (const page of this.pages) {
      if (page.isClosed()) continue;
      const href = page.url();
      check(!href.includes(KEY) && !href.includes('#key='), 'the key is still in the address bar: ' + href);
    }
    check(this.errors.length === 0, 'the page raised errors: ' + this.errors.join(' | '));
    check(this.violations.length === 0, 'the page broke its content security policy: ' + this.violations.join(' | '));
    check(this.executed.length === 0, 'server text ran as code: ' + this.executed.join(' | '));
    step('every request stayed on ' + ORIGIN + ' and carried the key only in its Authorization header (' +
      this.requests.length + ' requests)');
  }

  apiRequests(method, pathname) {
    return this.requests.filter((r) => r.method === method && new URL(r.url).pathname === pathname);
  }
}

async function screenshot(page, name) {
  fs.mkdirSync(args.shots, { recursive: true });
  const file = path.join(args.shots, name + '.png');
  await page.screenshot({ path: file, fullPage: true });
  step('screenshot ' + file);
}

// The rules of axe-core that `page` breaks, one line each, in the light and the dark colour
// scheme. axe runs as an evaluation of the test, which the page's policy does not govern.
async function accessibilityFaults(page) {
  const faults = [];
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axe.source);
    const found = await page.evaluate(async () => {
      const result = await window.axe.run(document, { resultTypes: ['violations'] });
      return result.violations.map((v) => v.id + ' (' + v.impact + '): ' + v.help + ' at ' +
        v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', '));
    });
    faults.push(...found.map((f) => scheme + ': ' + f));
  }
  await page.emulateMedia({ colorScheme: null });
  return faults;
}

// A view of the studio as a person meets it: it breaks no rule of axe-core, and its screenshot
// is kept.
async function look(page, name) {
  const faults = await accessibilityFaults(page);
  check(faults.length === 0, name + ': axe-core finds ' + faults.length + ' faults:\n  ' + faults.join('\n  '));
  step(name + ': axe-core finds no fault');
  await screenshot(page, name);
}

// Waits until `fn(arg)`, evaluated in the page, is true; `what` names the condition on time-out.
async function until(page, what, fn, arg) {
  try {
    await page.waitForFunction(fn, arg, { timeout: WAIT, polling: 100 });
  } catch (e) {
    // What the page showed, to tell why.
    let shown = '';
    try { shown = await page.evaluate(() => document.body.innerText); } catch (ignored) { shown = '(page gone)'; }
    throw new Failure('timed out waiting for ' + what + ': ' + e.message.split('\n')[0] +
      '\n--- the page showed:\n' + shown.slice(0, 3000));
  }
}

// Waits until `condition()`, evaluated in this script, is true; `what` (or what it gives) names
// it on time-out.
async function eventually(what, condition) {
  const deadline = Date.now() + WAIT;
  while (!condition()) {
    check(Date.now() < deadline, 'timed out waiting for ' + (typeof what === 'function' ? what() : what));
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function textOf(page, selector) {
  return (await page.locator(selector).first().textContent()) || '';
}

async function openStudio(session, withKey = KEY) {
  const page = await session.page();
  await page.goto(BASE + '/ui' + (withKey === null ? '' : '#key=' + withKey));
  return page;
}

async function waitConnected(page) {
  await until(page, 'the studio to connect', () => {
    const tabs = document.getElementById('tabs');
    return tabs && !tabs.hidden && document.getElementById('server-status').dataset.status;
  });
}

// A new browser session with the studio opened from its link and connected.
async function connectedStudio(browser) {
  const session = await Session.open(browser);
  const page = await openStudio(session);
  await waitConnected(page);
  return { session, page };
}

async function waitKeyPrompt(page) {
  await until(page, 'the key prompt', () => !document.getElementById('view-key').hidden);
}

// ---- scenarios ---------------------------------------------------------------------------------

const scenarios = {};

const UNREACHABLE_TEXT = 'The server cannot be reached. Is it still running?';

// The key: from the link's fragment, then out of the address bar; kept for the tab's session;
// asked for when missing or refused.
scenarios.key = async (browser) => {
  const session = await Session.open(browser);

  // No key anywhere: the page asks, and calls nothing under /v1 until it has one.
  const page = await openStudio(session, null);
  await waitKeyPrompt(page);
  check(await page.evaluate(() => document.activeElement && document.activeElement.id) === 'key-input',
    'the key field does not have the focus');
  check(session.requests.every((r) => !new URL(r.url).pathname.startsWith('/v1/')),
    'the page called the API without a key');
  step('without a key the page asks for one');

  // A wrong key typed in: refused with the server's message, asked again.
  await page.fill('#key-input', 'not-the-key');
  await page.keyboard.press('Enter');
  await until(page, 'the refusal', () => document.getElementById('key-message').textContent.includes('Invalid API key.'));
  check(!(await page.locator('#view-key').isHidden()), 'the key prompt went away after a wrong key');
  check(await page.inputValue('#key-input') === '', 'the refused key stays in the field');
  await look(page, 'key-prompt');
  step('a wrong key is refused and asked for again');

  // The right key typed in: connected; a reload keeps it (session storage), with no prompt.
  await page.fill('#key-input', KEY);
  await page.click('#key-submit');
  await waitConnected(page);
  const health = session.apiRequests('GET', '/v1/health').pop();
  check(health && health.headers['authorization'] === 'Bearer ' + KEY, 'the health request did not carry the key');
  await page.reload();
  await waitConnected(page);
  check(await page.locator('#view-key').isHidden(), 'the key prompt came back after a reload');
  step('the typed key is kept for the session');

  // The key refused while the page is open (as after a server restart with a new key): the
  // next poll of the server state meets a 401 and the page asks again.
  const refusal = { error: { message: 'Invalid API key.', type: 'authentication_error', code: 'invalid_api_key', param: null } };
  await page.route('**/v1/health', (route) => route.fulfill({ status: 401, contentType: 'application/json',
    headers: { 'WWW-Authenticate': 'Bearer' }, body: JSON.stringify(refusal) }));
  await waitKeyPrompt(page);
  check((await textOf(page, '#key-message')).includes('Invalid API key.'), 'the refusal is not shown');
  check(await page.evaluate(() => sessionStorage.getItem('image-server.studio.key')) === null,
    'the refused key was kept');
  await page.unroute('**/v1/health');
  await page.fill('#key-input', KEY);
  await page.keyboard.press('Enter');
  await waitConnected(page);
  step('a key refused while the page is open is asked for again');

  // The studio link: the key is read from the fragment, which leaves the address bar at once.
  const linked = await Session.open(browser);
  const page2 = await openStudio(linked, KEY);
  await waitConnected(page2);
  check(page2.url() === BASE + '/ui', 'the address bar still holds the fragment: ' + page2.url());
  check(await page2.evaluate(() => location.hash) === '', 'the fragment is still there');
  check(await page2.evaluate((key) => sessionStorage.getItem('image-server.studio.key') === key, KEY),
    'the key was not kept for the session');
  step('the key of the studio link is taken from the fragment and removed from the address bar');

  // A link with a wrong key: refused, asked for, and the wrong key is forgotten.
  const wrong = await Session.open(browser);
  const page3 = await openStudio(wrong, 'tis-wrong-key');
  await waitKeyPrompt(page3);
  check(!page3.url().includes('tis-wrong-key'), 'the wrong key stays in the address bar');
  check((await textOf(page3, '#key-message')).includes('Invalid API key.'), 'the refusal is not shown');
  check(await page3.evaluate(() => sessionStorage.getItem('image-server.studio.key')) === null,
    'the refused key was kept');
  await page3.fill('#key-input', KEY);
  await page3.keyboard.press('Enter');
  await waitConnected(page3);
  step('a link with a wrong key prompts for a new one');

  for (const s of [session, linked, wrong]) await s.verify();
};

// The page that the program handed to the opener (args.page, a file of the user's own): it sends
// the browser on to the studio with the key, which connects.
scenarios['forwarding-page'] = async (browser) => {
  const session = await Session.open(browser);
  const page = await session.page();
  const file = require('url').pathToFileURL(args.page).href;
  await page.goto(file);
  await waitConnected(page);
  check(page.url() === BASE + '/ui', 'the forwarding page led to ' + page.url());
  step('the forwarding page leads to the studio, connected with the key');
  // The page itself is the one request that is not the server's.
  session.requests = session.requests.filter((r) => r.url !== file);
  await session.verify();
};

// Set-up from nothing through the page: an engine build, then a model, followed to "ready".
scenarios.setup = async (browser) => {
  const { session, page } = await connectedStudio(browser);
  check(await page.getAttribute('#tab-setup', 'aria-selected') === 'true', 'the set-up view is not shown first');
  await until(page, 'the engine builds', () => document.querySelectorAll('#engine-list > li').length > 0);
  const status = await page.getAttribute('#server-status', 'data-status');
  check(status === 'no_engine', 'the header shows ' + status + ' instead of no_engine');
  const needed = await textOf(page, '#status-word');
  check(needed === 'Set-up needed: no engine build and no model', 'the header of an empty server says: ' + needed);
  const hardware = await textOf(page, '#hardware-list');
  check(hardware.includes('linux') && hardware.includes('Free disk space'), 'the hardware is not shown: ' + hardware);
  check((await textOf(page, '#hardware-list')).includes('500 GB'), 'the free disk space is not shown');
  check(await page.locator('[data-step="engine"][data-done="false"]').count() === 1, 'the engine step is not marked needed');
  await look(page, 'setup-start');

  // The generate view names what set-up still needs, in the order set-up does it.
  await page.click('#tab-generate');
  const lead = await textOf(page, '#create-lead');
  check(lead === 'No engine build and no model are installed yet. In Set-up, install an engine build first, then download a model.',
    'the generate view of an empty server says: ' + lead);
  check(await page.isDisabled('#create-submit'), 'a job can be started on an empty server');
  await look(page, 'generate-empty');
  await page.click('#tab-setup');
  step('the generate view of an empty server names the engine build, then the model');

  // The engine build: Install on the "cpu" card.
  await page.click('[data-engine="cpu"] button');
  await until(page, 'the cpu build to be in use', () => {
    const card = document.querySelector('[data-engine="cpu"]');
    return card && card.classList.contains('is-active') && card.textContent.includes('Installed') &&
      document.querySelector('[data-step="engine"]').dataset.done === 'true';
  });
  const engineTask = await textOf(page, '#task-title');
  check(engineTask === 'Engine build: CPU only (cpu)', 'the task panel shows ' + engineTask);
  await until(page, 'the generate view and the header to need only a model', () =>
    document.getElementById('create-lead').textContent === 'No model is installed yet. Download one in Set-up.' &&
    document.getElementById('status-word').textContent === 'Set-up needed: no model');
  step('the engine build installs through the page and becomes the one in use');

  // The model: Download, with a progress bar and byte counts while it runs.
  await page.click('[data-model=' + cssString(args.model) + '] button');
  await until(page, 'the download to report progress', () => {
    const panel = document.getElementById('task-panel');
    const bar = document.getElementById('task-progress');
    return panel.dataset.state === 'running' && bar.value > 0 &&
      / of \d/.test(document.getElementById('task-bytes').textContent);
  });
  const bytes = await textOf(page, '#task-bytes');
  check(/^[\d.]+ (kB|MB) of 4\.2 MB \(\d+%\)$/.test(bytes), 'unexpected byte counts: ' + bytes);
  check((await textOf(page, '#task-file')).includes(args.model_file), 'the file name is not shown');
  check(await page.locator('#task-cancel').isVisible(), 'no cancel button while the download runs');
  check(await page.locator('#model-list button:not([disabled])').count() === 0 &&
        await page.locator('#engine-list button:not([disabled])').count() === 0,
    'install buttons stay enabled while a download runs');
  await look(page, 'setup-downloading');
  step('the model download shows a progress bar with byte counts (' + bytes + ')');

  // Followed to the end, and then to the server becoming ready.
  await until(page, 'the server to become ready', () =>
    document.getElementById('task-panel').dataset.state === 'done' &&
    document.getElementById('setup-summary').dataset.ready === 'true' &&
    document.getElementById('server-status').dataset.status === 'ready');
  check((await textOf(page, '#task-state')).includes('Downloaded'), 'the finished task is not reported');
  check(await page.locator('#task-cancel').isHidden(), 'the cancel button stays after the end');
  check(await page.locator('#setup-done').isVisible(), 'no way on to generating');
  const card = await textOf(page, '[data-model=' + cssString(args.model) + ']');
  check(card.includes('Default') && card.includes('Installed'), 'the model card shows ' + card);
  await look(page, 'setup-ready');
  step('the page follows the task to its end and shows the server ready');

  await page.click('#go-generate');
  check(await page.getAttribute('#tab-generate', 'aria-selected') === 'true', 'the generate view did not open');
  await until(page, 'the model list', (id) => [...document.querySelectorAll('#f-model option')].some((o) =>
    o.value === id || o.textContent.includes('Server default')), args.model);

  // The views by keyboard: arrow keys move along the tabs.
  await page.focus('#tab-generate');
  await page.keyboard.press('ArrowRight');
  check(await page.evaluate(() => document.activeElement.id) === 'tab-edit' &&
        await page.getAttribute('#tab-edit', 'aria-selected') === 'true', 'the arrow key did not move to Edit');
  check(await page.locator('#refs-fieldset').isVisible(), 'the edit view shows no reference images');
  await page.keyboard.press('Home');
  check(await page.getAttribute('#tab-setup', 'aria-selected') === 'true' &&
        await page.locator('#view-setup').isVisible(), 'Home did not go to the set-up view');
  step('the views are reached with the keyboard');

  // A phone-sized window: everything fits its width.
  const phone = await Session.open(browser, { viewport: { width: 390, height: 844 } });
  const small = await openStudio(phone);
  await waitConnected(small);
  check(await small.getAttribute('#tab-generate', 'aria-selected') === 'true',
    'a server that is set up does not open on the generate view');
  await small.click('#tab-setup');
  await until(small, 'the set-up view', () => document.querySelectorAll('#model-list > li').length > 0);
  await screenshotFits(small, 'setup-phone');
  await small.click('#tab-generate');
  await screenshotFits(small, 'generate-phone');
  step('the views fit a phone-sized window');
  await session.verify();
  await phone.verify();
};

// A look at the view, after checking that the page needs no sideways scrolling.
async function screenshotFits(page, name) {
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  check(widths[0] <= widths[1], name + ': the page is ' + widths[0] + ' px wide in a ' + widths[1] + ' px window');
  await look(page, name);
}

// The set-up view of a described machine: its hardware and the states of builds and models.
scenarios['setup-states'] = async (browser) => {
  const { session, page } = await connectedStudio(browser);
  await page.click('#tab-setup');
  await until(page, 'the model cards', () => document.querySelectorAll('#model-list > li').length === 4);
  const badges = (selector) => page.$$eval(selector + ' .badge', (list) => list.map((b) => b.textContent));
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const expected = {
    'studio-fits': ['Default', 'Installed', 'Recommended for this machine', 'Edits (up to 4 images)'],
    'studio-tight': ['Edits (up to 4 images)', 'Low-memory mode'],
    'studio-large': ['Low-memory mode', 'GPU memory too small'],
    'studio-huge': ['Edits (up to 4 images)', 'Not enough disk space'],
  };
  for (const [id, wanted] of Object.entries(expected)) {
    const got = await badges('[data-model=' + cssString(id) + ']');
    check(same(got, wanted), id + ' shows ' + JSON.stringify(got));
  }
  check(await page.locator('[data-model="studio-fits"] button').count() === 0, 'the default model offers a button');
  check(await page.isDisabled('[data-model="studio-huge"] button'), 'a model that does not fit the disk can be downloaded');
  check(await page.isEnabled('[data-model="studio-tight"] button'), 'a model that fits cannot be downloaded');
  const vulkan = await badges('[data-engine="vulkan"]');
  check(same(vulkan, ['In use', 'Installed', 'Recommended for this machine']), 'the vulkan build shows ' + vulkan);
  check(same(await badges('[data-engine="cpu"]'), []), 'the cpu build shows badges');
  check(await page.textContent('[data-engine="cpu"] button') === 'Install', 'the cpu build offers no install');

  const facts = await page.$$eval('#hardware-list dt, #hardware-list dd', (list) => list.map((x) => x.textContent));
  const table = {};
  for (let i = 0; i + 1 < facts.length; i += 2) table[facts[i]] = facts[i + 1];
  check(table['Processor'] === 'Test CPU 9000' && table['Memory'] === '31.7 GB' &&
        table['Graphics'] === 'NVIDIA GeForce RTX 4060 · nvidia · 8 GB · driver 550.54' &&
        table['Memory for models'] === '8 GB' && table['Free disk space'] === '2.0 GB',
    'the machine shows ' + JSON.stringify(table));
  check(await page.locator('[data-step="ready"][data-done="true"]').count() === 1, 'the server is not shown ready');
  await look(page, 'setup-states');
  step('the set-up view shows the machine and the states of builds and models');
  await session.verify();
};

// A set-up download cancelled through the page, and one that fails with its error shown.
scenarios['setup-cancel'] = async (browser) => {
  const { session, page } = await connectedStudio(browser);
  await until(page, 'the model cards', () => document.querySelectorAll('#model-list > li').length > 0);

  await page.click('[data-model=' + cssString(args.slow_model) + '] button');
  await until(page, 'the slow download to run', () =>
    document.getElementById('task-panel').dataset.state === 'running' &&
    document.getElementById('task-progress').value > 0 && !document.getElementById('task-cancel').hidden);
  await page.focus('#task-cancel');
  await page.keyboard.press('Enter');
  await until(page, 'the cancellation', () => document.getElementById('task-panel').dataset.state === 'cancelled');
  check((await textOf(page, '#task-state')).includes('Cancelled'), 'the cancellation is not reported');
  check(await page.locator('#task-cancel').isHidden(), 'the cancel button stays');
  await until(page, 'the buttons to come back', (id) => {
    const b = document.querySelector('[data-model=' + id + '] button');
    return b && !b.disabled;
  }, cssString(args.broken_model));
  step('a running download is cancelled from the page');

  await page.click('[data-model=' + cssString(args.broken_model) + '] button');
  await until(page, 'the failure', () => document.getElementById('task-panel').dataset.state === 'error');
  const error = await textOf(page, '#task-error');
  check(error.includes('checksum mismatch'), 'the error of the failed task is not shown: ' + error);
  check(await page.getAttribute('#task-error', 'role') === 'alert', 'the error is not announced');
  await look(page, 'setup-error');
  step('a failed download shows its error: ' + error);

  await session.verify();
};

// Server texts that look like markup are shown as text and never run.
scenarios.hostile = async (browser) => {
  const { session, page } = await connectedStudio(browser);
  await page.click('#tab-setup');
  const card = page.locator('[data-model=' + cssString(args.hostile_id) + ']');
  await card.waitFor({ timeout: WAIT });
  check((await card.locator('h3').textContent()) === args.hostile_name, 'the model name is not shown as text');
  check((await card.locator('.desc').textContent()) === args.hostile_description, 'the description is not shown as text');
  check((await card.textContent()).includes(args.hostile_id), 'the model id is not shown as text');
  check(await page.locator('#view-setup img, #view-setup script, #view-setup iframe, #view-setup svg').count() === 0,
    'markup from the server became elements');
  await look(page, 'hostile-setup');

  await page.click('#tab-generate');
  const option = page.locator('#f-model option[value=' + cssString(args.hostile_id) + ']');
  check(await option.count() === 1, 'the hostile model is not in the model list');
  check((await option.textContent()) === args.hostile_name, 'the model list shows markup as other than text');
  const status = await textOf(page, '#status-detail');
  check(status.includes(args.hostile_id), 'the header does not show the default model as text: ' + status);
  step('a hostile model name, description and id are shown as text');

  // A job that fails with a hostile error message; the prompt looks like markup too.
  const prompt = '<img src=x onerror="__studioTestExecuted(\'prompt\')">';
  await page.fill('#f-prompt', prompt);
  await page.click('#create-submit');
  await until(page, 'the job card', () => document.querySelectorAll('#job-list > li').length === 1);
  const id = await lastJobId(session);
  await waitJobStatus(page, id, 'failed');
  const message = await textOf(page, jobCard(id) + ' .message');
  check(message.includes(args.hostile_error), 'the error message is not shown as text: ' + message);
  check((await textOf(page, jobCard(id) + ' .job-prompt')) === prompt, 'the prompt is not shown as text');
  check((await textOf(page, jobCard(id) + ' .job-title')).includes(args.hostile_id), 'the job\'s model is not shown as text');
  check(await page.locator('#job-list img, #job-list b, #job-list i').count() === 0, 'markup in the job became elements');
  await look(page, 'hostile-job');
  step('a hostile error message and prompt are shown as text');
  await session.verify();
};

// ---- jobs --------------------------------------------------------------------------------------

// The card of the job that the last POST /v1/jobs made.
async function lastJobId(session) {
  const posts = session.apiRequests('POST', '/v1/jobs');
  check(posts.length > 0, 'no job was submitted');
  const card = (await session.pages[session.pages.length - 1].locator('#job-list > li').first().getAttribute('data-job-id'));
  check(card, 'no job card appeared');
  return card;
}

function jobCard(id) {
  return '#job-list > li[data-job-id=' + cssString(id) + ']';
}

async function waitJobStatus(page, id, status) {
  await until(page, 'job ' + id + ' to be ' + status, ([selector, wanted]) => {
    const card = document.querySelector(selector);
    return card && card.dataset.status === wanted;
  }, [jobCard(id), status]);
}

// Waits until every result image of the job has loaded, and gives their addresses.
async function loadedImages(page, id, count) {
  const selector = jobCard(id) + ' .results img';
  await until(page, count + ' images of job ' + id + ' to load', ([sel, n]) => {
    const images = [...document.querySelectorAll(sel)];
    return images.length === n && images.every((img) => img.complete && img.naturalWidth > 0);
  }, [selector, count]);
  return page.evaluate((sel) => [...document.querySelectorAll(sel)].map((img) => img.src), selector);
}

// Starts a job from the form of `page` and gives its id; `steps` when given.
async function submitJob(page, prompt, steps) {
  const cards = await page.locator('#job-list > li').count();
  await page.fill('#f-prompt', prompt);
  if (steps !== undefined) await page.fill('#f-steps', String(steps));
  await page.click('#create-submit');
  await until(page, 'the card of "' + prompt + '"', (n) => document.querySelectorAll('#job-list > li').length === n, cards + 1);
  const id = await page.getAttribute('#job-list > li:first-child', 'data-job-id');
  check(id, 'the card of "' + prompt + '" has no job id');
  return id;
}

// Deletes a job as another client of the server does.
async function removeElsewhere(id) {
  const answer = await fetch(BASE + '/v1/jobs/' + encodeURIComponent(id),
    { method: 'DELETE', headers: { Authorization: 'Bearer ' + KEY } });
  check(answer.status === 200, 'another client could not delete the job: ' + answer.status);
}

const REMOVED_TEXT = 'This job is no longer on the server: it expired or was removed.';

// The card of a job that left the server (not by a restart) says so, with no image or link left.
async function waitRemovedCard(page, id) {
  await until(page, 'the card of ' + id + ' to say that its job is gone', ([sel, words]) => {
    const card = document.querySelector(sel);
    return card && card.dataset.status === 'gone' && card.querySelector('.message').textContent === words &&
      card.querySelectorAll('img, a').length === 0;
  }, [jobCard(id), REMOVED_TEXT]);
}

function lastPostBody(session) {
  const post = session.apiRequests('POST', '/v1/jobs').pop();
  check(post && post.postData, 'the job request has no body');
  return JSON.parse(post.postData);
}

// A generation from the form: its request, its result images from their file URLs, the download
// link, and removing the job.
scenarios.generate = async (browser) => {
  const { session, page } = await connectedStudio(browser);
  check(await page.getAttribute('#tab-generate', 'aria-selected') === 'true', 'the studio did not open on Generate');
  await until(page, 'the model list', () => document.querySelectorAll('#f-model option').length > 0);

  await page.fill('#f-prompt', 'a lighthouse at dusk');
  await page.fill('#f-negative', 'blurry');
  await page.fill('#f-n', '2');
  await page.selectOption('#f-size', '768x1024');
  await page.selectOption('#f-format', 'png');
  await page.fill('#f-steps', '6');
  await page.fill('#f-guidance', '2.5');
  await page.fill('#f-seed', '1234');
  await page.focus('#f-prompt');
  await page.keyboard.press('Control+Enter');
  await until(page, 'the job card', () => document.querySelectorAll('#job-list > li').length === 1);
  const body = lastPostBody(session);
  const expected = { prompt: 'a lighthouse at dusk', response_format: 'url', output_format: 'png',
    negative_prompt: 'blurry', size: '768x1024', n: 2, steps: 6, guidance_scale: 2.5, seed: 1234 };
  check(JSON.stringify(Object.keys(body).sort()) === JSON.stringify(Object.keys(expected).sort()) &&
        Object.entries(expected).every(([k, v]) => body[k] === v), 'the job request was ' + JSON.stringify(body));
  step('the form sends its fields as a job request');

  const id = await lastJobId(session);
  await waitJobStatus(page, id, 'succeeded');
  const sources = await loadedImages(page, id, 2);
  for (let i = 0; i < 2; i++) {
    check(sources[i] === ORIGIN + '/v1/files/' + id + '/' + i + '.png', 'image ' + i + ' comes from ' + sources[i]);
  }
  const links = await page.$$eval(jobCard(id) + ' a[download]', (as) => as.map((a) => [a.href, a.getAttribute('download')]));
  check(links.length === 2 && links[0][0] === sources[0] && /\.png$/.test(links[0][1]), 'download links: ' + JSON.stringify(links));
  const file = await page.evaluate(async (href) => {
    const r = await fetch(href, { cache: 'no-store' });
    return [r.status, r.headers.get('content-type'), (await r.arrayBuffer()).byteLength];
  }, links[0][0]);
  check(file[0] === 200 && file[1] === 'image/png' && file[2] > 0, 'the download link answers ' + JSON.stringify(file));
  const card = await textOf(page, jobCard(id));
  check(card.includes('Generation') && card.includes('a lighthouse at dusk') && card.includes('Done'), 'the job card shows ' + card);
  check(session.apiRequests('GET', '/v1/jobs/' + id).length > 0, 'the job was not polled');
  await look(page, 'generate');
  step('the results load from their file URLs, with download links');

  // Remove: the job and its files are deleted on the server.
  await page.click(jobCard(id) + ' .actions button');
  await until(page, 'the card to go', (sel) => !document.querySelector(sel), jobCard(id));
  check(session.apiRequests('DELETE', '/v1/jobs/' + id).length === 1, 'the job was not deleted on the server');
  const gone = await page.evaluate(async (href) => (await fetch(href, { cache: 'no-store' })).status, links[0][0]);
  check(gone === 404, 'the image of the removed job still answers ' + gone);
  step('removing a job deletes it and its images on the server');

  // A job that another client deleted: the card stays and says so (the server did not restart).
  await page.click('#create-submit');
  await until(page, 'the job card', () => document.querySelectorAll('#job-list > li').length === 1);
  const other = await lastJobId(session);
  await waitJobStatus(page, other, 'succeeded');
  await removeElsewhere(other);
  await page.reload();
  await waitConnected(page);
  await waitRemovedCard(page, other);
  step('a job deleted by another client keeps its card, which says so');

  // A prompt of the longest kind: its card shows the first lines, and the whole prompt is one
  // key press away, and back.
  const words = 'a long winding road through hills of heather under a low grey sky ';
  const long = words.repeat(Math.ceil(10000 / words.length)).slice(0, 10000);
  // The card is looked at as soon as it is there: a card that shows the whole prompt pushes its
  // image out of view, where the image is never loaded.
  const lengthy = await submitJob(page, long);
  await longPromptShownInFull(page, lengthy, long);
  await waitJobStatus(page, lengthy, 'succeeded');
  await loadedImages(page, lengthy, 1);
  const finished = await page.evaluate((sel) => document.querySelector(sel).getBoundingClientRect().height, jobCard(lengthy));
  check(finished < 600, 'the finished card of a long prompt is ' + Math.round(finished) + ' px tall');
  step('a card shows the first lines of a 10,000-character prompt and the whole of it on request');

  await oneJobPerRequest(page, session);

  // In a phone-sized window the jobs are below the whole form: the new job's card comes into
  // view, its head (kind and state) whole. Generate is pressed as by someone who scrolled down to
  // it: at the bottom of the window.
  const phone = await Session.open(browser, { viewport: { width: 390, height: 844 } });
  const small = await openStudio(phone);
  await waitConnected(small);
  await until(small, 'the model list', () => document.querySelectorAll('#f-model option').length > 0);
  await small.fill('#f-prompt', 'a lighthouse on a phone');
  await small.evaluate(() => {
    const button = document.getElementById('create-submit');
    button.scrollIntoView({ block: 'end' });
    button.focus({ preventScroll: true });
  });
  await small.keyboard.press('Enter');
  await until(small, 'the card of the job', () => document.querySelectorAll('#job-list > li').length === 1);
  await until(small, 'the focus to come back to Generate', () =>
    document.activeElement === document.getElementById('create-submit'));
  const started = await small.getAttribute('#job-list > li', 'data-job-id');
  await until(small, 'the new card to come into view', (sel) => {
    const head = document.querySelector(sel + ' .job-head').getBoundingClientRect();
    return head.top >= 0 && head.bottom <= window.innerHeight;
  }, jobCard(started));
  await waitJobStatus(small, started, 'succeeded');
  await look(small, 'generate-phone-started');
  step('in a phone-sized window the new job\'s card comes into view');
  await session.verify();
  await phone.verify();
};

// The card of job `id`, whose prompt `prompt` is long: short, with the whole prompt behind a
// button that says whether it is open; the prompt stays the card's text either way.
async function longPromptShownInFull(page, id, prompt) {
  const card = jobCard(id);
  const toggle = card + ' .job-prompt + button';
  const measure = () => page.evaluate((sel) => {
    const node = document.querySelector(sel);
    const text = node.querySelector('.job-prompt');
    return { card: node.getBoundingClientRect().height, shown: text.clientHeight, whole: text.scrollHeight,
      text: text.textContent };
  }, card);
  const short = await measure();
  check(short.card < 600, 'the card of a long prompt is ' + Math.round(short.card) + ' px tall');
  check(short.shown > 0 && short.shown < short.whole, 'the card does not show the first lines of the prompt: ' +
    JSON.stringify([short.shown, short.whole]));
  check(short.text === prompt, 'the card no longer holds the whole prompt');
  await until(page, 'the button that shows the rest of a prompt cut to its first lines', (sel) => {
    const button = document.querySelector(sel);
    return button && !button.hidden && button.getBoundingClientRect().height > 0;
  }, toggle);
  check(await page.getAttribute(toggle, 'aria-expanded') === 'false', 'the closed prompt is not said to be closed');
  const controls = await page.getAttribute(toggle, 'aria-controls');
  check(controls && await page.evaluate(([sel, target]) => document.getElementById(target) ===
    document.querySelector(sel + ' .job-prompt'), [card, controls]), 'the button does not name the prompt it opens');
  await page.focus(toggle);
  await page.keyboard.press('Enter');
  await until(page, 'the whole prompt', (sel) => {
    const text = document.querySelector(sel + ' .job-prompt');
    return text.clientHeight >= text.scrollHeight && text.clientHeight > 1000;
  }, card);
  check(await page.getAttribute(toggle, 'aria-expanded') === 'true', 'the open prompt is not said to be open');
  check(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), toggle),
    'the button lost the focus');
  await look(page, 'generate-long-prompt');
  await page.keyboard.press('Enter');
  await until(page, 'the prompt to close again', (sel) => {
    const text = document.querySelector(sel + ' .job-prompt');
    return text.clientHeight < text.scrollHeight;
  }, card);
  check((await measure()).card < 600, 'the card did not shrink again');
}

// Generate waits while its job request is on its way: a double-click on it, or Ctrl+Enter pressed
// twice in the prompt, starts one job and shows one new card. The request is held in flight while
// the second press comes.
async function oneJobPerRequest(page, session) {
  let held = 0;
  let gate = null;  // what the job requests wait for
  await page.route('**/v1/jobs', async (route) => {
    if (route.request().method() !== 'POST') return route.fallback();
    held += 1;
    await gate;
    await route.continue();
  });
  const presses = [
    ['a double-click on Generate', () => page.dblclick('#create-submit')],
    ['Ctrl+Enter pressed twice', async () => {
      await page.focus('#f-prompt');
      await page.keyboard.press('Control+Enter');
      await eventually('the first job request of Ctrl+Enter', () => held > 0);
      await page.keyboard.press('Control+Enter');
    }],
  ];
  for (const [what, press] of presses) {
    let release;
    gate = new Promise((resolve) => { release = resolve; });
    held = 0;
    const cards = await page.locator('#job-list > li').count();
    const posts = session.apiRequests('POST', '/v1/jobs').length;
    await page.fill('#f-prompt', 'one job for ' + what);
    await press();
    await eventually('the job request of ' + what, () => held > 0);
    // Every request the page made before this one has reached the route when this one answers.
    const barrier = await page.evaluate(async () => (await fetch('/healthz', { cache: 'no-store' })).status);
    check(barrier === 200, 'GET /healthz answered ' + barrier);
    check(held === 1, what + ' sent ' + held + ' job requests while the first was on its way');
    release();
    await until(page, 'the card of the job of ' + what + ' and Generate to take the next one', (n) =>
      document.querySelectorAll('#job-list > li').length >= n && !document.getElementById('create-submit').disabled,
    cards + 1);
    await waitJobStatus(page, await page.getAttribute('#job-list > li:first-child', 'data-job-id'), 'succeeded');
    const shown = await page.locator('#job-list > li').count();
    check(shown === cards + 1, what + ' shows ' + (shown - cards) + ' new cards');
    const sent = session.apiRequests('POST', '/v1/jobs').length;
    check(sent === posts + 1, what + ' sent ' + (sent - posts) + ' job requests');
    step(what + ' starts one job and shows one card');
  }
  await page.unroute('**/v1/jobs');
}

// Finished cards whose job another client removed learn it while the page stays open: when the
// tab is shown again, when an image of theirs answers 404, and at the page's slow re-check.
scenarios['removed-elsewhere'] = async (browser) => {
  // No slow re-check within the test's time: only the two other ways can tell.
  const session = await Session.open(browser);
  const page = await session.page();
  await page.goto(BASE + '/ui?recheck_ms=3600000#key=' + KEY);
  await waitConnected(page);
  await until(page, 'the model list', () => document.querySelectorAll('#f-model option').length > 0);

  const shown = await submitJob(page, 'removed while the tab was hidden');
  await waitJobStatus(page, shown, 'succeeded');
  await loadedImages(page, shown, 1);
  await removeElsewhere(shown);
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await waitRemovedCard(page, shown);
  step('a finished card learns that its job was removed when the tab is shown again');

  // The image is held back until the job is removed: it answers 404.
  let release;
  const removed = new Promise((resolve) => { release = resolve; });
  await page.route('**/v1/files/**', async (route) => {
    await removed;
    await route.continue();
  });
  const late = await submitJob(page, 'removed before its image loaded');
  await waitJobStatus(page, late, 'succeeded');
  await removeElsewhere(late);
  release();
  await waitRemovedCard(page, late);
  await page.unroute('**/v1/files/**');
  step('a finished card learns that its job was removed when its image answers 404');

  // A page that looks again every second.
  const ticking = await session.page();
  await ticking.goto(BASE + '/ui?recheck_ms=1000#key=' + KEY);
  await waitConnected(ticking);
  await until(ticking, 'the model list', () => document.querySelectorAll('#f-model option').length > 0);
  const kept = await submitJob(ticking, 'kept on the server');
  const gone = await submitJob(ticking, 'removed at the slow re-check');
  for (const id of [kept, gone]) {
    await waitJobStatus(ticking, id, 'succeeded');
    await loadedImages(ticking, id, 1);
  }
  await removeElsewhere(gone);
  await waitRemovedCard(ticking, gone);
  // The job still on the server keeps its card as it was, through more re-checks.
  const asked = session.apiRequests('GET', '/v1/jobs/' + kept).length;
  const deadline = Date.now() + WAIT;
  while (session.apiRequests('GET', '/v1/jobs/' + kept).length < asked + 2) {
    check(Date.now() < deadline, 'the finished job ' + kept + ' is not looked at again');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  check(await ticking.getAttribute(jobCard(kept), 'data-status') === 'succeeded' &&
        await ticking.locator(jobCard(kept) + ' a[download]').count() === 1, 'the card of a job still on the server changed');
  await loadedImages(ticking, kept, 1);
  await look(ticking, 'jobs-removed-elsewhere');
  step('a finished card learns at the slow re-check that its job was removed; the others stay');
  await session.verify();
};

// The refusal of picked or dropped files is close below "Choose images", inside the window
// while the page is at its top, where that control is.
async function besideTheControl(page, what) {
  const [label, message, height] = await page.evaluate(() => {
    window.scrollTo(0, 0);
    const box = (id) => { const r = id.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; };
    return [box(document.querySelector('label[for="f-files"]')), box(document.getElementById('refs-message')),
      window.innerHeight];
  });
  check(message.bottom <= height && message.top >= label.bottom && message.top - label.bottom < 120,
    what + ' is at ' + JSON.stringify(message) + ', the button at ' + JSON.stringify(label) + ', in a window ' +
    height + ' px high');
}

// An edit: reference images by the file picker and by drag and drop, at most four, each
// removable; the job is an edit whose result loads.
scenarios.edit = async (browser) => {
  const { session, page } = await connectedStudio(browser);
  await page.click('#tab-edit');
  check(await page.locator('#refs-fieldset').isVisible(), 'the edit view shows no reference images');
  await until(page, 'the model list', () => document.querySelectorAll('#f-model option').length > 0);
  check(await page.inputValue('#f-size') === 'auto', 'the size of an edit does not follow the reference');

  // Files that are not images, picked or dropped, are named at once and left out: whatever
  // their name or type says, their bytes are no image.
  await page.setInputFiles('#f-files', [{ name: 'notes.png', mimeType: 'image/png', buffer: Buffer.from('not a picture\n') }]);
  await until(page, 'the refusal of notes.png', () =>
    document.getElementById('refs-message').textContent.includes('notes.png is not an image'));
  await besideTheControl(page, 'the refusal of notes.png');
  const notImages = await page.evaluateHandle(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(['a shopping list\n'], 'photo.txt', { type: '' }));
    transfer.items.add(new File([new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 16, 74, 70])], 'scan.jpg', { type: 'image/jpeg' }));
    return transfer;
  });
  await page.dispatchEvent('#dropzone', 'drop', { dataTransfer: notImages });
  await until(page, 'the refusal of the dropped files', () => {
    const shown = document.getElementById('refs-message').textContent;
    return shown.includes('photo.txt is not an image') && shown.includes('scan.jpg is not an image');
  });
  check(await page.locator('#refs-list > li').count() === 0, 'a file that is not an image was taken');
  check((await textOf(page, '#refs-hint')).endsWith(' 0 chosen.'), 'the hint counts ' + await textOf(page, '#refs-hint'));
  check(await page.getAttribute('#refs-message', 'role') === 'alert', 'the refusal is not announced');
  step('files that are not images are named beside the control and left out: ' + await textOf(page, '#refs-message'));

  const png = fs.readFileSync(args.png);
  const file = (name) => ({ name, mimeType: 'image/png', buffer: png });
  await page.setInputFiles('#f-files', [file('one.png'), file('two.png'), file('three.png')]);
  await until(page, 'three thumbnails', () => document.querySelectorAll('#refs-list img').length === 3);

  // The browser's own file control is out of sight (emptied after each pick, it would say "No
  // file chosen" beside the thumbnails); its label is the button and shows the keyboard focus.
  const control = await page.locator('#f-files').boundingBox();
  check(!control || (control.width <= 1 && control.height <= 1), 'the browser\'s file control is shown: ' + JSON.stringify(control));
  check(await page.locator('label[for="f-files"]').isVisible(), 'no button to choose images');
  await page.focus('#f-negative');
  await page.keyboard.press('Tab');
  check(await page.evaluate(() => document.activeElement.id) === 'f-files', 'the file control is not next in the keyboard order');
  const ring = await page.$eval('label[for="f-files"]', (label) => getComputedStyle(label).outlineStyle);
  check(ring !== 'none', 'the focused file control shows no focus');
  step('the file control shows as a button, never as "No file chosen"');

  // Two more dropped: one fits, the fifth is left out with a word why.
  const dropped = await page.evaluateHandle((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], 'dropped.png', { type: 'image/png' }));
    transfer.items.add(new File([bytes], 'fifth.png', { type: 'image/png' }));
    return transfer;
  }, png.toString('base64'));
  await page.dispatchEvent('#dropzone', 'dragover', { dataTransfer: dropped });
  await page.dispatchEvent('#dropzone', 'drop', { dataTransfer: dropped });
  await until(page, 'four thumbnails', () => document.querySelectorAll('#refs-list img').length === 4);
  check((await textOf(page, '#refs-message')).includes('At most 4 reference images'), 'the fifth image was not refused');
  await besideTheControl(page, 'the refusal of the fifth image');
  const names = await page.$$eval('#refs-list .name', (spans) => spans.map((s) => s.textContent));
  check(JSON.stringify(names) === JSON.stringify(['one.png', 'two.png', 'three.png', 'dropped.png']), 'references: ' + names);
  await until(page, 'the thumbnails to load', () =>
    [...document.querySelectorAll('#refs-list img')].every((img) => img.complete && img.naturalWidth > 0));
  step('reference images come from the file picker and by drag and drop, four at most');

  // Two removed by keyboard.
  await page.focus('#refs-list li:nth-child(2) button');
  await page.keyboard.press('Enter');
  await until(page, 'three thumbnails', () => document.querySelectorAll('#refs-list img').length === 3);
  check(await page.evaluate(() => document.activeElement.closest('#refs-list') !== null), 'the focus left the list');
  await page.keyboard.press('Enter');
  await until(page, 'two thumbnails', () => document.querySelectorAll('#refs-list img').length === 2);
  const left = await page.$$eval('#refs-list .name', (spans) => spans.map((s) => s.textContent));
  check(JSON.stringify(left) === JSON.stringify(['one.png', 'dropped.png']), 'left after removing: ' + left);

  await page.fill('#f-prompt', 'the same scene in winter');
  await page.click('#create-submit');
  await until(page, 'the job card', () => document.querySelectorAll('#job-list > li').length === 1);
  const body = lastPostBody(session);
  const prefix = 'data:image/png;base64,';
  check(Array.isArray(body.images) && body.images.length === 2 &&
        body.images.every((d) => d === prefix + png.toString('base64')), 'the references were not sent as data URLs');
  check(body.size === 'auto', 'the edit asked for size ' + body.size);
  const id = await lastJobId(session);
  await waitJobStatus(page, id, 'succeeded');
  await loadedImages(page, id, 1);
  check((await textOf(page, jobCard(id) + ' .job-title')).startsWith('Edit'), 'the job is not shown as an edit');
  await look(page, 'edit');
  step('the edit job runs with the uploaded images and its result loads');
  console.log('JOB ' + id);
  await session.verify();
};

// The keyboard focus after a Cancel of the job `id`: on the Remove button that took its place,
// so that the next key press acts on the same card.
async function focusOnRemove(page, id, how) {
  await until(page, 'the focus to move to Remove after ' + how, (sel) => {
    const button = document.querySelector(sel + ' .actions button');
    return button && button.textContent === 'Remove' && document.activeElement === button;
  }, jobCard(id));
  step('after ' + how + ' the focus is on the Remove button of the card');
}

// Progress and queue position while jobs run, and cancelling a waiting and a running job.
scenarios.cancel = async (browser) => {
  const { session, page } = await connectedStudio(browser);
  await until(page, 'the model list', () => document.querySelectorAll('#f-model option').length > 0);

  await page.fill('#f-steps', '100');
  await page.fill('#f-prompt', 'a long job');
  await page.click('#create-submit');
  await until(page, 'the first job card', () => document.querySelectorAll('#job-list > li').length === 1);
  const first = await lastJobId(session);
  await until(page, 'the first job to report steps', (sel) => {
    const card = document.querySelector(sel);
    const bar = card && card.querySelector('progress');
    return card.dataset.status === 'running' && bar && bar.value > 0 &&
      /^Running: step \d+ of \d+$/.test(card.querySelector('.job-state').textContent);
  }, jobCard(first));
  step('a running job shows its steps: ' + await textOf(page, jobCard(first) + ' .job-state'));

  await page.fill('#f-prompt', 'a job that waits');
  await page.click('#create-submit');
  await until(page, 'the second job card', () => document.querySelectorAll('#job-list > li').length === 2);
  const second = await lastJobId(session);
  check(second !== first, 'the second job has the first one\'s id');
  await until(page, 'the second job to wait first in line', (sel) =>
    document.querySelector(sel + ' .job-state').textContent === 'Waiting: number 1 in the queue', jobCard(second));
  await until(page, 'the header to count the queue', () =>
    document.getElementById('status-detail').textContent.includes('Queue: 1 running, 1 waiting'));
  await look(page, 'jobs-running');
  step('a waiting job shows its place in the queue, the header the queue');

  await page.click(jobCard(second) + ' .actions button');
  await waitJobStatus(page, second, 'cancelled');
  check((await textOf(page, jobCard(second) + ' .message')) === 'Cancelled by client', 'the cancelled job does not say why');
  await focusOnRemove(page, second, 'a click on Cancel');
  await page.focus(jobCard(first) + ' .actions button');
  await page.keyboard.press('Enter');
  await waitJobStatus(page, first, 'cancelled');
  await focusOnRemove(page, first, 'Enter on Cancel');
  check(await page.locator(jobCard(first) + ' .results img').count() === 0, 'the cancelled job shows images');
  check(await page.locator(jobCard(first) + ' progress').isHidden(), 'the cancelled job still shows progress');
  check(session.apiRequests('POST', '/v1/jobs/' + first + '/cancel').length === 1 &&
        session.apiRequests('POST', '/v1/jobs/' + second + '/cancel').length === 1, 'the cancels did not reach the server');
  await look(page, 'jobs-cancelled');
  step('a waiting and a running job are cancelled');

  // A reload brings the tab's jobs back from the server, newest first.
  await page.reload();
  await waitConnected(page);
  await until(page, 'the jobs to come back', ([a, b]) => {
    const cards = [...document.querySelectorAll('#job-list > li')];
    return cards.length === 2 && cards[0].dataset.jobId === a && cards[1].dataset.jobId === b &&
      cards.every((c) => c.dataset.status === 'cancelled') && cards[0].textContent.includes('a job that waits');
  }, [second, first]);
  step('the jobs of the tab come back after a reload');
  await session.verify();
};

// The model the select of the form shows: its value ('' for the server default) and its words.
async function shownModel(page) {
  return page.evaluate(() => {
    const select = document.getElementById('f-model');
    const option = select.options[select.selectedIndex];
    return { value: select.value, label: option ? option.textContent : '' };
  });
}

// Each view keeps the model that its next job uses, whatever the other view shows: the server's
// default model (args.plain) cannot edit, args.editor can.
scenarios['model-choice'] = async (browser) => {
  const { session, page } = await connectedStudio(browser);
  await until(page, 'the model list', () => document.querySelectorAll('#f-model option').length > 0);
  const byDefault = { value: '', label: 'Server default (' + args.plain_name + ')' };
  const editor = { value: args.editor, label: args.editor_name };
  const same = (a, b) => a.value === b.value && a.label === b.label;
  const expect = async (wanted, when) => {
    const shown = await shownModel(page);
    check(same(shown, wanted), when + ' the form shows ' + JSON.stringify(shown) + ', not ' + JSON.stringify(wanted));
  };
  await expect(byDefault, 'at the start of Generate');
  await page.click('#tab-edit');
  await expect(editor, 'in Edit, whose server default cannot edit,');
  await page.click('#tab-generate');
  await expect(byDefault, 'back in Generate');
  const started = await submitJob(page, 'on the model the view shows');
  check(!('model' in lastPostBody(session)), 'the job asked for a model: ' + lastPostBody(session).model);
  await waitJobStatus(page, started, 'succeeded');
  check((await textOf(page, jobCard(started) + ' .job-title')) === 'Generation · ' + args.plain,
    'the job ran on ' + await textOf(page, jobCard(started) + ' .job-title'));
  step('Generate keeps the server default after a visit to Edit, and its job runs on it');

  // A model chosen in Generate stays through Edit and back, by the keyboard's way through the tabs
  // too; the job asks for it.
  await page.selectOption('#f-model', args.editor);
  await page.focus('#tab-generate');
  await page.keyboard.press('ArrowRight');
  await expect(editor, 'in Edit');
  await page.keyboard.press('ArrowLeft');
  await expect(editor, 'back in Generate, where it was chosen,');
  const chosen = await submitJob(page, 'on the chosen model');
  check(lastPostBody(session).model === args.editor, 'the job asked for ' + lastPostBody(session).model);
  await waitJobStatus(page, chosen, 'succeeded');
  await page.selectOption('#f-model', '');
  await page.click('#tab-edit');
  await page.click('#tab-generate');
  await expect(byDefault, 'after choosing the default again');
  step('a model chosen in Generate stays through Edit and back, and its job asks for it');
  await session.verify();
};

// The keyboard focus on the set-up view: a button reached with Tab keeps it through refreshes and
// still acts on Enter; after its action the focus is on its card.
scenarios.focus = async (browser) => {
  const { session, page } = await connectedStudio(browser);
  await page.click('#tab-setup');
  const button = '[data-model=' + cssString(args.editor) + '] button';
  await page.locator(button).waitFor({ timeout: WAIT });
  check(await textOf(page, button) === 'Make default', 'the model offers ' + await textOf(page, button));
  await page.focus('#tab-setup');
  const isFocused = (sel) => page.evaluate((s) => document.activeElement === document.querySelector(s), sel);
  for (let presses = 0; !(await isFocused(button)); presses++) {
    check(presses < 40, 'Tab did not reach ' + button);
    await page.keyboard.press('Tab');
  }
  // The third refresh is asked for only once the second is shown.
  const refreshes = () => session.apiRequests('GET', '/v1/setup').length;
  const before = refreshes();
  await eventually('three refreshes of the set-up view', () => refreshes() >= before + 3);
  check(await isFocused(button), 'the button lost the focus at a refresh');
  await page.keyboard.press('Enter');
  await until(page, 'the model to become the default', (sel) => {
    const card = document.querySelector(sel);
    return card && card.classList.contains('is-active') && !card.querySelector('button');
  }, '[data-model=' + cssString(args.editor) + ']');
  const posts = session.apiRequests('POST', '/v1/setup/model');
  check(posts.length === 1 && JSON.parse(posts[0].postData).model === args.editor,
    'Enter sent ' + JSON.stringify(posts.map((p) => p.postData)));
  check(await isFocused('[data-model=' + cssString(args.editor) + ']'), 'after its button went, the focus is not on the card');
  step('a set-up button reached with Tab keeps the focus through two refreshes, Enter acts, and the focus stays on its card');
  await look(page, 'setup-focus');
  await session.verify();
};

// ---- a server that goes away --------------------------------------------------------------------

// Asks the test program, which owns the server, for `what` (a file in the signals folder).
function ask(what) {
  fs.writeFileSync(path.join(args.signals, what), '');
}

// Waits for the test program's answer `what`.
async function answered(what, limit) {
  const file = path.join(args.signals, what);
  const deadline = Date.now() + limit;
  while (!fs.existsSync(file)) {
    check(Date.now() < deadline, 'no answer "' + what + '" from the test program');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The cards of unfinished jobs while the server does not answer, and the header.
async function waitUnreachable(page, ids) {
  await until(page, 'the unfinished jobs to say that the server is not reachable', (selectors) =>
    document.getElementById('server-status').dataset.status === 'unreachable' &&
    selectors.every((sel) => {
      const card = document.querySelector(sel);
      return card && card.dataset.reachable === 'false' && card.querySelector('progress').hidden &&
        card.querySelector('.job-state').textContent === 'Server not reachable';
    }), ids.map(jobCard));
}

// Every API request of `page` is refused, as when nothing listens on the port, until `end()`;
// `refused` counts them by method and path.
async function refuseRequests(page) {
  const refused = {};
  const handler = (route) => {
    const request = route.request();
    const what = request.method() + ' ' + new URL(request.url()).pathname;
    refused[what] = (refused[what] || 0) + 1;
    return route.abort('connectionrefused');
  };
  await page.route('**/v1/**', handler);
  return { refused, end: () => page.unroute('**/v1/**', handler) };
}

// The set-up view asks the server `times` times during `outage`: it does not give up.
async function asksAgain(outage, times) {
  await eventually(() => 'the set-up view to ask again: ' + JSON.stringify(outage.refused),
    () => outage.refused['GET /v1/setup'] >= times);
}

async function waitHeaderUnreachable(page) {
  await until(page, 'the header to say that the server is not reachable', () =>
    document.getElementById('server-status').dataset.status === 'unreachable');
}

// What the set-up view says about the server, and which of its buttons can be pressed.
function setupShows(page) {
  return page.evaluate(() => ({
    lead: document.getElementById('setup-lead').textContent,
    server: document.getElementById('setup-server').textContent,
    ready: (document.querySelector('[data-step="ready"] .badge') || {}).textContent || '',
    enabled: [...document.querySelectorAll('#view-setup button')]
      .filter((b) => !b.disabled && !b.hidden && b.id !== 'go-generate').map((b) => b.getAttribute('aria-label') || b.id),
    task: document.getElementById('task-panel').hidden ? '' : document.getElementById('task-state').textContent,
  }));
}

// While the server does not answer, the set-up view says so and offers nothing that needs it.
async function setupShowsTheOutage(page, when) {
  const shown = await setupShows(page);
  check(shown.server === 'Server: Not reachable', when + ', the set-up view says "' + shown.server + '"');
  check(shown.lead === UNREACHABLE_TEXT, when + ', the set-up view leads with "' + shown.lead + '"');
  check(shown.ready !== 'Ready', when + ', the set-up view shows the server ready');
  check(shown.enabled.length === 0, when + ', the set-up view offers ' + shown.enabled.join(', '));
  check(shown.task === '' || shown.task === 'Server not reachable', when + ', the task says "' + shown.task + '"');
}

// Generate, while the server does not answer, is disabled and says why beside itself, in view
// together with it.
async function generateSaysWhyItWaits(page, when) {
  const shown = await page.evaluate(() => {
    const button = document.getElementById('create-submit');
    button.scrollIntoView({ block: 'end' });
    const reason = document.getElementById('create-reason');
    const box = (node) => { const r = node.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, height: r.height }; };
    return { disabled: button.disabled, reason: reason ? reason.textContent : null,
      visible: !!reason && reason.offsetParent !== null, button: box(button), at: reason ? box(reason) : null,
      window: window.innerHeight, described: (button.getAttribute('aria-describedby') || '').split(' ').includes('create-reason') };
  });
  check(shown.disabled, when + ', Generate can be pressed');
  check(shown.reason === REASON_TEXT && shown.visible, when + ', no reason beside Generate: ' + JSON.stringify(shown.reason));
  const middle = (box) => (box.top + box.bottom) / 2;
  check(shown.at.top >= 0 && shown.at.bottom <= shown.window + 2 && Math.abs(middle(shown.at) - middle(shown.button)) < 80,
    when + ', the reason is at ' + JSON.stringify(shown.at) + ', Generate at ' + JSON.stringify(shown.button) +
    ' in a window ' + shown.window + ' px high');
  check(shown.described, when + ', the reason does not describe the button');
}

const REASON_TEXT = 'Server not reachable: jobs can start again once it answers.';

// An outage that only the page's own polls notice, in a phone-sized window: the header, the
// set-up view (open at the time, or opened during it) and Generate say so at once, and all comes
// back when the server answers.
scenarios['outage-poll'] = async (browser) => {
  const session = await Session.open(browser, { viewport: { width: 390, height: 844 } });
  const page = await openStudio(session);
  await waitConnected(page);
  await until(page, 'the model list', () => document.querySelectorAll('#f-model option').length > 0);
  check(!(await page.isDisabled('#create-submit')), 'Generate cannot be pressed');

  // Generate's view, when the health poll meets the outage.
  let outage = await refuseRequests(page);
  await waitHeaderUnreachable(page);
  await generateSaysWhyItWaits(page, 'when the poll notices the outage');
  await look(page, 'generate-unreachable-phone');
  step('when a poll notices the outage, Generate is disabled and says why beside itself');

  // The set-up view opened during the outage.
  await page.click('#tab-setup');
  await until(page, 'the set-up view to say that the server is not reachable', (words) =>
    document.getElementById('setup-lead').textContent === words, UNREACHABLE_TEXT);
  await setupShowsTheOutage(page, 'opened during the outage');
  await outage.end();
  await until(page, 'the set-up view to show the server', (name) =>
    document.getElementById('setup-server').textContent === 'Server: Ready' &&
    document.getElementById('setup-lead').textContent.startsWith('The server is set up.') &&
    [...document.querySelectorAll('#model-list > li')].some((card) => card.textContent.includes(name)) &&
    document.querySelector('[data-step="ready"] .badge').textContent === 'Ready', args.editor_name);
  check((await setupShows(page)).enabled.length > 0, 'the set-up view offers nothing once the server is back');
  step('the set-up view opened during an outage says so, and shows the server once it answers');

  // The set-up view open when its poll or the health poll meets the outage.
  outage = await refuseRequests(page);
  await waitHeaderUnreachable(page);
  await setupShowsTheOutage(page, 'when the poll notices the outage');
  await look(page, 'setup-unreachable-phone');
  await asksAgain(outage, 2);
  await outage.end();
  await until(page, 'the set-up view to show the server again', () =>
    document.getElementById('setup-server').textContent === 'Server: Ready' &&
    document.querySelector('[data-step="ready"] .badge').textContent === 'Ready' &&
    [...document.querySelectorAll('#view-setup .card button')].some((b) => !b.disabled));
  await page.click('#tab-generate');
  await until(page, 'Generate to be ready again', () =>
    !document.getElementById('create-submit').disabled && document.getElementById('create-reason').hidden);
  step('when a poll notices the outage, the set-up view says so and disables its buttons; all comes back after');
  await session.verify();
};

// A set-up download followed through a short outage and then through a restart of the server,
// which forgets the download: the view keeps asking, says while the server is away, and shows
// the server's state once it answers.
scenarios['setup-outage'] = async (browser) => {
  const { session, page } = await connectedStudio(browser);
  const card = '[data-model=' + cssString(args.slow_model) + ']';
  await page.locator(card + ' button').waitFor({ timeout: WAIT });
  await page.focus(card + ' button');
  await page.keyboard.press('Enter');
  await until(page, 'the download to run', () =>
    document.getElementById('task-panel').dataset.state === 'running' &&
    document.getElementById('task-progress').value > 0 && !document.getElementById('task-cancel').disabled);
  check(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), card),
    'the focus left the card whose button started the download');
  step('Download by keyboard keeps the focus on its card while its button waits');

  // Requests refused for a few seconds: the view keeps asking.
  const outage = await refuseRequests(page);
  await waitHeaderUnreachable(page);
  await setupShowsTheOutage(page, 'in a short outage during a download');
  const shownBefore = await page.evaluate(() => document.getElementById('task-progress').value);
  await look(page, 'setup-download-unreachable');
  await asksAgain(outage, 3);
  await outage.end();
  await until(page, 'the download to go on in the view', (before) =>
    document.getElementById('task-panel').dataset.state === 'running' &&
    document.getElementById('task-state').textContent === 'Downloading' &&
    document.getElementById('task-progress').value > before && !document.getElementById('task-progress').hidden &&
    !document.getElementById('task-cancel').disabled &&
    document.getElementById('setup-server').textContent === 'Server: Set-up needed: no model', shownBefore);
  step('after a short outage the view follows the download again');

  // The server is killed and a new one starts, which knows of no download.
  ask('stop');
  await waitHeaderUnreachable(page);
  await setupShowsTheOutage(page, 'while the server is down');
  ask('start');
  await answered('started', 240000);
  await until(page, 'the view to show the new server', (sel) => {
    const button = document.querySelector(sel + ' button');
    return document.getElementById('task-panel').hidden && button && !button.disabled &&
      button.textContent === 'Download' &&
      document.getElementById('setup-server').textContent === 'Server: Set-up needed: no model';
  }, card);
  const shown = await setupShows(page);
  check(shown.lead === 'Two steps before the first image: an engine build, then a model.', 'the view leads with ' + shown.lead);
  await look(page, 'setup-after-restart');
  step('after a restart the view shows the new server, which knows of no download');
  await session.verify();
};

// A short outage, then a restart: the cards of unfinished jobs say that the server is not
// reachable and pick up again when it answers; a restart forgets every job, and each card stays
// and says so, also after a reload.
scenarios.restart = async (browser) => {
  const { session, page } = await connectedStudio(browser);
  await until(page, 'the model list', () => document.querySelectorAll('#f-model option').length > 0);
  const submit = (prompt, steps) => submitJob(page, prompt, steps);
  const finished = await submit('finished before the restart', 2);
  await waitJobStatus(page, finished, 'succeeded');
  await loadedImages(page, finished, 1);
  const running = await submit('running at the restart', 100);
  await until(page, 'the job to report steps', (sel) =>
    /^Running: step \d+ of 100$/.test(document.querySelector(sel + ' .job-state').textContent), jobCard(running));
  const waiting = await submit('waiting at the restart', 2);
  await until(page, 'the second job to wait', (sel) =>
    document.querySelector(sel + ' .job-state').textContent === 'Waiting: number 1 in the queue', jobCard(waiting));

  // Requests fail for a moment, as when nothing listens on the port. A job started then is how
  // the page first hears of it: until then its own questions (GET) are held back.
  const held = [];
  let holding = true;
  await page.route('**/v1/**', (route) => {
    if (holding && route.request().method() === 'GET') held.push(route);
    else route.abort('connectionrefused');
  });
  await page.fill('#f-prompt', 'started while the server is away');
  await page.click('#create-submit');
  await until(page, 'the failed start to be reported', (words) =>
    document.getElementById('create-message').textContent === words, UNREACHABLE_TEXT);
  holding = false;
  for (const route of held.splice(0)) await route.abort('connectionrefused');
  await waitUnreachable(page, [running, waiting]);
  check((await textOf(page, jobCard(finished) + ' .job-state')) === 'Done' &&
        await page.locator(jobCard(finished) + ' .results img').count() === 1, 'the finished job changed');
  // What needs the server cannot be used while it is away, not even by Ctrl+Enter.
  const buttons = [running, waiting, finished].map((id) => jobCard(id) + ' .actions button').concat('#create-submit');
  const enabled = async () => {
    const out = [];
    for (const b of buttons) if (await page.isEnabled(b)) out.push(b);
    return out;
  };
  const away = await enabled();
  check(away.length === 0, 'enabled while the server is away: ' + away.join(', '));
  const starts = session.apiRequests('POST', '/v1/jobs').length;
  await page.focus('#f-prompt');
  await page.keyboard.press('Control+Enter');
  await page.unroute('**/v1/**');
  await until(page, 'the header to show the server again', () =>
    document.getElementById('server-status').dataset.status !== 'unreachable');
  check((await textOf(page, '#create-message')) === '', 'the page still says that the server cannot be reached');
  await until(page, 'the jobs to pick up again', ([run, wait]) =>
    document.querySelector(run).dataset.reachable === 'true' &&
    /^Running: step \d+ of 100$/.test(document.querySelector(run + ' .job-state').textContent) &&
    document.querySelector(wait + ' .job-state').textContent === 'Waiting: number 1 in the queue' &&
    document.getElementById('server-status').dataset.status !== 'unreachable', [jobCard(running), jobCard(waiting)]);
  const back = await enabled();
  check(back.length === buttons.length, 'still disabled once the server answers: ' +
    buttons.filter((b) => !back.includes(b)).join(', '));
  check(session.apiRequests('POST', '/v1/jobs').length === starts, 'Ctrl+Enter started a job while the server was away');
  step('in a short outage the unfinished jobs say that the server is not reachable and what needs it is disabled; ' +
    'then all goes on and the failure of the moment is cleared');

  // The server's process is killed, and a new one starts on the port.
  ask('stop');
  await waitUnreachable(page, [running, waiting]);
  await look(page, 'jobs-unreachable');
  ask('start');
  await answered('started', 240000);
  const all = [running, waiting, finished].map(jobCard);
  await until(page, 'every card to say that its job is gone', (selectors) => selectors.every((sel) => {
    const card = document.querySelector(sel);
    return card && card.dataset.status === 'gone' &&
      card.querySelector('.message').textContent === 'The server restarted; this job is gone.';
  }), all);
  await until(page, 'the header to show the new server', () =>
    ['idle', 'ready'].includes(document.getElementById('server-status').dataset.status));
  check(await page.locator('#jobs-empty').isHidden(), 'the page says it has no jobs');
  check(await page.locator(jobCard(finished) + ' .results img').count() === 0, 'the gone job still shows its images');
  check(await page.locator('#job-list progress:visible').count() === 0, 'a gone job shows progress');
  for (const [id, prompt] of [[running, 'running at the restart'], [waiting, 'waiting at the restart'],
    [finished, 'finished before the restart']]) {
    check((await textOf(page, jobCard(id) + ' .job-prompt')) === prompt, 'the card of ' + id + ' lost its prompt');
  }
  await look(page, 'jobs-gone');
  step('after a restart every card stays and says that its job is gone');

  // The new server takes jobs; a reload keeps the gone cards and their words.
  const fresh = await submit('after the restart', 2);
  await waitJobStatus(page, fresh, 'succeeded');
  await page.reload();
  await waitConnected(page);
  await until(page, 'the cards to come back', ([first, gone]) => {
    const cards = [...document.querySelectorAll('#job-list > li')];
    return cards.length === 4 && cards[0].dataset.jobId === first && cards[0].dataset.status === 'succeeded' &&
      cards.slice(1).every((c, i) => c.dataset.jobId === gone[i] && c.dataset.status === 'gone' &&
        c.querySelector('.message').textContent === 'The server restarted; this job is gone.' &&
        c.querySelector('.job-title').textContent.startsWith('Generation'));
  }, [fresh, [waiting, running, finished]]);
  step('the gone cards come back after a reload');

  // Removing a gone card asks nothing of the server.
  const deletes = session.requests.filter((r) => r.method === 'DELETE').length;
  await page.click(jobCard(running) + ' .actions button');
  await until(page, 'the card to go', (sel) => !document.querySelector(sel), jobCard(running));
  check(session.requests.filter((r) => r.method === 'DELETE').length === deletes, 'a gone job was deleted on the server');
  step('a gone card is removed without a request');
  await session.verify();
};

// The API documentation pages: they load from the server's own copies of their scripts, show
// the operations, and make no request to another host.
scenarios.docs = async (browser) => {
  const session = await Session.open(browser);
  // A request that the page's policy stops in the browser never leaves it.
  const blocked = new Set();
  session.context.on('requestfailed', (request) => {
    const why = (request.failure() || {}).errorText;
    if (why === 'csp' || why === 'net::ERR_BLOCKED_BY_CSP') blocked.add(request.url());
  });
  const page = await session.page();
  await page.goto(BASE + '/docs');
  await page.waitForSelector('.opblock', { timeout: WAIT });
  const operations = await page.locator('.opblock').count();
  check(operations === args.operations, 'Swagger UI shows ' + operations + ' operations, not ' + args.operations);
  await screenshot(page, 'docs');
  step('/docs shows the ' + operations + ' operations');
  await page.goto(BASE + '/redoc');
  await page.waitForSelector('[data-section-id^="operation/"]', { timeout: WAIT });
  await screenshot(page, 'redoc');
  step('/redoc shows the operations');
  await page.waitForLoadState('networkidle');
  for (const r of session.requests) {
    const url = new URL(r.url);
    check(url.origin === ORIGIN || url.protocol === 'data:' || url.protocol === 'blob:' || blocked.has(r.url),
      'a documentation page asked another host: ' + r.url);
  }
  check(session.errors.length === 0, 'the pages raised errors: ' + session.errors.join(' | '));
  step('no request left ' + ORIGIN + ' (' + session.requests.length + ' requests)');
};

// ---- run ---------------------------------------------------------------------------------------

async function main() {
  const scenario = scenarios[args.scenario];
  if (!scenario) throw new Failure('unknown scenario ' + args.scenario);
  const browser = await chromium.launch({
    executablePath: args.chromium || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  try {
    await scenario(browser);
  } finally {
    await browser.close();
  }
}

main().then(() => {
  console.log('PASS ' + args.scenario);
}, (error) => {
  console.log('FAIL: ' + (error instanceof Failure ? error.message : (error && error.stack) || error));
  process.exitCode = 1;
});
