// The debug panel's charts, drawn on plain canvas: axes with ticks and grid, the rate history, the
// per-channel spectra and the latest event's waveform with channel toggles and pause. Loaded by the
// panel before its own script; nothing here fetches anything but the server's own API.
"use strict";

const CHANNEL_COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf",
                         "#7f7f7f", "#bcbd22", "#393b79", "#637939", "#8c6d31", "#843c39", "#7b4173", "#3182bd"];
const EVENT_RATE_COLOUR = "#0b6e4f";
const BYTE_RATE_COLOUR = "#c2185b";
const GRID_COLOUR = "#e3e5e8";

function channelColour(n) {
  return CHANNEL_COLOURS[n % CHANNEL_COLOURS.length];
}

// About `count` round values (1, 2 or 5 times a power of ten apart) from low to high.
function niceTicks(low, high, count) {
  const span = high - low;
  if (!(span > 0) || !isFinite(span)) return [low];
  const rough = span / count;
  const power = Math.pow(10, Math.floor(Math.log10(rough)));
  const step = [1, 2, 5, 10].map(m => m * power).find(s => s >= rough);
  const ticks = [];
  for (let value = Math.ceil(low / step) * step; value <= high + step * 1e-9 && ticks.length < 50; value += step) {
    ticks.push(Math.abs(value) < step * 1e-9 ? 0 : value);
  }
  return ticks;
}

function formatTick(value) {
  const size = Math.abs(value);
  if (size >= 1e9) return +(value / 1e9).toPrecision(3) + "G";
  if (size >= 1e6) return +(value / 1e6).toPrecision(3) + "M";
  if (size >= 1e4) return +(value / 1e3).toPrecision(3) + "k";
  return String(+value.toPrecision(4));
}

// A cleared canvas with a frame of `margins`, grid and ticks over x in [x.low, x.high] and y in
// [y.low, y.high] (log10 where y.log, low then above 0); returns the maps from values to pixels.
function plotFrame(canvas, x, y, labels, margins = { left: 60, right: 12, top: 10, bottom: 34 }) {
  const context = canvas.getContext("2d");
  const width = canvas.width, height = canvas.height;
  context.fillStyle = "#fff";
  context.fillRect(0, 0, width, height);
  const plotWidth = width - margins.left - margins.right, plotHeight = height - margins.top - margins.bottom;
  const toY = y.log ? value => Math.log10(Math.max(value, y.low)) : value => value;
  const yLow = toY(y.low), yHigh = toY(y.high);
  const px = value => margins.left + (value - x.low) / (x.high - x.low) * plotWidth;
  const py = value => margins.top + (1 - (toY(value) - yLow) / (yHigh - yLow)) * plotHeight;
  const xTicks = x.ticks || niceTicks(x.low, x.high, Math.max(2, Math.floor(plotWidth / 90)));
  const yTicks = y.log ? logTicks(y.low, y.high) : niceTicks(y.low, y.high, Math.max(2, Math.floor(plotHeight / 40)));
  context.font = "11px sans-serif";
  context.lineWidth = 1;
  context.strokeStyle = GRID_COLOUR;
  context.fillStyle = "#444";
  context.beginPath();
  for (const tick of xTicks) {
    const at = Math.round(px(tick)) + 0.5;
    context.moveTo(at, margins.top);
    context.lineTo(at, margins.top + plotHeight);
  }
  for (const tick of yTicks) {
    const at = Math.round(py(tick)) + 0.5;
    context.moveTo(margins.left, at);
    context.lineTo(margins.left + plotWidth, at);
  }
  context.stroke();
  context.textAlign = "center";
  for (const tick of xTicks) context.fillText((x.format || formatTick)(tick), px(tick), margins.top + plotHeight + 13);
  context.textAlign = "right";
  for (const tick of yTicks) context.fillText((y.format || formatTick)(tick), margins.left - 4, py(tick) + 4);
  context.strokeStyle = "#888";
  context.beginPath();
  context.moveTo(margins.left + 0.5, margins.top);
  context.lineTo(margins.left + 0.5, margins.top + plotHeight + 0.5);
  context.lineTo(margins.left + plotWidth, margins.top + plotHeight + 0.5);
  context.stroke();
  context.textAlign = "center";
  context.fillText(labels.x, margins.left + plotWidth / 2, height - 4);
  context.save();
  context.translate(11, margins.top + plotHeight / 2);
  context.rotate(-Math.PI / 2);
  context.fillText(labels.y, 0, 0);
  context.restore();
  context.textAlign = "left";
  return { context, px, py, margins, plotWidth, plotHeight };
}

