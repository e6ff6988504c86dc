// The whole session of the example page, one request after another, each shown with its
// decoded reply.
"use strict";

// Codes the service answers in "result" instead of a value.
const ServiceCodes = {
  "61001": "no connection information, or the stored value cannot be revealed",
  "61005": "a required key or the function name is missing or unknown",
  "61009": "adapter path refused",
  "61011": "the card component raised an error",
  "61012": "the page has no usable origin",
  "61016": "a required parameter is missing",
  "61019": "the value store is full",
  "61203": "this page needs a newer service",
  "61204": "this page needs a newer adapter",
  "61902": "the adapter cannot be loaded",
  "61904": "the Host is not a loopback name",
  "61905": "the card component cannot be started",
  "61906": "the adapter has no entry point",
};

// Codes of HCA_GetErrorCode, the card component's own.
const CardCodes = {
  "9001": "no such reader",
  "9002": "no card in the reader",
  "9003": "wrong PIN",
  "9004": "PIN locked",
  "9005": "bad input",
  "9006": "signature mismatch or crypto failure",
  "9007": "no sign session",
  "9008": "cannot write",
};

const OpenRequest = {
  FunctionName: "KestrovanEcho",
  LibDir: "Tarvik",
  ComName: "PelHCAATLAdapter",
  minServerVersion: "1.0.0.0",
  minLibVersion: "1.0.0.0",
};

const page = {
  form: document.getElementById("session-form"),
  pin: document.getElementById("pin"),
  text: document.getElementById("text"),
  channel: document.getElementById("channel"),
  value: document.getElementById("value"),
  run: document.getElementById("run"),
  status: document.getElementById("status"),
  log: document.getElementById("log"),
};

class StepFailure extends Error {}

function setStatus(state, message) {
  page.status.dataset.state = state;
  page.status.textContent = message;
}

function showResult(name, text) {
  document.querySelector(`[data-result="${name}"]`).textContent = text;
}

function clearResults() {
  for (const cell of document.querySelectorAll("[data-result]")) cell.textContent = "";
  page.log.replaceChildren();
}

// What the log shows of a request: the PIN masked, long values cut.
function shownRequest(request) {
  const shown = {};
  for (const [key, value] of Object.entries(request)) {
    const text = String(value);
    if (key.toLowerCase() === "pincode" && text !== "") shown[key] = "*".repeat(text.length);
    else if (text.length > 96) shown[key] = `${text.slice(0, 64)}… (${text.length} characters)`;
    else shown[key] = text;
  }
  return JSON.stringify(shown, null, 1);
}

function logStep(label, request, reply, error) {
  const item = document.createElement("li");
  const title = document.createElement("div");
  title.className = "label";
  title.textContent = label;
  const sent = document.createElement("pre");
  sent.textContent = "request " + shownRequest(request);
  const got = document.createElement("pre");
  if (error) got.textContent = "no reply: " + error.message;
  else got.textContent = "reply   " + (Object.keys(reply).length ? JSON.stringify(reply, null, 1) : "{} (no keys)");
  item.append(title, sent, got);
  page.log.append(item);
}

function describe(code) {
  return ServiceCodes[code] || CardCodes[code] || "";
}

// The page's session: the service address and the id it gave out.
const session = { address: null, id: null };

async function call(label, request) {
  const full = Object.assign({}, request);
  if (session.id) full.SessionId = session.id;
  let reply;
  try {
    reply = await kestrovanCall(session.address, full);
  } catch (error) {
    logStep(label, full, null, error);
    throw new StepFailure(`${label}: the service closed the connection (${error.message})`);
  }
  logStep(label, full, reply);
  return reply;
}

// A component answer that is one of the service's codes is a failure.
function checked(label, reply) {
  const result = reply.result === undefined ? "" : reply.result;
  if (/^61\d{3}$/.test(result)) throw new StepFailure(`${label}: ${result} ${describe(result)}`);
  return result;
}

