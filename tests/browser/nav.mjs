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
