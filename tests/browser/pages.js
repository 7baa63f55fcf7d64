// Headless Chromium through nginx with the webgate module: a splash-listed client runs the
// splash page's script and ends on the protected page with the UID cookie; the default
// captcha page renders with no script error but the blocked reCAPTCHA load; under /pow/ (a
// daemon with captcha_provider = pow) a gray-listed client's browser solves the proof of
// work and ends on the protected page. Screenshots of the pages go to the output directory.
// Usage: node pages.js <base URL> <output directory>   (exit status 1 on any failure)
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const [base, outDir] = process.argv.slice(2);
if (!base || !outDir) {
  console.error('usage: node pages.js <base URL> <output directory>');
  process.exit(2);
}

const SPLASH_CLIENT = '192.0.2.88';
const CAPTCHA_CLIENT = '192.0.2.77';
// Gray-listed too: the proof-of-work page held back asks as this one (see powPage).
const POW_PAGE_CLIENT = '192.0.2.78';
const POW_PATH = '/pow/';
const POW_CHECK = '/pow/captchacheck';
// pow1.<expiry>.<bits>.<salt>.<mac>.<nonce>
const POW_ANSWER = /^pow1\.[0-9]{1,12}\.[0-9]{1,2}\.[A-Za-z0-9_-]{16}\.[A-Za-z0-9_-]{43}\.[0-9]{1,16}$/;
const COOKIE = 'gfsplashuid';
const TIMEOUT = 20000;
// The captcha page loads its widget from here; the test namespace has no route out.
const WIDGET = 'https://www.google.com/recaptcha/';

let failures = 0;
function fail(what) {
  console.error('FAIL: ' + what);
  failures++;
}

// Script errors of a page: uncaught exceptions, console errors, failed loads.
function watch(page) {
  const seen = { pageErrors: [], consoleErrors: [], failedLoads: [] };
  page.on('pageerror', (e) => seen.pageErrors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') seen.consoleErrors.push({ text: m.text(), url: m.location().url });
  });
  page.on('requestfailed', (r) =>
    seen.failedLoads.push({ url: r.url(), error: (r.failure() || {}).errorText }));
  return seen;
}

// What went wrong on a page, leaving out the widget load that cannot succeed here and the
// browser's own icon request, which a gray-listed client's image Accept header gets a 406 for.
function problems(seen) {
  const fromWidget = (url) =>
    typeof url === 'string' && (url.startsWith(WIDGET) || url === base + '/favicon.ico');
  return [
    ...seen.pageErrors.map((e) => 'uncaught: ' + e),
    ...seen.consoleErrors.filter((c) => !fromWidget(c.url)).map((c) => 'console: ' + c.text),
    ...seen.failedLoads.filter((f) => !fromWidget(f.url)).map((f) => 'load ' + f.url + ': ' + f.error),
  ];
}

async function newContext(browser, client, options = {}) {
  return browser.newContext({
    viewport: { width: 1000, height: 700 },
    locale: 'en-US',
    extraHTTPHeaders: { 'X-Test-Client': client },
    ...options,
  });
}