function logTicks(low, high) {
  const ticks = [];
  for (let power = Math.ceil(Math.log10(low)); power <= Math.log10(high) && ticks.length < 20; ++power) {
    ticks.push(Math.pow(10, power));
  }
  return ticks;
}

function drawLine(context, points, colour) {
  context.strokeStyle = colour;
  context.lineWidth = 2;
  context.beginPath();
  points.forEach(([px, py], i) => (i === 0 ? context.moveTo(px, py) : context.lineTo(px, py)));
  context.stroke();
}

// --- Rate history: event rate (left axis) and byte rate (right axis) over the chosen span. ---

const HISTORY_SPANS = { 600: 2000, 3600: 10000, 86400: 60000 }; // seconds shown: milliseconds between fetches
let historySeconds = 600;
let historyTimer = null;

// Ticks on whole clock steps (10 s to 6 h) about `count` over the span; with seconds below a minute.
const TIME_STEPS = [10, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600];

function timeTicks(low, high, count) {
  const step = TIME_STEPS.find(s => s >= (high - low) / count) || TIME_STEPS[TIME_STEPS.length - 1];
  const ticks = [];
  for (let value = Math.ceil(low / step) * step; value <= high; value += step) ticks.push(value);
  const parts = { hour12: false, hour: "2-digit", minute: "2-digit", second: step < 60 ? "2-digit" : undefined };
  return { ticks, format: seconds => new Date(seconds * 1000).toLocaleTimeString("en-GB", parts) };
}

function drawHistory(history) {
  const canvas = document.getElementById("history");
  const samples = history.samples;
  const now = samples.length > 0 ? samples[samples.length - 1].time : Date.now() / 1000;
  const period = history.period_seconds || 1;
  const topOf = key => Math.max(1, ...samples.map(s => s[key] / period));
  const eventsHigh = topOf("events") * 1.1, bytesHigh = topOf("bytes") * 1.1;
  const x = { low: now - historySeconds, high: now, ...timeTicks(now - historySeconds, now, 8) };
  const frame = plotFrame(canvas, x, { low: 0, high: eventsHigh }, { x: "time (UTC " + utcOffset() + ")", y: "events/s" },
                          { left: 60, right: 60, top: 10, bottom: 34 });
  const { context, px, py, margins, plotWidth } = frame;
  // The byte rate's axis on the right, at the event axis's tick heights.
  context.fillStyle = BYTE_RATE_COLOUR;
  for (const tick of niceTicks(0, eventsHigh, Math.max(2, Math.floor(frame.plotHeight / 40)))) {
    context.fillText(formatTick(tick / eventsHigh * bytesHigh), margins.left + plotWidth + 4, py(tick) + 4);
  }
  context.save();
  context.translate(canvas.width - 6, margins.top + frame.plotHeight / 2);
  context.rotate(Math.PI / 2);
  context.textAlign = "center";
  context.fillText("bytes/s", 0, 0);
  context.restore();
  const events = samples.map(s => [px(s.time), py(s.events / period)]);
  const bytes = samples.map(s => [px(s.time), py(s.bytes / period / bytesHigh * eventsHigh)]);
  drawLine(context, bytes, BYTE_RATE_COLOUR);
  drawLine(context, events, EVENT_RATE_COLOUR);
}

function utcOffset() {
  const minutes = -new Date().getTimezoneOffset();
  const sign = minutes < 0 ? "-" : "+";
  return sign + String(Math.floor(Math.abs(minutes) / 60)).padStart(2, "0") + ":" + String(Math.abs(minutes) % 60).padStart(2, "0");
}

async function refreshHistory() {
  try {
    drawHistory(await getJson("/server/history?seconds=" + historySeconds));
  } catch (error) {
    console.error(error);
  }
}

