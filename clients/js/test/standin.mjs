// A small stand-in for the service: HTTPS with the build's server certificate, the same
// request form, and the same way of reading the JSON object (only some escapes turned
// back, then the value flags), so that a test sees what the service would see.
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import net from "node:net";
import path from "node:path";

export function certificates() {
  const dir = process.env.KESTROVAN_BUILD_DIR;
  if (!dir || !process.env.NODE_EXTRA_CA_CERTS) return null;
  return {
    cert: fs.readFileSync(path.join(dir, "generated/server-ecc.pem")),
    key: fs.readFileSync(path.join(dir, "generated/private/server-ecc.key")),
  };
}

// The escapes the service turns back, in its order; every other escape stays as written.
const Unescapes = [["\\r", "\r"], ["\\n", "\n"], ["\\t", "\t"], ["\\u000f", "\u000f"], ["\\u000e", "\u000e"],
                   ["\\u001b", "\u001b"], ['\\"', '"']];

// The flat object's keys and values as the service reads them.
export function readAsService(json) {
  const map = {};
  for (const [, key, raw] of json.matchAll(/"((?:[^"\\]|\\.)*)"\s*:\s*"((?:[^"\\]|\\.)*)"/g)) {
    let value = raw;
    for (const [from, to] of Unescapes) value = value.split(from).join(to);
    map[key] = value;
  }
  const flag = (key, name) => (map[`${key}_${name}`] ?? "").toLowerCase() === "true";
  const decoded = {};
  for (const [key, value] of Object.entries(map)) {
    if (flag(key, "KestrovanEncryptFlag") && map.Kestrovan_share_secret !== undefined) {
      const secret = Buffer.alloc(32);
      Buffer.from(map.Kestrovan_share_secret).copy(secret, 0, 0, 32);
      const decipher = crypto.createDecipheriv("aes-256-cbc", secret, Buffer.from("KestrovanJsonIV1"));
      let plain = Buffer.concat([decipher.update(Buffer.from(value, "hex")), decipher.final()]).toString("utf8");
      plain = plain.split("\u0000")[0];
      decoded[key] = plain.startsWith("KestrovanAESCBC") ? plain.slice(15) : plain;
    } else if (flag(key, "KestrovanBase64Flag")) {
      decoded[key] = Buffer.from(value, "base64").toString("utf8").split("\u0000")[0];
    } else {
      decoded[key] = value;
    }
  }
  return { raw: map, decoded };
}

// Listens on a free loopback port; close() ends every connection, answered or not.
async function listen(server) {
  const sockets = new Set();
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

function encodeReply(reply) {
  const out = {};
  for (const [key, value] of Object.entries(reply)) out[key] = Buffer.from(String(value)).toString("base64");
  return JSON.stringify(out);
}

/**
 * The stand-in on a free loopback port. `answer(request)` gets what the service would read
 * and returns a reply object, "close" to close the connection without a response, or
 * "hang" to never answer. Every request is kept in `requests`.
 */
export async function startStandin(answer) {
  const requests = [];
  const server = https.createServer(certificates(), (req, res) => {
    let body = "";
    req.on("data", (chunk) => { body += chunk; });
    req.on("end", () => {
      const parameter = new URLSearchParams(body).get("Parameter") ?? "";
      const json = Buffer.from(parameter, "base64").toString("utf8");
      const request = { ...readAsService(json), json, origin: req.headers.origin };
      requests.push(request);
      const reply = answer(request);
      if (reply === "close") return req.socket.destroy();
      if (reply === "hang") return undefined;
      if (typeof reply === "string") {
        res.writeHead(200, { "Content-Type": "text/plain" });
        return res.end(reply);
      }
      res.writeHead(200, { "Access-Control-Allow-Origin": req.headers.origin ?? "" });
      res.end(encodeReply(reply));
    });
  });
  return { ...(await listen(server)), requests };
}

/** Something else on a port: an HTTPS server that answers every request with a web page. */
export async function startOtherServer() {
  const server = https.createServer(certificates(), (req, res) => {
    res.writeHead(404, { "Content-Type": "text/html" });
    res.end("<h1>Not found</h1>");
  });
  return listen(server);
}

/** A port with nothing listening on it. */
export async function closedPort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const port = probe.address().port;
  await new Promise((resolve) => probe.close(resolve));
  return port;
}
