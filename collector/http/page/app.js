// The status page: asks /api/status at the collector's poll interval and
// draws it. Every text goes in with textContent: a signal name comes from a
// model file, which is outside input.
'use strict';

const kChannels = 16;
const kPoints = 10;
let refreshMs = 1000;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function degrees(hundredths) {
  return (hundredths / 100).toFixed(2);
}

// Cold blue through green and yellow to hot red, over -20 to 80 degrees.
function colour(celsius) {
  const t = Math.min(1, Math.max(0, (celsius + 20) / 100));
  return 'hsl(' + Math.round(240 - 240 * t) + ', 70%, 78%)';
}

function figuresTable(headings, rows) {
  const table = element('table', 'figures');
  const head = element('tr');
  headings.forEach((h) => head.appendChild(element('th', '', h)));
  table.appendChild(head);
  rows.forEach((cells) => {
    const row = element('tr');
    cells.forEach((c) => row.appendChild(element('td', '', String(c))));
    table.appendChild(row);
  });
  return table;
}

function milliseconds(times, key) {
  return times && times[key] !== undefined ? (times[key] / 1000).toFixed(1) : '-';
}

function drawLines(lines) {
  const section = document.getElementById('lines');
  section.replaceChildren(element('h2', '', 'Lines'));
  const rows = lines.map((line) => {
    const c = line.counters || {};
    const exceptions = Object.values(c.exceptions || {}).reduce((a, b) => a + b, 0);
    return [line.line, c.requests || 0, c.replies || 0, c.timeouts || 0, c.checksum_errors || 0,
      exceptions, c.reconnects || 0, milliseconds(line.round_times, 'p95_us'),
      line.stalled ? 'STALLED' : ''];
  });
  section.appendChild(figuresTable(['line', 'requests', 'replies', 'timeouts', 'checksum',
    'exceptions', 'reconnects', 'p95 ms', ''], rows));
}

function drawBroker(mqtt) {
  const section = document.getElementById('broker');
  if (!mqtt) {
    section.replaceChildren();
    return;
  }
  section.replaceChildren(element('h2', '', 'Broker ' + (mqtt.broker || '')));
  section.appendChild(element('p', 'state', mqtt.state || 'not known yet'));
  const streams = new Set();
  (mqtt.backlog || []).forEach((d) => Object.keys(d.pending).forEach((s) => streams.add(s)));
  const names = Array.from(streams);
  const rows = (mqtt.backlog || []).map((d) =>
    [d.data_id].concat(names.map((s) => d.pending[s] || 0), [d.oldest_round_age_s + ' s']));
  section.appendChild(figuresTable(['data id'].concat(names, ['oldest round']), rows));
}

function limitsOf(mapped) {
  const limits = new Map();
  mapped.forEach((m) => limits.set(m.channel + '.' + m.point, m));
  return limits;
}

function cell(device, channel, point, values, label) {
  const node = element('div', 'cell');
  node.dataset.dataId = String(device.data_id);
  node.dataset.channel = String(channel);
  node.dataset.point = String(point);
  if (!values) {
    node.classList.add('none');
    node.textContent = '-';
    return node;
  }
  const hundredths = values[channel - 1][point - 1];
  node.textContent = degrees(hundredths);
  node.style.backgroundColor = colour(hundredths / 100);
  if (label) {
    node.classList.add('mapped');
    node.title = label.signal_id + ' ' + label.name;
    if (label.high !== undefined || label.low !== undefined) node.classList.add('limit');
    const celsius = hundredths / 100;
    if ((label.high !== undefined && celsius > label.high) ||
        (label.low !== undefined && celsius < label.low)) {
      node.classList.add('beyond');
    }
  }
  return node;
}

function grid(device) {
  const labels = limitsOf(device.mapped);
  const node = element('div', 'grid');
  node.appendChild(element('div', 'head channel', 'channel'));
  for (let p = 1; p <= kPoints; ++p) node.appendChild(element('div', 'head', 'point ' + p));
  for (let c = 1; c <= kChannels; ++c) {
    node.appendChild(element('div', 'head channel', String(c)));
    for (let p = 1; p <= kPoints; ++p) {
      node.appendChild(cell(device, c, p, device.hundredths, labels.get(c + '.' + p)));
    }
  }
  return node;
}

function limitText(value) {
  return value === undefined ? '' : value.toFixed(2);
}

function signals(device) {
  const table = element('table', 'signals');
  const head = element('tr');
  ['point', 'signal id', 'name', 'value', 'low', 'high'].forEach((h) =>
    head.appendChild(element('th', '', h)));
  table.appendChild(head);
  device.mapped.forEach((m) => {
    const row = element('tr');
    row.dataset.dataId = String(device.data_id);
    row.dataset.channel = String(m.channel);
    row.dataset.point = String(m.point);
    const value = device.hundredths ? degrees(device.hundredths[m.channel - 1][m.point - 1]) : '-';
    [m.channel + '.' + m.point, m.signal_id, m.name, value, limitText(m.low), limitText(m.high)]
      .forEach((text) => row.appendChild(element('td', '', text)));
    table.appendChild(row);
  });
  return table;
}

function stateLine(device) {
  const line = element('p', 'state');
  if (device.down) line.appendChild(element('span', 'flag down', 'DOWN'));
  if (device.stale) line.appendChild(element('span', 'flag stale', 'STALE'));
  line.appendChild(element('span', 'status', device.status));
  return line;
}

function drawDevice(device) {
  const node = element('section', 'device' + (device.down ? ' down' : ''));
  node.dataset.dataId = String(device.data_id);
  node.appendChild(element('h2', '', 'data id ' + device.data_id + ', unit ' + device.unit +
    ' on ' + device.line));
  node.appendChild(element('p', 'time', device.record_time ? 'record of ' + device.record_time
    : 'no record yet'));
  node.appendChild(stateLine(device));
  node.appendChild(grid(device));
  if (device.mapped.length > 0) node.appendChild(signals(device));
  return node;
}

function draw(status) {
  refreshMs = status.refresh_ms || refreshMs;
  const summary = document.getElementById('summary');
  const down = status.devices.filter((d) => d.down).length;
  const history = status.history.writable ? '' : '; history not writable: ' + status.history.reason;
  summary.textContent = 'version ' + status.version + ', ' + status.devices.length +
    ' devices, ' + down + ' down' + history;
  summary.className = down > 0 || !status.history.writable ? 'failing' : '';
  drawLines(status.lines);
  drawBroker(status.mqtt);
  document.getElementById('devices').replaceChildren(...status.devices.map(drawDevice));
  document.body.dataset.updated = String(Date.now());
}

async function refresh() {
  try {
    const response = await fetch('/api/status', {cache: 'no-store'});
    if (response.ok) draw(await response.json());
  } catch (error) {
    const summary = document.getElementById('summary');
    summary.textContent = 'The collector does not answer: ' + error.message;
    summary.className = 'failing';
  }
  setTimeout(refresh, refreshMs);
}

refresh();