function chooseHistorySpan(seconds) {
  historySeconds = seconds;
  clearInterval(historyTimer);
  historyTimer = setInterval(refreshHistory, HISTORY_SPANS[seconds]);
  refreshHistory();
}

// --- Spectra: one chart per channel of the chosen quantity, linear or log counts. ---

const SPECTRUM_UNITS = { amplitude: "amplitude (ADC counts)", integral: "integral (ADC counts × samples)",
                         peak_position: "peak position (sample)" };
let spectrumKind = "amplitude";
let spectrumLog = false;
let lastSpectra = null;

function spectrumCanvas(container, n) {
  let canvas = container.children[n];
  if (!canvas) {
    canvas = document.createElement("canvas");
    canvas.width = 440;
    canvas.height = 200;
    container.appendChild(canvas);
  }
  return canvas;
}

function drawSpectra(spectra) {
  lastSpectra = spectra;
  const container = document.getElementById("spectra-charts");
  spectra.channels.forEach((channel, n) => {
    const histogram = channel[spectrumKind];
    const canvas = spectrumCanvas(container, n);
    canvas.dataset.channel = String(channel.channel);
    drawHistogram(canvas, histogram, channelColour(n), "channel " + channel.channel);
  });
  while (container.children.length > spectra.channels.length) container.lastChild.remove();
  const settings = spectra.settings[spectrumKind];
  document.getElementById("spectra-summary").textContent = spectra.events_histogrammed.toLocaleString("en-US") +
    " of " + spectra.events_stored.toLocaleString("en-US") + " events histogrammed (" +
    (spectra.fraction_histogrammed * 100).toFixed(1) + "%)" +
    (settings ? "; " + settings.bins + " bins over " + settings.low + " to " + settings.high : "");
}

function drawHistogram(canvas, histogram, colour, title) {
  const { edges, counts } = histogram;
  const highest = Math.max(1, ...counts);
  const y = spectrumLog ? { low: 0.5, high: highest * 2, log: true } : { low: 0, high: highest * 1.1 };
  const x = edges.length > 1 ? { low: edges[0], high: edges[edges.length - 1] } : { low: 0, high: 1 };
  const { context, px, py } = plotFrame(canvas, x, y, { x: SPECTRUM_UNITS[spectrumKind], y: "events" });
  context.fillStyle = colour;
  // Whole pixels, so that a bin narrower than a pixel still shows in its colour rather than blended.
  const bottom = Math.round(py(y.low));
  counts.forEach((count, i) => {
    if (count <= 0) return;
    const from = Math.floor(px(edges[i])), to = Math.round(px(edges[i + 1]));
    const top = Math.round(py(count));
    context.fillRect(from, top, Math.max(1, to - from), bottom - top);
  });
  context.fillStyle = "#222";
  context.fillText(title + " (" + counts.reduce((a, b) => a + b, 0).toLocaleString("en-US") + ")", 70, 22);
}

async function refreshSpectra() {
  try {
    drawSpectra(await getJson("/server/spectra"));
  } catch (error) {
    console.error(error);
  }
}

function showRangeFor(kind) {
  const ranged = kind !== "peak_position";
  for (const id of ["spectra-low", "spectra-high"]) document.getElementById(id).disabled = !ranged;
  const settings = lastSpectra && lastSpectra.settings[kind];
  if (settings && ranged) {
    document.getElementById("spectra-bins").value = settings.bins;
    document.getElementById("spectra-low").value = settings.low;
    document.getElementById("spectra-high").value = settings.high;
  }
}

async function putSpectra(fields) {
  const response = await fetch("/server/spectra?" + new URLSearchParams(fields).toString(), { method: "PUT" });
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error((answer.message || response.status) + (answer.detail ? ": " + answer.detail : ""));
  drawSpectra(answer);
}

