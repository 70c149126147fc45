// The pages of `zorbel inspect` in Debian's Chromium, headless, driven by playwright-core:
// what a person clicks and reads. `make test-browser` writes the pages (tests/browser/cases.py)
// and runs this file with node's test runner; CASES names the folder.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const folder = process.env.CASES;
const cases = JSON.parse(fs.readFileSync(path.join(folder, "cases.json"), "utf8"));

let context;
before(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zorbel-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1400, height: 1000 },
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
});
after(async () => { await context?.close(); });

// Opens a case's page and watches it: console errors, uncaught errors, dialogs and every
// request but the page's own file are collected; `done` checks there were none and takes
// the screenshot, named after the case or the test.
async function open(name, shot = name) {
  const page = await context.newPage();
  const url = "file://" + cases[name].page;
  const problems = [];
  page.on("console", (message) => { if (message.type() === "error") problems.push(`console: ${message.text()}`); });
  page.on("pageerror", (error) => problems.push(`error: ${error.message}`));
  page.on("dialog", (dialog) => { problems.push(`dialog: ${dialog.message()}`); dialog.dismiss(); });
  page.on("request", (request) => { if (request.url() !== url) problems.push(`request: ${request.url()}`); });
  const started = Date.now();
  await page.goto(url);
  await page.getByRole("tree").waitFor();
  await page.locator("body[data-ready=true]").waitFor();
  const done = async () => {
    await page.screenshot({ path: path.join(folder, `${shot}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  };
  return { page, done, opened: Date.now() - started };
}

const selectedItem = (page) => page.getByRole("treeitem", { selected: true });

async function selectedRange(page) {
  const item = selectedItem(page);
  return [Number(await item.getAttribute("data-start")), Number(await item.getAttribute("data-end"))];
}

// Offsets of the highlighted byte cells, as shown.
async function highlighted(page) {
  return page.locator('[role=gridcell][aria-selected="true"]').evaluateAll((cells) => cells.map((c) => Number(c.dataset.offset)));
}

const range = ([from, to]) => Array.from({ length: to - from }, (_, k) => from + k);

describe("a valid stream", () => {
  test("a value's bytes, exactly, are highlighted when it is clicked", async () => {
    const { page, done } = await open("valid", "valid-select");
    const expect = cases.valid.select;
    await page.getByRole("treeitem").filter({ hasText: expect.text }).filter({ hasNotText: "key" }).click();
    assert.deepEqual(await selectedRange(page), expect.range);
    assert.deepEqual(await highlighted(page), range(expect.range));
    await done();
  });

  test("a byte selects the innermost value that holds it, unfolding what holds that", async () => {
    const { page, done } = await open("valid", "valid-byte");
    const expect = cases.valid.byte;
    await page.locator(`[role=gridcell][data-offset="${expect.offset}"]`).click();
    assert.deepEqual(await selectedRange(page), expect.range);
    assert.deepEqual(await highlighted(page), range(expect.range));
    for (const start of expect.ancestors) {
      assert.equal(await page.locator(`[role=treeitem][data-start="${start}"]`).getAttribute("aria-expanded"), "true");
    }
    await done();
  });

  test("a cache hit's link goes to the value it repeats", async () => {
    const { page, done } = await open("valid", "valid-cache-link");
    const expect = cases.valid.link;
    await page.locator(`[role=gridcell][data-offset="${expect.range[0]}"]`).click(); // unfolds the list
    await page.getByRole("link", { name: expect.from }).click();
    assert.deepEqual(await selectedRange(page), expect.range);
    assert.deepEqual(await highlighted(page), range(expect.range));
    await done();
  });

  test("the keyboard moves through the tree, unfolds and folds", async () => {
    const { page, done } = await open("valid", "valid-keyboard");
    const tree = page.getByRole("tree");
    await tree.focus();
    await page.keyboard.press("Home");
    const root = await selectedRange(page);
    assert.equal(root[0], 1);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal(await selectedItem(page).getAttribute("aria-level"), "2");
    // Down to the list of tags, which is folded: right unfolds it, right again enters it.
    const list = page.getByRole("treeitem").filter({ hasText: "list" });
    for (let k = 0; k < 20 && !(await selectedItem(page).textContent()).includes("list"); k++) {
      await page.keyboard.press("ArrowDown");
    }
    assert.equal(await list.getAttribute("aria-expanded"), "false");
    await page.keyboard.press("ArrowRight");
    assert.equal(await list.getAttribute("aria-expanded"), "true");
    await page.keyboard.press("ArrowRight");
    assert.equal(await selectedItem(page).getAttribute("aria-level"), "3");
    await page.keyboard.press("ArrowLeft"); // to the list
    await page.keyboard.press("ArrowLeft"); // folds it
    assert.equal(await list.getAttribute("aria-expanded"), "false");
    assert.equal(await selectedItem(page).getAttribute("aria-level"), "2");
    assert.equal(await tree.getAttribute("aria-activedescendant"), await selectedItem(page).getAttribute("id"));
    await done();
  });
});

describe("a broken stream", () => {
  for (const name of ["truncated", "bad-tag", "bad-utf8", "corrupt-compressed"]) {
    test(`${name}: the fault is marked at the trace's offset, with its text`, async () => {
      const { page, done } = await open(name);
      const { offset, text } = cases[name].fault;
      await page.getByText(`Reading stopped at offset ${offset}: ${text}`, { exact: true }).waitFor();
      const marked = page.locator('[role=gridcell][aria-invalid="true"]');
      assert.equal(await marked.count(), 1);
      assert.equal(await marked.getAttribute("data-offset"), String(offset));
      assert.equal(await marked.getAttribute("title"), text);
      assert.ok(await marked.isVisible());
      // Red, even where the broken value's own highlight covers it.
      assert.equal(await marked.evaluate((cell) => getComputedStyle(cell).backgroundColor), "rgb(196, 22, 28)");
      // The values read so far are listed; the bytes after the fault are greyed out.
      assert.ok((await page.getByRole("treeitem").count()) > 1);
      const after = await page.locator("[role=gridcell].after").evaluateAll((cells) => cells.map((c) => Number(c.dataset.offset)));
      assert.deepEqual(after, range([offset + 1, Math.max(offset + 1, cases[name].length)]));
      await done();
    });
  }
});

