// Client for the Kestrovan service on the user's computer, for web pages (and Node.js).
//
// The service listens on loopback only, over HTTPS, on the first free of three ports.
// Every request is a form POST whose field "Parameter" holds the base64 of a flat JSON
// object of text values; every value of the JSON reply is base64. This module hides that:
// open a session, call functions with named parameters, get decoded answers, and get
// failures as a KestrovanError carrying a numeric code and its name.
//
// No build step and no dependency: import it as it is, or copy the file into your site.

/** The service's ports, in the order in which it takes them. */
export const DefaultPorts = Object.freeze([56452, 56552, 56652]);

/** Versions this client was written against: the session's default minimum versions. */
export const ClientFor = Object.freeze({ serverVersion: "1.0.23.0510", libVersion: "1.1.19.926" });

/** The codes the service answers in "result" instead of a value, by name. */
export const ResultNames = Object.freeze({
  61001: "no connection information",
  61005: "missing key or unknown function",
  61009: "adapter path refused",
  61011: "component error",
  61012: "no page origin",
  61016: "missing parameter",
  61019: "value store full",
  61203: "page needs a newer service",
  61204: "page needs a newer adapter",
  61902: "adapter cannot be loaded",
  61904: "host is not loopback",
  61905: "component cannot be started",
  61906: "adapter has no entry point",
});

/** Failures that happen before or around the service's answer; negative, apart from its codes. */
export const ClientFailures = Object.freeze({
  unreachable: -1,
  timeout: -2,
  loopbackDenied: -3,
  noAnswer: -4,
  badReply: -5,
  released: -6,
});

const ClientFailureNames = Object.freeze({
  [-1]: "service not reachable",
  [-2]: "time-out",
  [-3]: "loopback access denied",
  [-4]: "no answer",
  [-5]: "unexpected reply",
  [-6]: "session released",
});

/** The name of a code: the service's, the client's, or a generic one for other codes. */
export function codeName(code) {
  if (ResultNames[code]) return ResultNames[code];
  if (ClientFailureNames[code]) return ClientFailureNames[code];
  if (code >= 61000 && code <= 61999) return "adapter error";
  return "unknown code";
}

/** Every failure of this module: `code` (number), `codeName` (text), `reply` when one came. */
export class KestrovanError extends Error {
  constructor(code, message, options = {}) {
    super(message, options.cause === undefined ? undefined : { cause: options.cause });
    this.name = "KestrovanError";
    this.code = code;
    this.codeName = codeName(code);
    this.reply = options.reply ?? null;
  }
}

// What a page tells a user whose browser keeps the site from reaching this computer.
export const LoopbackDeniedMessage =
  "Your browser does not let this site reach apps on this device, so it cannot talk to the " +
  "Kestrovan service on your computer. Open the site's settings (the icon at the left of the " +
  "address bar), allow \"Apps on device\" (Chrome, Edge, Chromium) or \"Access this device\" " +
  "(Firefox), then reload the page.";

const NotReachableMessage =
  "No Kestrovan service answered on this computer. Check that it is running and that its root " +
  "certificate is installed (the installer does both).";

const AskedMessage =
  " If the browser asked whether this site may access apps and services on this device, allow it.";

// ---- encoding ---------------------------------------------------------------------------

const Marked = Symbol("kestrovan value");

/** A parameter value sent encrypted with the session's share secret. */
export function encrypted(value) {
  const inner = value && value[Marked] ? value : { [Marked]: true, value: String(value), hide: false };
  return { ...inner, encrypt: true };
}

/** A parameter value that the service writes to its log only as asterisks. */
export function hidden(value) {
  const inner = value && value[Marked] ? value : { [Marked]: true, value: String(value), encrypt: false };
  return { ...inner, hide: true };
}

