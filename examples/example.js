// The whole session of the example page, one call after another, each shown with its
// answer. It uses the client module kestrovan.js (clients/js in the repository).
import { KestrovanError, encrypted, openSession } from "./kestrovan.js";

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

// What the log shows of the parameters: encrypted values as such, long values cut.
function shownParameters(params) {
  const shown = {};
  for (const [key, value] of Object.entries(params)) {
    if (value && typeof value === "object") shown[key] = "(encrypted)";
    else if (String(value).length > 96) shown[key] = `${String(value).slice(0, 64)}… (${String(value).length} characters)`;
    else shown[key] = String(value);
  }
  return JSON.stringify(shown, null, 1);
}

function logStep(label, params, answer, error) {
  const item = document.createElement("li");
  const title = document.createElement("div");
  title.className = "label";
  title.textContent = label;
  const sent = document.createElement("pre");
  sent.textContent = "parameters " + shownParameters(params);
  const got = document.createElement("pre");
  if (error) got.textContent = `failed     ${error.code} ${error.codeName}: ${error.message}`;
  else got.textContent = "answer     " + (answer === "" ? '"" (empty)' : answer);
  item.append(title, sent, got);
  page.log.append(item);
}

let session = null;

// One function call of the session, logged; a failure ends the run with its message.
async function call(label, functionName, params = {}) {
  try {
    const answer = await session.call(functionName, params);
    logStep(label, { FunctionName: functionName, ...params }, answer);
    return answer;
  } catch (error) {
    logStep(label, { FunctionName: functionName, ...params }, null, error);
    throw error;
  }
}

async function openTheSession() {
  const options = { minServerVersion: "1.0.0.0", minLibVersion: "1.0.0.0" };
  try {
    session = await openSession(options);
  } catch (error) {
    logStep("Open a session (KestrovanEcho)", options, null, error);
    throw error;
  }
  logStep("Open a session (KestrovanEcho)", options, `session ${session.id}`);
  showResult("address", session.address);
  showResult("session", session.id);
  showResult("versions", `${session.serverVersion} / ${session.libVersion}`);
}

async function signAndVerify(pin, text) {
  const certificate = await call("Read the certificate (HCA_GetCertificateByReader)", "HCA_GetCertificateByReader",
                                 { readername: "", pincode: "", iFlags: 0 });
  if (certificate === "") throw new StepFailure("the card gave no certificate");
  showResult("certificate", await call("Certificate subject (HCA_GetCertSubject)", "HCA_GetCertSubject",
                                       { strCert: certificate, iFlags: 0 }));

  // iFlags 0: bData is the text itself; iHashFlag 2: SHA-256. The PIN travels encrypted
  // with the session's share secret.
  const signature = await call("Sign the text (HCA_SignByReader)", "HCA_SignByReader",
                               { readername: "", pincode: encrypted(pin), bData: text, iFlags: 0, iHashFlag: 2 });
  if (signature === "") {
    const code = await call("Why signing failed (HCA_GetErrorCode)", "HCA_GetErrorCode");
    showResult("signature", `refused: ${code}`);
    throw new StepFailure(`the card refused to sign: ${code} ${CardCodes[code] ?? ""}`);
  }
  showResult("signature", signature);

  const verify = { strCert: certificate, strSignature: signature, iFlags: 0 };
  showResult("verify", await call("Verify the signature (HCA_Verify)", "HCA_Verify", { pData: text, ...verify }));
  showResult("tampered", await call("Verify against a changed text (HCA_Verify)", "HCA_Verify",
                                    { pData: text + "!", ...verify }));
}

async function storeAndFetch(channel, value) {
  // The domain list names who may fetch the value: here, pages of this host.
  const params = { channel, domain_list: location.hostname, minutes: 5, value };
  try {
    await session.setValue(channel, value, { domains: location.hostname, minutes: 5 });
    logStep("Store a value (setKestrovanValue)", params, "0");
  } catch (error) {
    logStep("Store a value (setKestrovanValue)", params, null, error);
    throw error;
  }
  showResult("stored", "0");
  const fetched = await session.getValue(channel);
  logStep("Fetch it back (getKestrovanValue)", { channel }, fetched);
  showResult("fetched", fetched);
}

async function releaseSession() {
  if (!session) return;
  try {
    await session.release();
    logStep("Release the session (KestrovanRelease)", {}, "released");
    showResult("released", `yes (${session.id})`);
  } catch (error) {
    logStep("Release the session (KestrovanRelease)", {}, null, error);
    showResult("released", `no: ${error.message}`);
  }
  session = null;
}

function failureText(error) {
  if (error instanceof KestrovanError) return `${error.message} (${error.code} ${error.codeName})`;
  if (error instanceof StepFailure) return error.message;
  return String(error);
}

async function runSession(event) {
  event.preventDefault();
  // Keep the PIN only as long as the signing needs it.
  const pin = page.pin.value;
  page.pin.value = "";
  page.run.disabled = true;
  clearResults();
  session = null;
  setStatus("running", "Running…");
  let outcome;
  try {
    await openTheSession();
    showResult("readers", await call("List the readers (HCA_ListReaders)", "HCA_ListReaders"));
    showResult("serial", await call("Read the serial number (HCA_GetCardSN)", "HCA_GetCardSN"));
    await signAndVerify(pin, page.text.value);
    await storeAndFetch(page.channel.value, page.value.value);
    outcome = ["done", "Done: every step answered."];
  } catch (error) {
    outcome = ["failed", "Failed: " + failureText(error)];
  }
  // The session is released whatever happened, before the outcome is shown.
  await releaseSession();
  setStatus(...outcome);
  page.run.disabled = false;
}

document.getElementById("hostname").textContent = location.hostname;
page.form.addEventListener("submit", runSession);
