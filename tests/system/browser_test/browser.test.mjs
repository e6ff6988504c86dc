// The example page in real browsers against the real service on the software card:
// Chromium or Firefox ESR (KESTROVAN_TEST_BROWSER), from localhost and from a public
// HTTPS site under the browsers' rules for public sites that reach this device — the
// permission granted, denied, and given by the administrator's policy.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { LoopbackDeniedMessage } from "../../../clients/js/kestrovan.js";
import { Sandbox, Service, buildDir, whyNotRunnable } from "../../support/service.mjs";
import {
  Programs, PublicOrigin, PublicSite, hostsFile, launch, loadPuppeteer,
  makeFirefoxProfile, makeSiteCertificate, nssNicknames, policyFolder, servePages, trustInNssDatabase,
} from "./browsers.mjs";

const kind = process.env.KESTROVAN_TEST_BROWSER ?? "chromium";
const puppeteer = await loadPuppeteer();

function whySkipped() {
  if (process.env.KESTROVAN_SKIP_BROWSERS) return process.env.KESTROVAN_SKIP_BROWSERS;
  const reason = whyNotRunnable();
  if (reason) return reason;
  if (!Programs[kind]) return `unknown browser ${kind}`;
  if (!fs.existsSync(Programs[kind].executable)) return `${Programs[kind].executable} is not installed (scripts/setup-deps)`;
  if (!puppeteer) return "puppeteer-core is not installed (scripts/setup-deps)";
  if (process.getuid() !== 0) return "needs root in the test's namespace for its private mounts";
  return false;
}
const skip = whySkipped();

const outputFolder = path.join(buildDir, "test-output");
const Readers = "Soft Card Reader 0;";
const Serial = "0000123456789012";

// Every shown result of the page, by the name of its cell, with the status.
function pageResults(page) {
  return page.evaluate(() => {
    const results = {};
    for (const cell of document.querySelectorAll("[data-result]")) results[cell.dataset.result] = cell.textContent;
    const status = document.getElementById("status");
    return { ...results, state: status.dataset.state, status: status.textContent };
  });
}

// A value-store channel belongs to the origin that set it until it expires, so a page of
// another site stores under a channel of its own.
async function useChannel(page, channel) {
  await page.$eval("#channel", (field, name) => { field.value = name; }, channel);
}

// Types the PIN, runs the page's session and waits for its outcome.
async function runSession(page, pin) {
  await page.$eval("#pin", (field) => { field.value = ""; });
  await page.type("#pin", pin);
  await page.click("#run");
  await page.waitForFunction(() => ["done", "failed"].includes(document.getElementById("status").dataset.state),
                             { timeout: 60000 });
  return pageResults(page);
}

async function screenshot(page, name) {
  fs.mkdirSync(outputFolder, { recursive: true });
  const file = path.join(outputFolder, `browser-${kind}${name ? `-${name}` : ""}.png`);
  await page.screenshot({ path: file, fullPage: true });
  assert.equal(fs.readFileSync(file).subarray(0, 8).toString("latin1"), "\x89PNG\r\n\x1a\n");
}

function assertWholeSession(shown, address) {
  assert.equal(shown.state, "done", shown.status);
  assert.equal(shown.address, address);
  assert.match(shown.session, /^[0-9A-Z]{8}_SID$/);
  assert.equal(shown.versions, "1.0.23.0510 / 1,1,19,926");
  assert.equal(shown.readers, Readers);
  assert.equal(shown.serial, Serial);
  assert.match(shown.certificate, /CN=Soft Card Holder/);
  // PKCS#1 v1.5 with the card's 2048-bit key: 256 bytes.
  assert.equal(Buffer.from(shown.signature, "base64").length, 256, shown.signature);
  assert.deepEqual([shown.verify, shown.tampered, shown.stored], ["0", "9006", "0"]);
  assert.equal(shown.fetched, "a value handed from page to page");
  assert.equal(shown.released, `yes (${shown.session})`);
}