// The service's JSON reader turns back only some escapes (\" \r \n \t and three control
// characters); a value holding a backslash or another control character would arrive
// changed, so such a value goes base64-encoded with its flag instead.
const CarriedAsIs = /^[^\\\u0000-\u0008\u000b\u000c\u0010-\u001a\u001c-\u001f]*$/;
// Keys are used as they stand between the quotes: nothing that JSON would escape.
const PlainKey = /^[^"\\\u0000-\u001f]+$/;
// The service reads at most this many keys in one request.
const MaxKeys = 128;

function utf8(text) {
  return new TextEncoder().encode(text);
}

function bytesToBase64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function base64ToText(encoded) {
  const binary = atob(encoded);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

function hex(bytes) {
  let out = "";
  for (const b of bytes) out += b.toString(16).padStart(2, "0");
  return out.toUpperCase();
}

// The fixed IV of the service's encrypted values: the ASCII text "KestrovanJsonIV1".
const ValueIV = utf8("KestrovanJsonIV1");
const ValuePrefix = "KestrovanAESCBC";

// AES-256-CBC (PKCS#7) of the prefix, the text and one zero byte, under the first 32 bytes
// of the secret's text (zero-filled when shorter); upper-case hex.
async function encryptValue(text, secret) {
  const key = new Uint8Array(32);
  key.set(utf8(secret).subarray(0, 32));
  const plain = utf8(ValuePrefix + text + "\u0000");
  const cryptoKey = await crypto.subtle.importKey("raw", key, { name: "AES-CBC" }, false, ["encrypt"]);
  key.fill(0);
  const cipher = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-CBC", iv: ValueIV }, cryptoKey, plain));
  plain.fill(0);
  return hex(cipher);
}

/** A fresh share secret: 32 random letters and digits (one byte each, so all 32 are key). */
export function newShareSecret() {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const random = crypto.getRandomValues(new Uint8Array(32));
  let secret = "";
  // 248 is the largest multiple of 62 below 256: bytes past it are drawn again.
  for (let i = 0; i < random.length; i++) {
    while (random[i] >= 248) random[i] = crypto.getRandomValues(new Uint8Array(1))[0];
    secret += alphabet[random[i] % 62];
  }
  return secret;
}

function checkKey(key) {
  if (!PlainKey.test(key)) throw new TypeError(`parameter name ${JSON.stringify(key)} cannot be sent`);
}

function checkCarried(key, text) {
  if (text.includes("\u0000")) throw new TypeError(`parameter ${key} holds a zero character, which cannot be sent`);
}

// The flat request object of text values for the given parameters.
async function requestObject(params, secret) {
  const request = {};
  for (const [key, given] of Object.entries(params)) {
    if (given === undefined || given === null) continue;
    checkKey(key);
    const marked = typeof given === "object" && given[Marked] ? given : null;
    const text = marked ? marked.value : String(given);
    checkCarried(key, text);
    if (marked && marked.encrypt) {
      if (!secret) throw new TypeError("an encrypted value needs a share secret");
      request[key] = await encryptValue(text, secret);
      request[`${key}_KestrovanEncryptFlag`] = "true";
      request.Kestrovan_share_secret = secret;
    } else if (CarriedAsIs.test(text)) {
      request[key] = text;
    } else {
      request[key] = bytesToBase64(utf8(text));
      request[`${key}_KestrovanBase64Flag`] = "true";
    }
    if (marked && marked.hide) request[`${key}_KestrovanHide`] = "true";
  }
  if (Object.keys(request).length > MaxKeys)
    throw new TypeError(`too many parameters: the service reads at most ${MaxKeys} keys, flags included`);
  return request;
}

// ---- transport --------------------------------------------------------------------------

function decodeReply(text) {
  let encoded;
  try {
    encoded = JSON.parse(text);
  } catch {
    return null;
  }
  if (encoded === null || typeof encoded !== "object" || Array.isArray(encoded)) return null;
  const reply = {};
  for (const [key, value] of Object.entries(encoded)) {
    if (typeof value !== "string") return null;
    try {
      reply[key] = base64ToText(value);
    } catch {
      return null;
    }
  }
  return reply;
}

// One request to the service at `address`; resolves to the decoded reply. Rejects with a
// KestrovanError: time-out, no answer (connection refused or closed without a response,
// which is how the service refuses a request), or an answer that is not the service's.
async function post(address, request, timeout, origin) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeout);
  const body = new URLSearchParams({ Parameter: bytesToBase64(utf8(JSON.stringify(request))) });
  let response, text;
  try {
    response = await fetch(address, {
      method: "POST",
      body, // application/x-www-form-urlencoded: a simple request, no CORS preflight of its own
      mode: "cors",
      credentials: "omit",
      cache: "no-store",
      signal: controller.signal,
      // Browsers send their own Origin (and ignore this); Node.js sends none unless told.
      ...(origin ? { headers: { Origin: origin } } : {}),
    });
    text = await response.text();
  } catch (error) {
    if (controller.signal.aborted)
      throw new KestrovanError(ClientFailures.timeout, `no answer from ${address} within ${timeout} ms`, { cause: error });
    throw new KestrovanError(ClientFailures.noAnswer, `no answer from ${address}: ${error.message}`, { cause: error });
  } finally {
    clearTimeout(timer);
  }
  const reply = response.status === 200 ? decodeReply(text) : null;
  if (reply === null)
    throw new KestrovanError(ClientFailures.badReply, `${address} answered, but not as the Kestrovan service does ` +
                             `(HTTP ${response.status})`);
  return reply;
}

