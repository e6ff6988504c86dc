// The client against a stand-in of the service: what goes on the wire, how ports are
// tried, and how every kind of failure reaches the caller.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  ClientFailures, KestrovanError, encrypted, hidden, openSession,
} from "../kestrovan.js";
import { certificates, closedPort, startOtherServer, startStandin } from "./standin.mjs";

const skip = certificates() ? false : "needs KESTROVAN_BUILD_DIR and NODE_EXTRA_CA_CERTS (run through ctest)";
const Opened = { result: "0", SessionID: "ABCD1234_SID", ServerVersion: "1.0.23.0510", LibVersion: "1,1,19,926" };

// A stand-in that opens sessions and answers other calls through `answer`.
async function standin(answer = () => ({ result: "ok" })) {
  return startStandin((request) => (request.decoded.FunctionName === "KestrovanEcho" && !request.decoded.SessionId
    ? Opened : answer(request)));
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("expected a rejection");
}

describe("requests", { skip }, () => {
  let server;
  let session;
  before(async () => {
    server = await standin();
    session = await openSession({ ports: [server.port], origin: "https://pages.example",
                                  shareSecret: "0123456789abcdef0123456789abcdef" });
  });
  after(() => server.close());

  test("the opening echo carries the adapter and the version checks", () => {
    assert.deepEqual(server.requests[0].decoded, {
      FunctionName: "KestrovanEcho", LibDir: "Tarvik", ComName: "PelHCAATLAdapter",
      minServerVersion: "1.0.23.0510", minLibVersion: "1.1.19.926",
    });
    assert.equal(server.requests[0].origin, "https://pages.example");
    assert.deepEqual([session.id, session.serverVersion, session.libVersion, session.address],
                     ["ABCD1234_SID", "1.0.23.0510", "1,1,19,926", `https://127.0.0.1:${server.port}/`]);
  });

  test("every value arrives as the caller wrote it", async () => {
    const values = {
      plain: "Hello, world",
      quoted: 'say "hi"\r\n\tthen go',
      backslashes: "C:\\Temp\\new\\x",
      escapeLike: "a\\nb \\u000f \\\"",
      controls: "bell\u0007 back\b feed\f",
      kept: "shift\u000e\u000f escape\u001b",
      unicode: "Grüße, 日本語, 🙂",
      number: 42,
      flag: true,
      empty: "",
    };
    assert.equal(await session.call("Fn", { ...values, skipped: undefined, alsoSkipped: null }), "ok");
    const { decoded, raw } = server.requests.at(-1);
    for (const [key, value] of Object.entries(values)) assert.equal(decoded[key], String(value), key);
    assert.equal(decoded.SessionId, "ABCD1234_SID");
    assert.equal(decoded.FunctionName, "Fn");
    assert.ok(!("skipped" in decoded) && !("alsoSkipped" in decoded));
    // Only what the service could not read as it stands goes base64.
    const flagged = Object.keys(raw).filter((k) => k.endsWith("_KestrovanBase64Flag")).sort();
    assert.deepEqual(flagged, ["backslashes_KestrovanBase64Flag", "controls_KestrovanBase64Flag",
                               "escapeLike_KestrovanBase64Flag"]);
  });

  test("encrypted values use the fixed IV and the share secret; hidden ones are flagged", async () => {
    await session.call("Fn", { pin: encrypted("1234"), note: hidden("private"), both: hidden(encrypted("x\\y")) });
    const { raw, decoded } = server.requests.at(-1);
    // The worked example of the README, byte for byte.
    assert.equal(raw.pin, "B06622FD3462CD61E87274C994AADA2A4AFD95EB73008BB80A9CAD38F75C8842");
    assert.equal(raw.pin_KestrovanEncryptFlag, "true");
    assert.equal(raw.Kestrovan_share_secret, "0123456789abcdef0123456789abcdef");
    assert.deepEqual([decoded.pin, decoded.note, decoded.both], ["1234", "private", "x\\y"]);
    assert.deepEqual([raw.note_KestrovanHide, raw.both_KestrovanHide, raw.both_KestrovanEncryptFlag],
                     ["true", "true", "true"]);
    assert.ok(!("pin_KestrovanHide" in raw));
  });

  test("what cannot be sent is refused before anything is sent", async () => {
    const sent = server.requests.length;
    const many = Object.fromEntries(Array.from({ length: 127 }, (_, i) => [`k${i}`, "v"]));
    for (const params of [{ 'a"b': "x" }, { "a\\b": "x" }, { "": "x" }, { v: "zero\u0000byte" }, many])
      await assert.rejects(session.call("Fn", params), TypeError);
    assert.equal(server.requests.length, sent);
  });

  test("value store calls", async () => {
    await session.setValue("c1", "v\\1", { domains: "pages.example", minutes: 5 });
    assert.deepEqual(server.requests.at(-1).decoded,
                     { FunctionName: "setKestrovanValue", SessionId: "ABCD1234_SID", channel: "c1",
                       domain_list: "pages.example", timeout: "5", value: "v\\1", value_KestrovanBase64Flag: "true" });
    assert.equal(await session.getValue("c1"), "ok");
    await assert.rejects(session.setValue("c1", "v"), TypeError);
  });
});