describe(`the example page in ${kind}`, { skip }, () => {
  let sandbox;
  let service;
  let localPages;
  let publicPages;
  let setting;
  const browsers = [];

  before(async () => {
    sandbox = new Sandbox();
    sandbox.registerSoftCard();
    // The trust of an installation: a Firefox profile exists in the user's home when the
    // worker imports the roots into the user's NSS database (which Chromium reads) and
    // into the certificate database of every Firefox profile it finds.
    const profile = makeFirefoxProfile(sandbox.home);
    sandbox.run("TarvikKestrovanWorker", ["-importRootCACert"]);
    const userDatabase = path.join(sandbox.home, ".pki/nssdb");
    assert.match(nssNicknames(userDatabase), /C,,/, "the worker put no trusted root into the user's NSS database");
    assert.match(nssNicknames(profile), /C,,/, "the worker put no trusted root into the Firefox profile");

    // The public site's throw-away certificate, trusted in the test's profile only.
    const site = makeSiteCertificate(sandbox.path("site"));
    trustInNssDatabase(kind === "firefox" ? profile : userDatabase, site.ca, "Kestrovan test site CA");

    service = new Service(sandbox);
    await service.start();
    localPages = await servePages(["0"], sandbox.path("serve-local.err"));
    publicPages = await servePages([String(PublicSite.port), "--address", PublicSite.address, "--tls", site.cert,
                                    site.key, "--name", PublicSite.name], sandbox.path("serve-public.err"));
    assert.equal(publicPages.address, `${PublicOrigin}/`);
    setting = {
      env: sandbox.env,
      hosts: hostsFile(sandbox.path("hosts")),
      profile,
      userDataDir: sandbox.path("chromium"),
    };
  });

  after(async () => {
    for (const browser of browsers) await browser.close().catch(() => {});
    localPages?.stop();
    publicPages?.stop();
    await service?.stop();
    sandbox?.remove();
  });

  async function start(policy) {
    const policies = policyFolder(kind, sandbox.path(`policies-${browsers.length}`), policy);
    const browser = await launch(puppeteer, kind, { ...setting, policies });
    browsers.push(browser);
    return browser;
  }

  test("the whole session from localhost, a wrong PIN first", async () => {
    const browser = await start(null);
    const page = await browser.newPage();
    await page.goto(localPages.address);
    // The card refuses the wrong PIN, the page says why and still releases the session;
    // the right PIN then gives the card its tries back.
    const refused = await runSession(page, "000000");
    assert.equal(refused.state, "failed");
    assert.equal(refused.signature, "refused: 9003");
    assert.match(refused.status, /9003 wrong PIN/);
    assert.equal(refused.released, `yes (${refused.session})`);
    assertWholeSession(await runSession(page, "123456"), "https://127.0.0.1:56452/");
    await screenshot(page, "");

    const log = service.log();
    assert.equal(log.split("Release session index: ").length - 1, 2);
    assert.ok(!/pincode: (123456|000000)/.test(log), "a PIN reached the log");
    assert.ok(log.includes(`Origin: ${localPages.address.slice(0, -1)}`));
    const tempfile = sandbox.path("ProgramData/TarvikKestrovan/Tempfile");
    const copies = fs.readdirSync(tempfile).filter((name) => name.startsWith("Session_"))
      .flatMap((folder) => fs.readdirSync(path.join(tempfile, folder)));
    assert.deepEqual(copies, [], "adapter copies were left behind");
  });

  test("a public site with the permission to reach this device granted", async () => {
    const browser = browsers[0];
    const context = await browser.createBrowserContext();
    await context.setPermission(PublicOrigin, { permission: { name: "loopback-network" }, state: "granted" });
    const page = await context.newPage();
    await page.goto(publicPages.address);
    await useChannel(page, "public-channel");
    assertWholeSession(await runSession(page, "123456"), "https://127.0.0.1:56452/");
    assert.ok(service.log().includes(`Origin: ${PublicOrigin}`));
    await screenshot(page, "public");
    await context.close();
  });

  test("a public site with the permission denied: the page says what to allow", async () => {
    const browser = browsers[0];
    const context = await browser.createBrowserContext();
    await context.setPermission(PublicOrigin, { permission: { name: "loopback-network" }, state: "denied" });
    const page = await context.newPage();
    await page.goto(publicPages.address);
    const mark = service.log().length;
    const shown = await runSession(page, "123456");
    assert.equal(shown.state, "failed");
    assert.ok(shown.status.includes(LoopbackDeniedMessage), shown.status);
    assert.match(shown.status, /-3 loopback access denied/);
    assert.equal(shown.session, "");
    // The browser stopped the request before it reached the service.
    assert.ok(!service.log().slice(mark).includes(`Origin: ${PublicOrigin}`));
    await screenshot(page, "denied");
    await context.close();
  });

  test("a public site allowed by the administrator's policy, without a prompt", async () => {
    const policy = kind === "chromium"
      ? { LoopbackNetworkAllowedForUrls: [PublicOrigin] }
      : { LocalNetworkAccess: { SkipDomains: [PublicSite.name] } };
    for (const browser of browsers.splice(0)) await browser.close();
    const browser = await start(policy);
    const page = await browser.newPage();
    await page.goto(publicPages.address);
    await useChannel(page, "public-channel");
    // Chromium reports the site's permission as granted by the policy; Firefox skips its
    // checks for the listed domain and still reports "prompt".
    if (kind === "chromium")
      assert.equal(await page.evaluate(async () => (await navigator.permissions.query({ name: "loopback-network" })).state),
                   "granted");
    assertWholeSession(await runSession(page, "123456"), "https://127.0.0.1:56452/");
    await screenshot(page, "policy");
  });
});
