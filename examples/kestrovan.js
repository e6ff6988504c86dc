// A small client for the Kestrovan service on this machine; copy it into your page.
//
// Every request is a form POST whose field "Parameter" holds the base64 of a flat JSON
// object of text values; every value of the JSON reply is base64. The service listens on
// loopback only, on the first free one of three ports.
"use strict";

const KestrovanPorts = [56452, 56552, 56652];

// Base64 of the UTF-8 bytes of a text (btoa alone takes only Latin-1).
function kestrovanToBase64(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

function kestrovanFromBase64(encoded) {
  const binary = atob(encoded);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

// Every value of a request must be text: numbers and flags are sent as strings.
function kestrovanRequestText(request) {
  const flat = {};
  for (const [key, value] of Object.entries(request)) flat[key] = String(value);
  return JSON.stringify(flat);
}

// One request to the service at `address` (for example "https://127.0.0.1:56452/").
// Resolves to the decoded reply object; rejects when the service closed the connection
// without an answer (a refused request) or could not be reached at all.
async function kestrovanCall(address, request) {
  const body = new URLSearchParams({ Parameter: kestrovanToBase64(kestrovanRequestText(request)) });
  const response = await fetch(address, {
    method: "POST",
    body, // sent as application/x-www-form-urlencoded, which needs no CORS preflight
    mode: "cors",
    credentials: "omit",
    cache: "no-store",
  });
  if (!response.ok) throw new Error(`the service answered HTTP ${response.status}`);
  const encoded = await response.json();
  const reply = {};
  for (const [key, value] of Object.entries(encoded)) reply[key] = kestrovanFromBase64(value);
  return reply;
}

// Opens a session with the echo handshake on the first port that answers.
// Resolves to { address, reply }.
async function kestrovanOpen(echoRequest, host = "127.0.0.1") {
  let lastError = null;
  for (const port of KestrovanPorts) {
    const address = `https://${host}:${port}/`;
    try {
      return { address, reply: await kestrovanCall(address, echoRequest) };
    } catch (error) {
      lastError = error;
    }
  }
  throw lastError;
}
