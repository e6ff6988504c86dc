// The client against the real service on the software card, in a fresh sandbox.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, test } from "node:test";

import { ClientFailures, KestrovanError, encrypted, hidden, openSession } from "../kestrovan.js";
import { Sandbox, Service, whyNotRunnable } from "../../../tests/support/service.mjs";

const skip = whyNotRunnable() ?? (process.env.NODE_EXTRA_CA_CERTS ? false : "NODE_EXTRA_CA_CERTS is not set");
const origin = "https://pages.example";

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("expected a rejection");
}

describe("the real service", { skip }, () => {
  let sandbox;
  let service;
  before(async () => {
    sandbox = new Sandbox();
    sandbox.registerSoftCard();
    service = new Service(sandbox);
    await service.start();
  });
  after(async () => {
    await service?.stop();
    sandbox?.remove();
  });

  test("a whole session: functions, an encrypted PIN, the value store, release", async () => {
    const session = await openSession({ origin });
    assert.equal(session.address, "https://127.0.0.1:56452/");
    assert.match(session.id, /^[0-9A-Z]{8}_SID$/);
    assert.deepEqual([session.serverVersion, session.libVersion], ["1.0.23.0510", "1,1,19,926"]);
    assert.deepEqual(await session.echo(), { serverVersion: "1.0.23.0510", libVersion: "1,1,19,926" });

    assert.equal(await session.call("HCA_ListReaders"), "Soft Card Reader 0;");
    assert.equal(await session.call("HCA_GetCardSN", { ReaderName: "" }), "0000123456789012");
    // The card signs only when the service decrypted the PIN to the right text.
    const signature = await session.call("HCA_SignByReader", {
      readername: "", pincode: encrypted("123456"), bData: "signed text", iFlags: 0, iHashFlag: 2,
    });
    assert.equal(Buffer.from(signature, "base64").length, 256, signature);
    const certificate = await session.call("HCA_GetCertificateByReader", { readername: "", pincode: "", iFlags: 0 });
    assert.equal(await session.call("HCA_Verify", { strCert: certificate, strSignature: signature,
                                                    pData: "signed text", iFlags: 0 }), "0");

    // A value that the service's JSON reader would change if it went as it stands.
    const value = 'C:\\Temp\\new "file"\r\n\tbell\u0007 Grüße 🙂';
    await session.setValue("channel-1", hidden(value), { domains: "pages.example", minutes: 5 });
    assert.equal(await session.getValue("CHANNEL-1"), value);
    const stranger = await openSession({ origin: "https://elsewhere.example" });
    assert.equal(await stranger.getValue("channel-1"), "");
    await stranger.release();

    const missing = await rejection(session.call("getKestrovanValue"));
    assert.deepEqual([missing.code, missing.codeName], [61005, "missing key or unknown function"]);
    const unknown = await rejection(session.call("NoSuchFunction"));
    assert.deepEqual([unknown.code, unknown.codeName], [61005, "missing key or unknown function"]);

    await session.release();
    assert.equal((await rejection(session.call("HCA_ListReaders"))).code, ClientFailures.released);
    const log = service.log();
    assert.equal(log.split("Release session index: ").length - 1, 2);
    assert.ok(!log.includes("pincode: 123456"), "the PIN reached the log");
    assert.ok(log.includes("value: ****"), "the hidden value was written to the log");
  });

  test("sessions the service refuses", async () => {
    const cases = [
      [{ comName: "OtherAdapter" }, 61009, "adapter path refused"],
      [{ minServerVersion: "1.0.23.0511" }, 61203, "page needs a newer service"],
      [{ minLibVersion: "1.1.19.927" }, 61204, "page needs a newer adapter"],
    ];
    for (const [options, code, name] of cases) {
      const error = await rejection(openSession({ origin, ...options }));
      assert.ok(error instanceof KestrovanError);
      assert.deepEqual([error.code, error.codeName], [code, name], JSON.stringify(options));
      assert.equal(error.reply.result, String(code));
    }
    // The table's path id opens the installed adapter whatever the names say.
    const byPath = await openSession({ origin, pathId: "64a6a7c27f9d4a949161809efd915bc8" });
    await byPath.release();
  });

  test("a session on the next port when another program holds the first", async () => {
    await service.stop();
    // Something else listens on 127.0.0.1:56452 and drops every connection: the service
    // leaves that port to it, and the client moves on.
    const blocker = net.createServer((socket) => socket.destroy());
    await new Promise((resolve) => blocker.listen(56452, "127.0.0.1", resolve));
    try {
      await service.start();
      const session = await openSession({ origin });
      assert.equal(session.address, "https://127.0.0.1:56552/");
      assert.equal(await session.call("HCA_GetCardSN", { ReaderName: "" }), "0000123456789012");
      await session.release();
    } finally {
      await new Promise((resolve) => blocker.close(resolve));
    }
  });
});