test("text that looks like HTML or script shows as written, and nothing runs", async () => {
  const { page, done } = await open("html");
  await page.getByRole("treeitem").filter({ hasText: "list" }).click();
  await page.keyboard.press("ArrowRight");
  for (const text of cases.html.texts) {
    await page.getByRole("treeitem").filter({ hasText: JSON.stringify(text) }).first().waitFor();
  }
  await page.getByRole("treeitem").filter({ hasText: `"${cases.html.key}"` }).first().waitFor();
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.equal(await page.locator("body script").count(), 2); // the data block and the page's own script
  assert.equal(await page.locator("main img, main b, main i").count(), 0);
  await done();
});

test("a large stream opens and answers at once", async () => {
  const { page, done, opened } = await open("large");
  assert.ok(opened < 20000, `opened in ${opened} ms`);
  // Only the rows in view exist as elements.
  assert.ok((await page.locator("[role=gridcell]").count()) < 2000);
  const last = cases.large.length - 1;
  await page.getByRole("grid").focus();
  await page.keyboard.press("End");
  await page.locator(`[role=gridcell][data-offset="${last}"]`).waitFor();
  const [from, to] = await selectedRange(page);
  assert.ok(from <= last && last < to);
  await page.locator(`[role=gridcell][data-offset="${last - 20}"]`).click();
  const [start, end] = await selectedRange(page);
  assert.ok(start <= last - 20 && last - 20 < end);
  await done();
});
