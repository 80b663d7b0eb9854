// Drives the admin page in headless Chromium and checks what a person would see.
// Settings come from the environment (see test_browser.py); exits non-zero on the first failed check.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const env = process.env;
const url = env.WEBUI_URL;
const expectHits = env.EXPECT_HITS ? JSON.parse(env.EXPECT_HITS) : null;
const checkHealth = env.EXPECT_HEALTH === "1";

function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}

async function text(page, selector) {
  return (await page.textContent(selector)).trim();
}

async function waitText(page, selector, expected) {
  await page.waitForFunction(
    ([sel, want]) => document.querySelector(sel).textContent.trim() === want, [selector, expected], { timeout: 10000 });
}

async function connect(page, token) {
  await page.fill("#token", token);
  await page.click("#connect");
}

// A HEALTH reply that takes longer than the poll interval: no second poll may start
// before it is in, and the next one follows it. The page's clock is a fake one, moved by hand.
async function checkPollWaitsForItsAnswer(context) {
  const page = await context.newPage();
  try {
    await page.clock.install();
    await page.addInitScript(() => {
      const real = window.fetch.bind(window);
      window.healthPolls = { started: 0, open: 0, most: 0 };
      window.fetch = (resource, init) => {
        if (!init || init.body !== "HEALTH") return real(resource, init);
        const h = window.healthPolls;
        h.started++;
        h.open++;
        h.most = Math.max(h.most, h.open);
        return real(resource, init).finally(() => { h.open--; });
      };
    });
    const held = [];
    await page.route("**/cmd", async (route) => {
      if (route.request().postData() === "HEALTH") await new Promise((answer) => held.push(answer));
      await route.continue();
    });
    const polls = () => page.evaluate(() => window.healthPolls);
    const releaseAndShow = async () => {
      while (held.length === 0) await new Promise((r) => setImmediate(r));
      await page.evaluate(() => { document.querySelector("#live").innerHTML = ""; });
      held.shift()();
      await page.waitForSelector("#live b");
    };
    await page.goto(url);
    await connect(page, env.ADMIN_TOKEN);
    await page.waitForSelector("#admin:not([hidden])");
    await page.check("#live-toggle");
    check((await polls()).started === 1, "first poll at once");
    await page.clock.runFor(16000);
    let h = await polls();
    check(h.started === 1 && h.most === 1, "no poll while the last is unanswered " + JSON.stringify(h));
    await releaseAndShow();
    await page.clock.runFor(5000);
    h = await polls();
    check(h.started === 2 && h.most === 1, "next poll after the answer " + JSON.stringify(h));
    // Off and on again while a poll is out: still one at a time, and polling goes on after it.
    await page.uncheck("#live-toggle");
    await page.check("#live-toggle");
    await page.clock.runFor(6000);
    h = await polls();
    check(h.started === 2 && h.most === 1, "toggle starts no second poll " + JSON.stringify(h));
    await releaseAndShow();
    await page.clock.runFor(5000);
    h = await polls();
    check(h.started === 3 && h.most === 1, "polling goes on after a toggle " + JSON.stringify(h));
    await page.uncheck("#live-toggle");
    while (held.length > 0) held.shift()();
  } finally {
    await page.close();
  }
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "pellor-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    timeout: 60000,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(10000);
    await page.goto(url);
    check((await page.title()) === "pellor-journal admin", "title");
    check((await text(page, "#role")) === "not connected", "role tag at start");
    check((await text(page, "#output")) === "Enter your API token and press Connect.", "first output");
    check(await page.isHidden("#admin"), "admin panel hidden at start");

    await page.click("button[data-cmd=STATUS]");
    await waitText(page, "#output", "Connect first.");

    await connect(page, "not-a-token");
    await waitText(page, "#role", "auth failed");
    await waitText(page, "#output", "Connection failed: auth failed");

    await connect(page, " " + env.AUDITOR_TOKEN + " ");
    await waitText(page, "#role", "connected as auditor");
    await waitText(page, "#output", "Connected as auditor.");
    check(await page.isHidden("#admin"), "admin panel hidden for auditor");

    // Enter in the token field connects, as the button does.
    await page.fill("#token", env.ADMIN_TOKEN);
    await page.press("#token", "Enter");
    await waitText(page, "#role", "connected as admin");
    await waitText(page, "#output", "Connected as admin.");
    check(await page.isVisible("#admin"), "admin panel shown for admin");

    if (expectHits) {
      await page.fill("#search-query", expectHits.query);
      await page.press("#search-query", "Enter");
      await waitText(page, "#output", "hits=" + expectHits.rows.length);
      const rows = await page.$$eval("#results tbody tr", (trs) =>
        trs.map((tr) => [...Array.from(tr.querySelectorAll("td"), (td) => td.textContent).slice(0, 4),
                         tr.querySelector("td.digest span").textContent, tr.querySelector("td.digest").title]));
      check(JSON.stringify(rows.map((r) => [r[2], r[3], r[4], r[5]])) ===
            JSON.stringify(expectHits.rows.map((r) => [r.to, r.subject, r.digest.slice(0, 12), r.digest])),
            "search rows " + JSON.stringify(rows));
      // The count stands above the table.
      const order = await page.$$eval("#results > *", (els) => els.map((e) => e.tagName + ":" + e.textContent));
      check(order.length === 2 && order[0] === "P:" + expectHits.rows.length + " hit(s)" &&
            order[1].startsWith("TABLE:"), "count above the table " + JSON.stringify(order.map((o) => o.slice(0, 20))));
      // A row's full digest lands in the classify field, ready to use.
      await page.click("#results tbody tr:first-child button.copy");
      check((await page.inputValue("#classify-digest")) === expectHits.rows[0].digest, "digest taken over");
      check(rows.every((r) => /^\d{4}-\d{2}-\d{2} \d{2}:\d{2} UTC$/.test(r[0])), "row dates");
      check((await page.$$("#results script")).length === 0, "no script element from a subject");
      if (env.SCREENSHOT) await page.screenshot({ path: env.SCREENSHOT, fullPage: true });
      await page.fill("#search-query", "subject:nothing-matches-this");
      await page.click("#search");
      await waitText(page, "#results", "no matches");
    }

    if (checkHealth) {
      await page.check("#live-toggle");
      await page.waitForFunction(() => document.querySelector("#live b") !== null, null, { timeout: 10000 });
      const live = await text(page, "#live");
      check(/^live \(.+\):  \S+=/.test(live), "live line " + JSON.stringify(live));
      check(live.includes("  \u00b7  "), "live line separator");
      await page.uncheck("#live-toggle");
      check((await text(page, "#live")) === "", "live line cleared");
      await checkPollWaitsForItsAnswer(context);
    }

    // A folder with a blank would be cut at the blank by the control API: refused on the page.
    await page.fill("#export-dir", path.join(os.tmpdir(), "with blank"));
    await page.fill("#export-query", "from:web");
    await page.press("#export-query", "Enter");
    await page.waitForFunction(() => document.querySelector("#output").textContent.startsWith("The export folder"));
    check(!fs.existsSync(path.join(os.tmpdir(), "with")), "nothing exported beside the folder");

    let dialogText = null;
    page.once("dialog", async (dialog) => {
      dialogText = dialog.message();
      await dialog.accept();
    });
    await page.click("#purge-confirm");
    await page.waitForFunction(() => document.querySelector("#output").textContent !== "\u2026" &&
                                     !document.querySelector("#output").textContent.startsWith("Connected"));
    check(dialogText === "Delete all expired, un-held records?", "confirmation dialog " + dialogText);
    const purgeOutput = await text(page, "#output");
    if (env.EXPECT_PURGE) check(purgeOutput === env.EXPECT_PURGE, "purge output " + JSON.stringify(purgeOutput));

    // The token survives a reload in session storage and connects again at once.
    await page.reload();
    await waitText(page, "#role", "connected as admin");
    check((await page.inputValue("#token")) === env.ADMIN_TOKEN, "token restored");

    if (env.SCREENSHOT && !expectHits) await page.screenshot({ path: env.SCREENSHOT, fullPage: true });
    console.log("browser checks passed");
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
