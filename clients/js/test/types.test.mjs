// The TypeScript declarations against the compiler and against the module itself: a page
// written in TypeScript (types/usage.ts) compiles in strict mode through the package's
// own entry, the lines it must refuse are refused, and what the declarations export is
// what the module exports.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const client = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
// The compiler is a locked development dependency of the client (scripts/setup-deps).
const tsc = path.join(client, "node_modules", "typescript", "bin", "tsc");

test("a strict TypeScript page compiles against the declarations", {
  skip: existsSync(tsc) ? false : "typescript is not installed in clients/js (scripts/setup-deps installs it)",
}, async () => {
  // "kestrovan-client" resolves through the package's exports, as it does for a page
  // that installed it; nodenext reads them as Node.js does. The two checks beyond
  // --strict are the ones a careful page turns on and that declarations can fail.
  const args = [tsc, "--noEmit", "--strict", "--exactOptionalPropertyTypes", "--noUncheckedIndexedAccess",
                "--module", "nodenext", "--pretty", "false",
                path.join("test", "types", "usage.ts")];
  const { code, output } = await new Promise((resolve) => {
    execFile(process.execPath, args, { cwd: client }, (error, stdout, stderr) =>
      resolve({ code: error ? error.code : 0, output: stdout + stderr }));
  });
  assert.equal(code, 0, `tsc found faults:\n${output}`);
});

test("the declarations export what the module exports", async () => {
  const declarations = readFileSync(path.join(client, "kestrovan.d.ts"), "utf8");
  const declared = [...declarations.matchAll(/^export declare (?:const|function|class) (\w+)/gm)].map((m) => m[1]);
  const exported = Object.keys(await import("../kestrovan.js"));
  assert.deepEqual(declared.sort(), exported.sort());
});