function pageIsLocal() {
  if (typeof location === "undefined" || !location.hostname) return true;
  const host = location.hostname.toLowerCase();
  return host === "localhost" || host.endsWith(".localhost") || host === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(host);
}

// The state of the browser's permission for reaching this device ("granted", "denied",
// "prompt"), or null where it has none. Newer browsers name it "loopback-network";
// Chromium before version 146 had one permission for the local network and this device.
async function loopbackPermission() {
  if (typeof navigator === "undefined" || !navigator.permissions) return null;
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // not a permission of this browser: try the older name
    }
  }
  return null;
}

// The error for a session that could not be opened on any port.
async function unreachable(failures) {
  const details = failures.map((f) => f.message).join("; ");
  const cause = failures[failures.length - 1];
  if (!pageIsLocal()) {
    const state = await loopbackPermission();
    if (state === "denied")
      return new KestrovanError(ClientFailures.loopbackDenied, LoopbackDeniedMessage, { cause });
    if (state === "prompt")
      return new KestrovanError(ClientFailures.unreachable, NotReachableMessage + AskedMessage + ` (${details})`, { cause });
  }
  const allTimedOut = failures.length > 0 && failures.every((f) => f.code === ClientFailures.timeout);
  return new KestrovanError(allTimedOut ? ClientFailures.timeout : ClientFailures.unreachable,
                            `${NotReachableMessage} (${details})`, { cause });
}

function resultCode(reply) {
  const result = reply.result;
  return typeof result === "string" && /^61\d{3}$/.test(result) ? Number(result) : 0;
}

function serviceError(code, what, reply) {
  return new KestrovanError(code, `${what}: ${code} ${codeName(code)}`, { reply });
}

// ---- sessions ---------------------------------------------------------------------------

/**
 * Opens a session: the echo handshake with the version checks, on the first port whose
 * answer is the service's. Resolves to a KestrovanSession; rejects with a KestrovanError.
 */