function setUpSpectra() {
  const result = document.getElementById("spectra-result");
  const run = action => action().then(() => { result.textContent = ""; })
    .catch(error => { result.textContent = "Failed: " + error.message; });
  document.getElementById("spectra-kind").addEventListener("change", changed => {
    spectrumKind = changed.target.value;
    showRangeFor(spectrumKind);
    if (lastSpectra) drawSpectra(lastSpectra);
  });
  document.getElementById("spectra-log").addEventListener("change", changed => {
    spectrumLog = changed.target.checked;
    if (lastSpectra) drawSpectra(lastSpectra);
  });
  document.getElementById("spectra-reset").addEventListener("click", () => run(() => putSpectra({ reset: "true" })));
  document.getElementById("spectra-range").addEventListener("submit", submitted => {
    submitted.preventDefault();
    const fields = { bins: document.getElementById("spectra-bins").value };
    if (spectrumKind !== "peak_position") {
      fields[spectrumKind + "_low"] = document.getElementById("spectra-low").value;
      fields[spectrumKind + "_high"] = document.getElementById("spectra-high").value;
    }
    run(() => putSpectra(fields));
  });
  refreshSpectra().then(() => showRangeFor(spectrumKind));
  setInterval(refreshSpectra, 2000);
}

// --- The latest event: channels overlaid in their colours, each one shown or hidden, held while paused. ---

const hiddenChannels = new Set();
let wavePaused = false;
let lastWaveform = null;

function drawWaveform(event) {
  lastWaveform = event;
  const canvas = document.getElementById("waveform");
  const shown = event.channels.map((channel, n) => [channel, n]).filter(([channel]) => !hiddenChannels.has(channel.channel));
  let low = Infinity, high = -Infinity, longest = 0;
  for (const [channel] of shown) {
    longest = Math.max(longest, channel.samples.length);
    for (const sample of channel.samples) {
      if (sample < low) low = sample;
      if (sample > high) high = sample;
    }
  }
  if (!isFinite(low)) { low = 0; high = 1; }
  if (high === low) { high = low + 1; }
  const pad = (high - low) * 0.05;
  const period = event.sample_period_ns;
  const step = period ? period : 1;
  const x = { low: 0, high: Math.max(1, longest - 1) * step };
  const frame = plotFrame(canvas, x, { low: low - pad, high: high + pad },
                          { x: period ? "time (ns)" : "samples", y: "ADC counts" });
  for (const [channel, n] of shown) {
    drawLine(frame.context, channel.samples.map((sample, i) => [frame.px(i * step), frame.py(sample)]), channelColour(n));
  }
  showLegend(event);
}

// The toggles are made again only when the channels change, so that a click is never lost to an
// event arriving meanwhile; the caption follows every event.
let legendChannels = null;

function showLegend(event) {
  const legend = document.getElementById("legend");
  const channels = event.channels.map(channel => channel.channel).join(",");
  if (channels !== legendChannels) {
    legendChannels = channels;
    const entries = event.channels.map((channel, n) => {
      const label = document.createElement("label");
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = !hiddenChannels.has(channel.channel);
      box.dataset.channel = String(channel.channel);
      box.addEventListener("change", () => {
        if (box.checked) hiddenChannels.delete(channel.channel); else hiddenChannels.add(channel.channel);
        drawWaveform(lastWaveform);
      });
      const swatch = document.createElement("i");
      swatch.style.background = channelColour(n);
      label.append(box, swatch, document.createTextNode("Channel " + channel.channel));
      return label;
    });
    legend.replaceChildren(document.createElement("span"), ...entries);
  }
  legend.firstChild.textContent = "Event " + event.index + (event.pedestals_corrected ? " (pedestals subtracted)" : "") +
    (wavePaused ? " (paused)" : "");
}

function offerWaveform(event) {
  if (!wavePaused) drawWaveform(event);
}

function setUpWaveform() {
  const button = document.getElementById("wave-pause");
  button.addEventListener("click", () => {
    wavePaused = !wavePaused;
    button.textContent = wavePaused ? "Resume" : "Pause";
    if (lastWaveform) showLegend(lastWaveform);
  });
}

function setUpCharts() {
  for (const choice of document.querySelectorAll("#history-span button")) {
    choice.addEventListener("click", () => {
      document.querySelectorAll("#history-span button").forEach(b => b.classList.toggle("chosen", b === choice));
      chooseHistorySpan(Number(choice.dataset.seconds));
    });
  }
  chooseHistorySpan(historySeconds);
  setUpSpectra();
  setUpWaveform();
}
