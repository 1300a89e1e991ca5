// Drives headless Chromium through a sign-in link and waits for the page's own WebSocket results.
// Usage: node browser_ws.mjs <sign-in URL>; prints the page's results as one JSON line.
import { chromium } from 'playwright-core';

const url = process.argv[2];
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'],
});
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  await page.goto(url, { timeout: 20000 });
  await page.waitForFunction(() => window.testResults && window.testResults.done, null, { timeout: 20000 });
  const results = await page.evaluate(() => window.testResults);
  console.log(JSON.stringify({ location: page.url(), results, problems }));
} finally {
  await browser.close();
}
