// What a page author writes against the client's declarations, checked by the compiler
// (types.test.mjs): every export in use, and lines that must not compile, each marked
// with @ts-expect-error, so that a declaration that lost its types fails the check.
import {
  ClientFailures,
  ClientFor,
  DefaultPorts,
  KestrovanError,
  KestrovanSession,
  LoopbackDeniedMessage,
  ResultNames,
  codeName,
  encrypted,
  hidden,
  newShareSecret,
  openSession,
} from "kestrovan-client";
import type { CallOptions, MarkedValue, OpenOptions, ParameterValue, Parameters, Reply } from "kestrovan-client";

function show(text: string): void {
  void text;
}

async function signPage(pin: string, wait?: number): Promise<string> {
  const options: OpenOptions = {
    host: "localhost",
    ports: DefaultPorts,
    timeout: 5000,
    minServerVersion: ClientFor.serverVersion,
    minLibVersion: ClientFor.libVersion,
    installerName: "Tarvik",
    browserMode: false,
    shareSecret: newShareSecret(),
  };
  const session: KestrovanSession = await openSession(options);
  const byPath: KestrovanSession = await openSession({ pathId: "1", libDir: "Tarvik", comName: "PelHCAATLAdapter", origin: "https://page.example" });
  // An option left undefined counts as left out.
  const quick: CallOptions = { timeout: wait };
  try {
    const pinValue: MarkedValue = hidden(encrypted(pin));
    const params: Parameters = { readername: "", pincode: pinValue, bData: "text", iFlags: 0, iHashFlag: 2, flag: true };
    const none: ParameterValue = null;
    const signature: string = await session.call("HCA_SignByReader", { ...params, extra: none }, quick);
    const reply: Reply = await session.request({ FunctionName: "HCA_GetCardSN" });
    const serial: string | undefined = reply["result"];
    const versions: { serverVersion: string; libVersion: string } = await session.echo(quick);
    await session.setValue("channel", encrypted(signature), { domains: "example.com", minutes: 5, timeout: 1000 });
    const stored: string = await session.getValue("channel");
    const installer: string | null = session.installerVersion;
    show([session.address, session.id, session.serverVersion, session.libVersion, serial ?? "", versions.libVersion,
          stored, installer ?? "", String(session.browserMode), String(session.released)].join(";"));
    await byPath.release({ force: true, timeout: wait });
    return signature;
  } catch (error) {
    if (error instanceof KestrovanError) {
      const code: number = error.code;
      const name: string = error.codeName;
      const answered: Reply | null = error.reply;
      if (code === ClientFailures.loopbackDenied) show(LoopbackDeniedMessage);
      show(`${code} ${name} ${codeName(code)} ${ResultNames[61009]} ${answered?.["result"] ?? ""} ${error.message}`);
      const failure: -1 | -2 | -3 | -4 | -5 | -6 = ClientFailures.unreachable;
      throw new KestrovanError(failure, "again", { reply: answered ?? undefined, cause: error });
    }
    throw error;
  } finally {
    await session.release();
  }
}

// Lines a page must not be able to write.
async function mistakes(session: KestrovanSession): Promise<void> {
  // @ts-expect-error a function is named by its text
  await session.call(42);
  // @ts-expect-error the answer of a call is text
  const count: number = await session.call("HCA_GetReaderName", { flag: true });
  // @ts-expect-error a parameter value is text, a number, a flag or a marked value
  await session.call("HCA_SignByReader", { bData: ["text"] });
  // @ts-expect-error the value store needs the domains that may read the value
  await session.setValue("channel", "value", { minutes: 5 });
  // @ts-expect-error an option the session does not know
  await openSession({ port: 56452 });
  // @ts-expect-error a code is a number
  codeName("61009");
  // @ts-expect-error the session's id cannot be changed
  session.id = "other";
  // @ts-expect-error sessions come from openSession
  new KestrovanSession();
  // @ts-expect-error a marked value is made by encrypted() or hidden()
  const forged: MarkedValue = { value: "x", encrypt: true, hide: false };
  // @ts-expect-error the client's failure codes are fixed
  ClientFailures.timeout = -7;
  void count;
  void forged;
}

export { mistakes, signPage };
