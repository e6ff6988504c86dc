// Whole-program test support for the JavaScript tests: a fresh sandbox (TARVIK_ROOT) and
// the real service started in it, as the C++ system tests have them.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const buildDir = process.env.KESTROVAN_BUILD_DIR ?? "";
export const sourceDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");

/** Why a test that needs the build and the private network cannot run here, or null. */
export function whyNotRunnable() {
  if (!buildDir) return "KESTROVAN_BUILD_DIR is not set (the tests run through ctest)";
  if (process.env.KESTROVAN_IN_NETNS !== "1") return "needs the private network namespace (scripts/in-netns)";
  return null;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** A fresh TARVIK_ROOT with the user's folders; `env` is the environment of its programs. */
export class Sandbox {
  constructor() {
    this.root = fs.mkdtempSync(path.join(process.env.KESTROVAN_TEST_TMP ?? os.tmpdir(), "kestrovan-test-"));
    // The programs place the user's home here, under the account name.
    this.home = path.join(this.root, "Users", os.userInfo().username);
    fs.mkdirSync(path.join(this.home, "Temp"), { recursive: true });
    this.env = {
      ...process.env,
      TARVIK_ROOT: this.root,
      HOME: this.home,
      TMPDIR: path.join(this.home, "Temp"),
      DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${this.root}/run/no-system-bus`,
    };
  }

  path(relative) {
    return path.join(this.root, relative);
  }

  /** Runs one of the build's programs in the sandbox and waits for it. */
  run(program, args = []) {
    return execFileSync(path.join(buildDir, "bin", program), args, { env: this.env, encoding: "utf8" });
  }

  /** The software card, registered as the component. */
  registerSoftCard() {
    this.run("kestrovan-regsvr", [path.join(buildDir, "bin/SoftCard/PelHCAATL.so")]);
  }

  remove() {
    if (!process.env.KESTROVAN_KEEP_SANDBOX) fs.rmSync(this.root, { recursive: true, force: true });
  }
}

const Separator = "=".repeat(79);

/** The service started in the sandbox with a log, ready once its start-up is logged. */
export class Service {
  constructor(sandbox) {
    this.sandbox = sandbox;
    this.logFolder = sandbox.path("log");
  }

  async start() {
    fs.mkdirSync(this.logFolder, { recursive: true });
    fs.mkdirSync(this.sandbox.path("Windows"), { recursive: true });
    fs.writeFileSync(this.sandbox.path("Windows/TarvikKestrovan.ini"),
                     `[TarvikKestrovan]\nLog File=${this.logFolder}/Kestrovan.log\nLog Level=5\n`);
    const mark = this.log().length;
    this.exited = null;
    // The service dies with the test: an aborted test leaves nothing holding the ports.
    this.process = spawn("setpriv", ["--pdeathsig", "KILL", "--", path.join(buildDir, "bin/TarvikKestrovan"), "0"],
                         { env: this.sandbox.env, stdio: "ignore" });
    this.process.on("exit", (code, signal) => { this.exited = code ?? 128; });
    for (let i = 0; i < 1500 && this.exited === null; i++) {
      const text = this.log().slice(mark);
      const at = text.indexOf("TarvikKestrovan initialization: ");
      // The separator line closes start-up, after the initialization line.
      if (at >= 0 && text.indexOf(Separator, at) >= 0) return;
      await sleep(20);
    }
    throw new Error(`the service did not start (exit ${this.exited})`);
  }

  log() {
    if (!fs.existsSync(this.logFolder)) return "";
    return fs.readdirSync(this.logFolder).sort().map((f) => fs.readFileSync(path.join(this.logFolder, f), "utf8")).join("");
  }

  async stop() {
    if (!this.process || this.exited !== null) return this.exited;
    this.process.kill("SIGTERM");
    for (let i = 0; i < 1000 && this.exited === null; i++) await sleep(20);
    if (this.exited === null) this.process.kill("SIGKILL");
    return this.exited;
  }
}