describe("ports", { skip }, () => {
  test("the first port that answers as the service does opens the session", async () => {
    const other = await startOtherServer();
    const silent = await startStandin(() => "hang");
    const server = await standin();
    try {
      const ports = [await closedPort(), other.port, silent.port, server.port];
      const session = await openSession({ ports, timeout: 500, origin: "https://pages.example" });
      assert.equal(session.address, `https://127.0.0.1:${server.port}/`);
      assert.equal(silent.requests.length, 1);
    } finally {
      await Promise.all([other.close(), silent.close(), server.close()]);
    }
  });

  test("a refusal from the service ends the search", async () => {
    const first = await startStandin(() => ({ result: "61203" }));
    const second = await standin();
    try {
      const error = await rejection(openSession({ ports: [first.port, second.port], origin: "https://pages.example" }));
      assert.ok(error instanceof KestrovanError);
      assert.deepEqual([error.code, error.codeName], [61203, "page needs a newer service"]);
      assert.equal(error.reply.result, "61203");
      assert.equal(second.requests.length, 0);
    } finally {
      await Promise.all([first.close(), second.close()]);
    }
  });

  test("no service on any port", async () => {
    const silent = await startStandin(() => "hang");
    try {
      const cases = [
        { ports: [await closedPort(), await closedPort()], code: ClientFailures.unreachable },
        { ports: [silent.port], code: ClientFailures.timeout },
      ];
      for (const c of cases) {
        const error = await rejection(openSession({ ports: c.ports, timeout: 300 }));
        assert.equal(error.code, c.code, error.message);
        assert.match(error.message, /No Kestrovan service answered/);
      }
    } finally {
      await silent.close();
    }
  });
});

describe("failures of calls", { skip }, () => {
  test("each failure comes back as an error with its code and name", async () => {
    const answers = {
      Unknown: { result: "61005" },
      Component: { result: "61011" },
      Gone: { result: "61009" },
      Closed: "close",
      Silent: "hang",
      Garbled: "<html>not the service</html>",
      Empty: {},
    };
    const server = await standin((request) => answers[request.decoded.FunctionName]);
    try {
      const session = await openSession({ ports: [server.port], origin: "https://pages.example" });
      const cases = [
        ["Unknown", 61005, "missing key or unknown function"],
        ["Component", 61011, "component error"],
        ["Gone", 61009, "adapter path refused"],
        ["Closed", ClientFailures.noAnswer, "no answer"],
        ["Silent", ClientFailures.timeout, "time-out"],
        ["Garbled", ClientFailures.badReply, "unexpected reply"],
      ];
      for (const [name, code, codeName] of cases) {
        const error = await rejection(session.call(name, {}, { timeout: 300 }));
        assert.ok(error instanceof KestrovanError, name);
        assert.deepEqual([error.code, error.codeName], [code, codeName], `${name}: ${error.message}`);
      }
      assert.match((await rejection(session.call("Gone"))).message, /open a new session/);
      // A reply without a result is an answer with no text.
      assert.equal(await session.call("Empty"), "");
    } finally {
      await server.close();
    }
  });

  test("release, forced release and browser mode", async () => {
    const server = await standin(() => ({}));
    try {
      const plain = await openSession({ ports: [server.port], origin: "https://pages.example" });
      await plain.release();
      assert.equal(server.requests.at(-1).decoded.FunctionName, "KestrovanRelease");
      assert.equal((await rejection(plain.call("Fn"))).code, ClientFailures.released);
      const before = server.requests.length;
      await plain.release();
      assert.equal(server.requests.length, before);

      const kept = await openSession({ ports: [server.port], origin: "https://pages.example", browserMode: true });
      assert.equal(server.requests.at(-1).decoded.KestrovanMode, "1");
      await kept.release();
      assert.equal(kept.released, false);
      await kept.call("Fn");
      await kept.release({ force: true });
      assert.equal(server.requests.at(-1).decoded.FunctionName, "KestrovanForceRelease");
      assert.equal(kept.released, true);
    } finally {
      await server.close();
    }
  });
});

test("the package holds the module, its types and its README", () => {
  const folder = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..");
  const [packed] = JSON.parse(execFileSync("npm", ["pack", "--dry-run", "--json"], { cwd: folder, encoding: "utf8" }));
  assert.deepEqual(packed.files.map((f) => f.path).sort(), ["README.md", "kestrovan.d.ts", "kestrovan.js", "package.json"]);
  assert.equal(packed.name, "kestrovan-client");
});