export async function openSession(options = {}) {
  const host = options.host ?? "127.0.0.1";
  const ports = options.ports ?? DefaultPorts;
  const timeout = options.timeout ?? 30000;
  const secret = options.shareSecret ?? newShareSecret();
  const open = {
    FunctionName: "KestrovanEcho",
    minServerVersion: options.minServerVersion ?? ClientFor.serverVersion,
    minLibVersion: options.minLibVersion ?? ClientFor.libVersion,
    InstallerName: options.installerName,
    KestrovanMode: options.browserMode ? "1" : undefined,
  };
  if (options.pathId) open.PathID = options.pathId;
  else Object.assign(open, { LibDir: options.libDir ?? "Tarvik", ComName: options.comName ?? "PelHCAATLAdapter" });
  const request = await requestObject(open, secret);

  const failures = [];
  for (const port of ports) {
    const address = `https://${host.includes(":") ? `[${host}]` : host}:${port}/`;
    let reply;
    try {
      reply = await post(address, request, timeout, options.origin);
    } catch (error) {
      // Something else may hold a port the service skipped: go on to the next one.
      failures.push(error);
      continue;
    }
    const code = resultCode(reply);
    if (code) throw serviceError(code, "the service refused the session", reply);
    if (reply.result !== "0" || !reply.SessionID)
      throw new KestrovanError(ClientFailures.badReply, "the service opened no session" +
                               (reply.result ? ` (it answered ${JSON.stringify(reply.result)})` : ""), { reply });
    return new KestrovanSession(address, reply, { timeout, secret, origin: options.origin, browserMode: !!options.browserMode });
  }
  throw await unreachable(failures);
}

/** One open session of the service. */
export class KestrovanSession {
  #timeout;
  #secret;
  #origin;

  constructor(address, reply, { timeout, secret, origin, browserMode = false }) {
    this.address = address;
    this.id = reply.SessionID;
    this.serverVersion = reply.ServerVersion ?? "";
    this.libVersion = reply.LibVersion ?? "";
    this.installerVersion = reply.InstallerVersion ?? null;
    this.browserMode = browserMode;
    this.released = false;
    this.#timeout = timeout;
    this.#secret = secret;
    this.#origin = origin;
  }

  /** Sends the parameters with this session's id; resolves to the whole decoded reply. */
  async request(params, options = {}) {
    if (this.released) throw new KestrovanError(ClientFailures.released, `session ${this.id} was released`);
    const request = await requestObject({ ...params, SessionId: this.id }, this.#secret);
    return post(this.address, request, options.timeout ?? this.#timeout, this.#origin);
  }

  /** Calls a function with named parameters; resolves to its answer text. */
  async call(functionName, params = {}, options = {}) {
    const reply = await this.request({ ...params, FunctionName: functionName }, options);
    const code = resultCode(reply);
    if (code === 61009)
      throw new KestrovanError(code, `${functionName}: 61009 adapter path refused; the service no longer ` +
                               `holds session ${this.id} (released, or replaced by newer ones): open a new session`,
                               { reply });
    if (code) throw serviceError(code, functionName, reply);
    return reply.result ?? "";
  }

  /** The echo on the open session: resolves to the versions the service reports. */
  async echo(options = {}) {
    const reply = await this.request({ FunctionName: "KestrovanEcho" }, options);
    const code = resultCode(reply);
    if (code) throw serviceError(code, "KestrovanEcho", reply);
    return { serverVersion: reply.ServerVersion ?? "", libVersion: reply.LibVersion ?? "" };
  }

  /**
   * Leaves a value in the service under a channel, for pages whose origin is in `domains`
   * (the domain list, for example "example.com;*.example.org"), for `minutes` after the
   * last read (0: until the service stops).
   */
  async setValue(channel, value, { domains, minutes = 0, ...options } = {}) {
    if (!domains) throw new TypeError("setValue needs the domains that may read the value");
    await this.call("setKestrovanValue", { channel, domain_list: domains, timeout: minutes, value }, options);
  }

  /** The value of a channel; the empty text when there is none for this page or it expired. */
  async getValue(channel, options = {}) {
    const reply = await this.request({ FunctionName: "getKestrovanValue", channel }, options);
    const code = resultCode(reply);
    if (code === 61001)
      throw new KestrovanError(code, `getKestrovanValue: 61001 the stored value cannot be revealed`, { reply });
    if (code) throw serviceError(code, "getKestrovanValue", reply);
    return reply.result ?? "";
  }

  /**
   * Releases the session and its adapter. A session opened in browser mode stays unless
   * `force` is set.
   */
  async release({ force = false, ...options } = {}) {
    if (this.released) return;
    await this.request({ FunctionName: force ? "KestrovanForceRelease" : "KestrovanRelease" }, options);
    this.released = force || !this.browserMode;
  }
}
