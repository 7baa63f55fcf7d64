// Solve time of the proof of work in headless Chromium: the shipped captcha page with
// captcha_provider = pow, loaded RUNS times for each difficulty under /pow<bits>/, its answer
// held back so that the client never passes. Prints, per difficulty, the time from asking for
// the page to the answer leaving it (page load and worker start included), the hash rate that
// the answers' nonces imply, and the processor time all of Chromium's processes spent on one
// page: on a machine that others share, that last figure divided by the cores the workers
// run on is what the wait would be with the machine to itself. Figures only; nothing is
// asserted.
// Usage: node pow_bench.js <base URL> <runs> <bits>...
'use strict';

const fs = require('fs');
const { chromium } = require('playwright-core');

const [base, runsText, ...bitsList] = process.argv.slice(2);
const runs = Number(runsText);
if (!base || !(runs > 0) || bitsList.length === 0) {
  console.error('usage: node pow_bench.js <base URL> <runs> <bits>...');
  process.exit(2);
}

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// Processor time in seconds of `root` and every process below it, from /proc.
function treeCpuSeconds(root) {
  const parent = new Map();
  const ticks = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync('/proc/' + name + '/stat', 'utf8');
    } catch (e) {
      continue;  // ended meanwhile
    }
    // The command name may hold blanks; the fields after its closing parenthesis do not.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    parent.set(Number(name), Number(fields[1]));
    ticks.set(Number(name), Number(fields[11]) + Number(fields[12]));
  }
  let total = 0;
  for (const [pid, t] of ticks) {
    for (let p = pid; p > 1; p = parent.get(p)) {
      if (p === root) {
        total += t;
        break;
      }
    }
  }
  return total / 100;  // clock ticks of Linux (USER_HZ)
}

async function once(browser, bits) {
  const context = await browser.newContext({ extraHTTPHeaders: { 'X-Test-Client': '192.0.2.77' } });
  const page = await context.newPage();
  let answered;
  const sent = new Promise((resolve) => { answered = resolve; });
  await page.route('**/captchacheck*', (route) => {
    answered({ at: Date.now(), url: route.request().url() });
  });
  const cpuBefore = treeCpuSeconds(rootPid);
  const started = Date.now();
  await page.goto(base + '/pow' + bits + '/bench', { waitUntil: 'commit' });
  const answer = await Promise.race([sent, new Promise((r) => setTimeout(() => r(null), 120000))]);
  const cpu = treeCpuSeconds(rootPid) - cpuBefore;
  await context.close();
  if (!answer) throw new Error('no answer within 120 s at ' + bits + ' bits');
  const value = new URL(answer.url).searchParams.get('captcha_value');
  return { ms: answer.at - started, tries: Number(value.split('.').pop()) + 1, cpu: cpu };
}

let rootPid = 0;

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // Playwright starts Chromium as a child of this process.
  rootPid = process.pid;
  try {
    const cores = await (async () => {
      const page = await browser.newPage();
      const n = await page.evaluate(() => navigator.hardwareConcurrency);
      await page.close();
      return n;
    })();
    console.log('chromium ' + browser.version() + ', ' + cores + ' cores seen by the page, ' +
        Math.max(1, Math.min(cores || 2, 4)) + ' workers');
    for (const bits of bitsList) {
      const results = [];
      for (let i = 0; i < runs; i++) results.push(await once(browser, bits));
      const ms = results.map((r) => r.ms).sort((a, b) => a - b);
      const mean = ms.reduce((a, b) => a + b, 0) / ms.length;
      const tries = results.reduce((a, r) => a + r.tries, 0);
      const rate = tries / (ms.reduce((a, b) => a + b, 0) / 1000);
      const cpu = results.map((r) => r.cpu).sort((a, b) => a - b);
      const cpuMean = cpu.reduce((a, b) => a + b, 0) / cpu.length;
      console.log(bits + ' bits, ' + runs + ' runs: median ' + quantile(ms, 0.5) + ' ms, mean ' +
          Math.round(mean) + ' ms, p90 ' + quantile(ms, 0.9) + ' ms, max ' + ms[ms.length - 1] +
          ' ms; ' + Math.round(rate) + ' hashes/s (expected tries ' + 2 ** Number(bits) +
          '); processor time per page: median ' + quantile(cpu, 0.5).toFixed(2) + ' s, mean ' +
          cpuMean.toFixed(2) + ' s, ' + Math.round(tries / cpu.reduce((a, b) => a + b, 0)) +
          ' hashes per processor second');
    }
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
