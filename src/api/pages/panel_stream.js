// The debug panel's live feed: the server's event stream and the warnings of its status. Loaded before
// the panel's own script, whose showStatus, answered and formatCount it calls once the page has loaded.
"use strict";

// The event stream read with fetch rather than EventSource, so that a refusal's status and reason are
// known: while the page has no stream it says why, polls the status for the run card and tries again.
const STREAM_RETRY_MS = 3000;
let streamLive = false;

function showStreamTrouble(reason) {
  streamLive = false;
  const notice = document.getElementById("stream-notice");
  notice.textContent = "No live data: " + reason + ". Trying again every " + STREAM_RETRY_MS / 1000 +
    " s; the run card is polled meanwhile.";
  notice.hidden = false;
}

function dispatchStreamMessage(block) {
  let name = "message";
  const data = [];
  for (const line of block.split("\n")) {
    if (line.startsWith("event:")) name = line.slice(6).trim();
    else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
  }
  if (data.length === 0) return;
  const message = JSON.parse(data.join("\n"));
  if (name === "status") {
    answered();
    showStatus(message);
  } else if (name === "waveform") {
    offerWaveform(message);
  }
}

async function readEvents() {
  const response = await fetch("/server/events?waveforms=10", { cache: "no-store" });
  if (!response.ok) {
    let reason = "the server refused this page's event stream (" + response.status;
    try {
      const body = await response.json();
      if (body.message) reason += ": " + body.message;
    } catch (ignored) { /* not JSON */ }
    throw new Error(reason + ")");
  }
  streamLive = true;
  document.getElementById("stream-notice").hidden = true;
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let pending = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) throw new Error("the server closed this page's event stream");
    pending += value.replace(/\r\n?/g, "\n");
    let end;
    while ((end = pending.indexOf("\n\n")) >= 0) {
      dispatchStreamMessage(pending.slice(0, end));
      pending = pending.slice(end + 2);
    }
  }
}

function openEvents() {
  readEvents().catch(error => {
    showStreamTrouble(error instanceof TypeError ? "the event stream could not be read (" + error.message + ")"
                                                 : error.message);
    setTimeout(openEvents, STREAM_RETRY_MS);
  });
}

// --- Warnings: what the server says needs a person's attention, with since when and how often. ---

function formatSince(since) {
  const time = typeof since === "number" ? new Date(since * 1000) : new Date(since);
  return isNaN(time.getTime()) ? String(since) : time.toLocaleString("en-GB", { hour12: false });
}

function showWarnings(warnings) {
  const card = document.getElementById("warnings");
  card.hidden = !Array.isArray(warnings) || warnings.length === 0;
  if (card.hidden) return;
  const list = document.createElement("ul");
  for (const warning of warnings) {
    const item = document.createElement("li");
    item.dataset.kind = String(warning.kind);
    const text = document.createElement("strong");
    text.textContent = warning.text;
    const detail = document.createElement("span");
    detail.textContent = " since " + formatSince(warning.since) + ", " + formatCount(warning.count) +
      (warning.count === 1 ? " time" : " times");
    item.append(text, detail);
    list.appendChild(item);
  }
  card.querySelector("ul").replaceWith(list);
}
