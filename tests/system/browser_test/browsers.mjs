// Debian's Chromium and Firefox ESR driven by puppeteer-core (CDP for Chromium, WebDriver
// BiDi for Firefox), each in a mount namespace of its own where the test's hosts file and
// policy folder stand over the machine's.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

import { sourceDir } from "../../support/service.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);

// The public site: a name on a loopback address that the browsers are told to treat as
// public, so that they apply their rules for public sites reaching this device.
export const PublicSite = { name: "public-site.test", address: "127.0.0.2", port: 8443 };
export const PublicOrigin = `https://${PublicSite.name}:${PublicSite.port}`;

export const Programs = {
  chromium: { executable: "/usr/bin/chromium", policyTarget: "/etc/chromium" },
  firefox: { executable: "/usr/bin/firefox-esr", policyTarget: "/usr/share/firefox-esr/distribution" },
};

export async function loadPuppeteer() {
  try {
    return (await import("puppeteer-core")).default;
  } catch {
    return null;
  }
}

/** A throw-away certificate authority and a certificate for the public site's name. */
export function makeSiteCertificate(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const file = (name) => path.join(folder, name);
  const openssl = (...args) => execFileSync("openssl", args, { stdio: "ignore" });
  openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
          "-subj", "/CN=Kestrovan test site CA", "-keyout", file("ca.key"), "-out", file("ca.pem"),
          "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
  openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", `/CN=${PublicSite.name}`,
          "-keyout", file("site.key"), "-out", file("site.csr"));
  fs.writeFileSync(file("site.ext"), `subjectAltName=DNS:${PublicSite.name}\nbasicConstraints=CA:FALSE\n` +
                                     "extendedKeyUsage=serverAuth\n");
  openssl("x509", "-req", "-in", file("site.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
          "-CAcreateserial", "-days", "2", "-extfile", file("site.ext"), "-out", file("site.pem"));
  fs.rmSync(file("ca.key"));
  return { ca: file("ca.pem"), cert: file("site.pem"), key: file("site.key") };
}

/** Adds a certificate authority, trusted for web sites, to an NSS database. */
export function trustInNssDatabase(database, certificate, nickname) {
  execFileSync("certutil", ["-A", "-d", `sql:${database}`, "-n", nickname, "-t", "C,,", "-i", certificate],
               { stdio: "ignore" });
}

export function nssNicknames(database) {
  return execFileSync("certutil", ["-L", "-d", `sql:${database}`], { encoding: "utf8" });
}

/** A Firefox profile in the user's home, listed in profiles.ini as Firefox makes them. */
export function makeFirefoxProfile(home) {
  const folder = path.join(home, ".mozilla/firefox");
  const profile = path.join(folder, "kestrovan.default-esr");
  fs.mkdirSync(profile, { recursive: true });
  fs.writeFileSync(path.join(folder, "profiles.ini"),
                   "[Profile0]\nName=default-esr\nIsRelative=1\nPath=kestrovan.default-esr\nDefault=1\n\n" +
                   "[General]\nStartWithLastProfile=1\nVersion=2\n");
  execFileSync("certutil", ["-N", "-d", `sql:${profile}`, "--empty-password"], { stdio: "ignore" });
  return profile;
}

/**
 * The policy folder a browser reads, as the test's own: Chromium's managed policies or
 * Firefox's policies.json; `policy` null leaves it without any.
 */
export function policyFolder(kind, folder, policy) {
  fs.rmSync(folder, { recursive: true, force: true });
  if (kind === "chromium") {
    fs.mkdirSync(path.join(folder, "policies/managed"), { recursive: true });
    // The rest of the folder as the package has it.
    for (const name of fs.readdirSync(Programs.chromium.policyTarget))
      if (name !== "policies") fs.cpSync(path.join(Programs.chromium.policyTarget, name), path.join(folder, name), { recursive: true });
    if (policy) fs.writeFileSync(path.join(folder, "policies/managed/kestrovan-test.json"), JSON.stringify(policy));
  } else {
    fs.mkdirSync(folder, { recursive: true });
    if (policy) fs.writeFileSync(path.join(folder, "policies.json"), JSON.stringify({ policies: policy }));
  }
  return folder;
}

/** The machine's hosts file with the public site's name added. */
export function hostsFile(file) {
  fs.writeFileSync(file, fs.readFileSync("/etc/hosts", "utf8") + `\n${PublicSite.address} ${PublicSite.name}\n`);
  return file;
}

/**
 * Launches a browser with the test's hosts file and policy folder. Chromium trusts the
 * NSS database in HOME; Firefox its profile's database. Neither is told to ignore
 * certificate errors.
 */
export async function launch(puppeteer, kind, { env, hosts, policies, profile, userDataDir }) {
  const program = Programs[kind];
  const mountEnv = {
    ...env,
    KESTROVAN_BROWSER: program.executable,
    KESTROVAN_MOUNTS: `${hosts}:/etc/hosts;${policies}:${program.policyTarget}`,
  };
  const executablePath = path.join(here, "private-mounts");
  const publicAddress = `${PublicSite.address}:${PublicSite.port}`;
  if (kind === "chromium") {
    return puppeteer.launch({
      executablePath,
      env: mountEnv,
      userDataDir,
      headless: true,
      defaultViewport: { width: 1100, height: 1400 },
      // Root in the test's user namespace: Chromium's own sandbox cannot start there. The
      // background services would only knock on the closed network.
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--password-store=basic",
             `--ip-address-space-overrides=${publicAddress}=public`],
    });
  }
  return puppeteer.launch({
    browser: "firefox",
    executablePath,
    env: mountEnv,
    userDataDir: profile,
    headless: true,
    defaultViewport: { width: 1100, height: 1400 },
    extraPrefsFirefox: { "network.lna.address_space.public.override": publicAddress },
  });
}

/** scripts/serve-example with the given arguments; resolves to the page's address. */
export async function servePages(args, errorFile) {
  const child = spawn("setpriv", ["--pdeathsig", "KILL", "--", path.join(sourceDir, "scripts/serve-example"), ...args],
                      { stdio: ["ignore", "pipe", fs.openSync(errorFile, "a")] });
  const lines = readline.createInterface({ input: child.stdout });
  const address = await new Promise((resolve, reject) => {
    lines.once("line", (line) => resolve(line.slice(line.indexOf("http"))));
    child.once("exit", (code) => reject(new Error(`serve-example ended (${code}): ${fs.readFileSync(errorFile, "utf8")}`)));
  });
  return { address, stop: () => child.kill("SIGTERM") };
}