async function openSession() {
  let opened;
  try {
    opened = await kestrovanOpen(OpenRequest);
  } catch (error) {
    logStep("Open a session (KestrovanEcho)", OpenRequest, null, error);
    throw new StepFailure("no service answered; is it running, and is its root certificate trusted? " +
                          `(${error.message})`);
  }
  logStep("Open a session (KestrovanEcho)", OpenRequest, opened.reply);
  session.address = opened.address;
  showResult("address", opened.address);
  if (opened.reply.result !== "0")
    throw new StepFailure(`opening the session: ${opened.reply.result} ${describe(opened.reply.result)}`);
  session.id = opened.reply.SessionID;
  showResult("session", session.id);
  showResult("versions", `${opened.reply.ServerVersion} / ${opened.reply.LibVersion}`);
}

async function signAndVerify(pin, text) {
  const certificate = checked("certificate",
      await call("Read the certificate (HCA_GetCertificateByReader)",
                 { FunctionName: "HCA_GetCertificateByReader", readername: "", pincode: "", iFlags: 0 }));
  if (certificate === "") throw new StepFailure("the card gave no certificate");
  showResult("certificate", checked("subject",
      await call("Certificate subject (HCA_GetCertSubject)",
                 { FunctionName: "HCA_GetCertSubject", strCert: certificate, iFlags: 0 })));

  // iFlags 0: bData is the text itself; iHashFlag 2: SHA-256. The service's log masks
  // keys that name a PIN; the _KestrovanHide companion asks for it for any key.
  const signature = checked("signature",
      await call("Sign the text (HCA_SignByReader)",
                 { FunctionName: "HCA_SignByReader", readername: "", pincode: pin, pincode_KestrovanHide: "true",
                   bData: text, iFlags: 0, iHashFlag: 2 }));
  if (signature === "") {
    const code = checked("error code",
        await call("Why signing failed (HCA_GetErrorCode)", { FunctionName: "HCA_GetErrorCode" }));
    showResult("signature", `refused: ${code}`);
    throw new StepFailure(`the card refused to sign: ${code} ${describe(code)}`);
  }
  showResult("signature", signature);

  const verify = { FunctionName: "HCA_Verify", strCert: certificate, strSignature: signature, iFlags: 0 };
  showResult("verify", checked("verify",
      await call("Verify the signature (HCA_Verify)", Object.assign({ pData: text }, verify))));
  showResult("tampered", checked("verify",
      await call("Verify against a changed text (HCA_Verify)", Object.assign({ pData: text + "!" }, verify))));
}

async function storeAndFetch(channel, value) {
  // The domain list names who may fetch the value: here, pages of this host.
  showResult("stored", checked("store",
      await call("Store a value (setKestrovanValue)",
                 { FunctionName: "setKestrovanValue", channel, domain_list: location.hostname, timeout: 5, value })));
  showResult("fetched", checked("fetch",
      await call("Fetch it back (getKestrovanValue)", { FunctionName: "getKestrovanValue", channel })));
}

async function releaseSession() {
  if (!session.id) return;
  try {
    await call("Release the session (KestrovanRelease)", { FunctionName: "KestrovanRelease" });
    showResult("released", `yes (${session.id})`);
  } catch (error) {
    showResult("released", `no: ${error.message}`);
  }
  session.id = null;
}

async function runSession(event) {
  event.preventDefault();
  // Keep the PIN only as long as the signing needs it.
  const pin = page.pin.value;
  page.pin.value = "";
  page.run.disabled = true;
  clearResults();
  session.address = null;
  session.id = null;
  setStatus("running", "Running…");
  let outcome;
  try {
    await openSession();
    showResult("readers", checked("readers",
        await call("List the readers (HCA_ListReaders)", { FunctionName: "HCA_ListReaders" })));
    showResult("serial", checked("serial number",
        await call("Read the serial number (HCA_GetCardSN)", { FunctionName: "HCA_GetCardSN" })));
    await signAndVerify(pin, page.text.value);
    await storeAndFetch(page.channel.value, page.value.value);
    outcome = ["done", "Done: every step answered."];
  } catch (error) {
    outcome = ["failed", "Failed: " + (error instanceof StepFailure ? error.message : String(error))];
  }
  // The session is released whatever happened, before the outcome is shown.
  await releaseSession();
  setStatus(...outcome);
  page.run.disabled = false;
}

document.getElementById("hostname").textContent = location.hostname;
page.form.addEventListener("submit", runSession);