// Polls the page's text until it satisfies want: the page navigates on its own meanwhile.
async function waitForText(page, want) {
  const deadline = Date.now() + TIMEOUT;
  let text = '';
  while (Date.now() < deadline) {
    text = await page.evaluate(() => (document.body ? document.body.innerText : '')).catch(() => '');
    if (want(text)) return text;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('page text never matched; last: ' + JSON.stringify(text.slice(0, 300)));
}

// The detector itself: a page with a script error must be reported.
async function checkWatcher(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const seen = watch(page);
  await page.setContent('<script>null.missing;</script>');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  if (problems(seen).length === 0) fail('a script error went unnoticed by the watcher');
  await context.close();
}

async function splashFlow(browser) {
  const context = await newContext(browser, SPLASH_CLIENT);
  const page = await context.newPage();
  const seen = watch(page);
  const target = base + '/page?from=browser&x=%C3%A9';
  const validation = page.waitForResponse(
    (r) => new URL(r.url()).pathname === '/splashcheck', { timeout: TIMEOUT });

  const first = await page.goto(target, { waitUntil: 'commit', timeout: TIMEOUT });
  if (first.status() !== 200) fail('splash page status ' + first.status());
  // Its body is gone once the script has sent the answer: the answer itself shows it ran.
  if (!(first.headers()['content-type'] || '').startsWith('text/html')) {
    fail('splash page type ' + first.headers()['content-type']);
  }

  // The page's own script computes the answer and sends it.
  const answer = await validation;
  const answerUrl = new URL(answer.url());
  const sum = answerUrl.searchParams.get('gfidchk');
  if (!/^-?[0-9]+$/.test(sum || '')) fail('validation request carries ' + JSON.stringify(sum));
  if (answer.status() !== 302) fail('validation answered ' + answer.status() + ', want 302');
  const headers = await answer.allHeaders();
  if (headers.location !== target) fail('validation sends to ' + headers.location + ', want ' + target);
  if (!(headers['set-cookie'] || '').startsWith(COOKIE + '=')) {
    fail('validation sets cookie ' + JSON.stringify(headers['set-cookie']));
  }

  // The browser follows the redirect and is let through with the cookie.
  const text = await waitForText(page, (t) => t.startsWith('protected'));
  const cookies = await context.cookies(base);
  const uid = cookies.find((c) => c.name === COOKIE);
  if (!uid || !uid.value) {
    fail('no ' + COOKIE + ' cookie in the browser: ' + JSON.stringify(cookies));
  } else if (text.trim() !== 'protected real-ip=' + SPLASH_CLIENT + ' cookie=' + uid.value) {
    // The site echoes the address it was handed and the cookie the browser sent.
    fail('protected page: ' + JSON.stringify(text) + ', cookie ' + uid.value);
  }
  if (page.url() !== target) fail('ended on ' + page.url() + ', want ' + target);

  // Loaded again, the page passes straight away: no second challenge.
  const again = await page.reload({ timeout: TIMEOUT });
  if (!(await again.text()).startsWith('protected')) fail('reload with the cookie did not pass');

  for (const p of problems(seen)) fail('splash flow: ' + p);
  await context.close();
}

async function captchaPage(browser) {
  const context = await newContext(browser, CAPTCHA_CLIENT);
  const page = await context.newPage();
  const seen = watch(page);
  const response = await page.goto(base + '/page?from=captcha', { waitUntil: 'load', timeout: TIMEOUT });
  if (response.status() !== 200) fail('captcha page status ' + response.status());
  const form = await page.evaluate(() => {
    const f = document.getElementById('captcha-form');
    const w = document.getElementById('captcha-widget');
    return f && {
      action: new URL(f.action).pathname,
      field: document.getElementById('captcha-value').name,
      sitekey: w && w.getAttribute('data-sitekey') !== null,
      solved: typeof window.captchaSolved,
      title: document.querySelector('h1').innerText,
      lang: document.documentElement.lang,
    };
  });
  if (!form) {
    fail('no captcha form: ' + (await page.content()).slice(0, 300));
  } else {
    const want = { action: '/captchacheck', field: 'captcha_value', sitekey: true, solved: 'function' };
    for (const [k, v] of Object.entries(want)) {
      if (form[k] !== v) fail('captcha page ' + k + ' is ' + JSON.stringify(form[k]) + ', want ' + JSON.stringify(v));
    }
  }
  // The widget load was tried, and failed only because there is no way out.
  if (!seen.failedLoads.some((f) => f.url.startsWith(WIDGET))) {
    fail('the reCAPTCHA widget was not requested: ' + JSON.stringify(seen.failedLoads));
  }
  for (const p of problems(seen)) fail('captcha page: ' + p);
  await page.screenshot({ path: path.join(outDir, 'captcha-page.png') });
  await context.close();
}

// The proof of work end to end: the page's workers find the nonce, the answer passes, the
// browser lands on the protected page, and the next visit passes at once.
async function powFlow(browser) {
  const context = await newContext(browser, CAPTCHA_CLIENT);
  const page = await context.newPage();
  const seen = watch(page);
  const target = base + POW_PATH + 'page?from=pow';
  const check = page.waitForResponse((r) => new URL(r.url()).pathname === POW_CHECK, { timeout: TIMEOUT });
  const started = Date.now();
  const first = await page.goto(target, { waitUntil: 'commit', timeout: TIMEOUT });
  if (first.status() !== 200) fail('pow page status ' + first.status());
  if (first.headers()['x-webgate-challenge'] !== 'captcha') {
    fail('pow page marker ' + JSON.stringify(first.headers()['x-webgate-challenge']));
  }
  const answer = await check;
  const solvedMs = Date.now() - started;
  const sent = new URL(answer.url()).searchParams.get('captcha_value') || '';
  if (!POW_ANSWER.test(sent)) fail('the pow answer looks like ' + JSON.stringify(sent));
  if (answer.status() !== 302) fail('pow answer got ' + answer.status() + ', want 302');

  const text = await waitForText(page, (t) => t.startsWith('protected'));
  if (text.trim() !== 'protected real-ip=' + CAPTCHA_CLIENT + ' cookie=') {
    fail('protected page after the pow: ' + JSON.stringify(text));
  }
  if (page.url() !== target) fail('ended on ' + page.url() + ', want ' + target);
  console.log('pow: ' + sent.split('.')[2] + ' bits solved and sent ' + solvedMs +
      ' ms after the page was asked for');

  const again = await page.goto(target, { timeout: TIMEOUT });
  if (!(await again.text()).startsWith('protected')) fail('the second visit did not pass at once');
  if (again.headers()['x-webgate-challenge'] !== undefined) fail('a passed page is marked');
  for (const p of problems(seen)) fail('pow flow: ' + p);
  await context.close();
}

// The page caught with its answer held back, on a site whose content security policy forbids
// workers: the page finds the answer by itself. Its picture while it works, and its own
// SHA-256 against WebCrypto's at the padding bounds. It asks as an address of its own: an
// answer that slips out as its context closes must not pass the flow's client.
async function powPage(browser) {
  const context = await newContext(browser, POW_PAGE_CLIENT);
  const page = await context.newPage();
  const seen = watch(page);
  // The first answer is held; any later one is refused at once (aborting the held fetch makes
  // the page send its answer again as a form).
  let held = null;
  await page.route('**' + POW_CHECK + '*', (route) => {
    if (held) return route.abort();
    held = route;
  });
  await page.goto(base + '/pow-strict/other', { waitUntil: 'load', timeout: TIMEOUT });
  const deadline = Date.now() + TIMEOUT;
  while (!held && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  if (!held) fail('the pow page sent no answer without workers');
  const refused = (c) => c.includes('Content Security Policy') && c.includes('worker');
  if (!seen.consoleErrors.some((c) => refused(c.text))) {
    fail('workers were not refused on /pow-strict/: ' + JSON.stringify(seen.consoleErrors));
  }
  const mismatches = await page.evaluate(async () => {
    const search = powSearcher();
    const bad = [];
    // Prefixes whose tail with the nonce ends just before, at and after the padding bounds.
    for (const length of [0, 1, 40, 45, 46, 47, 53, 54, 55, 56, 63, 64, 80, 119, 120, 200]) {
      const prefix = 'x'.repeat(length);
      for (const nonce of [0, 7, 123456789, 9007199254740991]) {
        const data = new TextEncoder().encode(prefix + nonce);
        const want = new Uint8Array(await crypto.subtle.digest('SHA-256', data)).join();
        if (search.hash(prefix, nonce).join() !== want) bad.push(length + '+' + nonce);
      }
    }
    return bad;
  });
  if (mismatches.length) fail('the page\'s SHA-256 differs from WebCrypto at ' + mismatches.join(', '));
  await page.screenshot({ path: path.join(outDir, 'pow-page.png') });
  if (held) await held.abort();
  seen.consoleErrors = seen.consoleErrors.filter((c) => !refused(c.text));
  for (const p of problems(seen).filter((x) => !x.includes(POW_CHECK))) fail('pow page: ' + p);
  await context.close();
}

// The splash page sends itself away at once: its picture is taken with scripts off.
async function splashScreenshot(browser) {
  const context = await newContext(browser, SPLASH_CLIENT, { javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(base + '/page', { waitUntil: 'load', timeout: TIMEOUT });
  if (!(await page.content()).includes('gfidchk-form')) fail('splash page for the screenshot not served');
  await page.screenshot({ path: path.join(outDir, 'splash-page.png') });
  await context.close();
}

(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    timeout: TIMEOUT,
    // As root Chromium runs only without its sandbox; nothing here may reach outside.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    for (const [name, step] of [['watcher', checkWatcher], ['splash flow', splashFlow],
      ['captcha page', captchaPage], ['splash screenshot', splashScreenshot],
      ['pow page', powPage], ['pow flow', powFlow]]) {
      try {
        await step(browser);
      } catch (e) {
        fail(name + ': ' + (e && e.stack ? e.stack : e));
      }
    }
  } finally {
    await browser.close();
  }
  if (failures) process.exit(1);
  console.log('browser: all checks passed');
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
