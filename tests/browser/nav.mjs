// Moving about the page as a person does, shared by the browser tests and screenshots.mjs.

// Chooses a navigation item, through the menu button on a narrow window, and waits until
// its view is the one shown.
export async function go(page, view) {
  if (await page.isVisible('.menu-toggle') &&
      !(await page.evaluate(() => document.querySelector('.sidebar').classList.contains('open')))) {
    await page.click('.menu-toggle');
  }
  await page.click(`.nav-item[data-view="${view}"]`);
  await page.waitForSelector(`#v-${view}.active`);
}

// Opens the page on the service in a new tab of `browser` and waits until the start-up loads
// have filled the dashboard. `errors` collects the page's uncaught script errors, and with
// `consoleErrors` what it logs as errors too. The tab keeps the browser's window size unless
// `width` is given.
export async function openPage(browser, svc, { width, height = 800, consoleErrors = false } = {}) {
  const page = await browser.context.newPage();
  if (width) await page.setViewportSize({ width, height });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (consoleErrors) page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await page.goto(svc.url + '/');
  await page.waitForFunction(() => document.querySelector('#dashStats').children.length > 0);
  return { page, errors };
}

// Shows stored scan `option` (a value, or { index }) in 浏览文档 ('docs') or 注释管理
// ('comments') and waits for its table panels.
export async function showScan(page, view, option) {
  const [picker, container] = view === 'docs' ? ['#d_scan', '#schemaView'] : ['#c_scan', '#commentView'];
  await go(page, view);
  await page.selectOption(picker, option);
  await page.waitForSelector(`${container} details.panel`);
}

// Saves an AI key in 设置, as a person does before the first scan.
export async function saveAiKey(page) {
  await go(page, 'settings');
  await page.waitForFunction(() => document.getElementById('set_model').value !== '');
  await page.fill('#set_key', 'sk-test-0123456789');
  await page.click('#v-settings button:text-is("保存")');
  await page.locator('#toastContainer .toast.ok').filter({ hasText: '已保存' }).waitFor();
}

// Scans the database "main" of the first connection, the demo database, and waits for the
// scan's summary.
export async function scanDemo(page) {
  await go(page, 'scan');
  await page.selectOption('#s_conn', { index: 1 });
  await page.waitForFunction(() => [...document.getElementById('s_db').options].some((o) => o.value === 'main'));
  await page.selectOption('#s_db', 'main');
  await page.click('#scanBtn');
  await page.waitForSelector('#scanResult .alert.ok', { timeout: 60000 });
}
