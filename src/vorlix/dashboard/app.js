// The dashboard's script: polls /api/status every two seconds and shows what it says. Everything
// the state files say goes into the page as text (textContent), never as markup.
(function () {
  'use strict';
  // The words of the page's language, put into the page as data.
  var WORDS = JSON.parse(document.getElementById('words').textContent);
  var COLORS = { blue: '#4E93C6', teal: '#6B8FB5', amber: '#E19A3C', red: '#D4483C',
    clay: '#F09A74', muted: '#8E8A84' };
  var SPAN_MS = 10 * 60 * 1000;
  var history = [];
  try {
    history = JSON.parse(sessionStorage.getItem('vorlix.history') || '[]');
    if (!Array.isArray(history)) { history = []; }
  } catch (e) { history = []; }

  function el(id) { return document.getElementById(id); }
  function text(id, value) { el(id).textContent = value == null ? '' : String(value); }
  function num(value) { return typeof value === 'number' && isFinite(value) ? value : null; }
  function loadAccent(pct) {
    return pct >= 90 ? COLORS.red : pct >= 70 ? COLORS.amber : pct < 45 ? COLORS.blue : COLORS.teal;
  }
  function swapAccent(pct, critical) {
    if (critical) { return COLORS.clay; }
    if (pct == null) { return COLORS.teal; }
    return pct >= 90 ? COLORS.red : pct >= 70 ? COLORS.amber : pct < 45 ? COLORS.blue : COLORS.teal;
  }
  function clamp(value) { return value == null ? 0 : Math.max(0, Math.min(100, value)); }
  function usedText(mb) {
    if (mb == null || mb < 0) { return ''; }
    var gb = mb / 1024;
    if (gb >= 10) { return Math.round(gb) + ' GB'; }
    if (gb >= 1) { return (Math.round(gb * 10) / 10).toFixed(1) + ' GB'; }
    return Math.round(mb) + ' MB';
  }
  function vramText(used, total) {
    var u = usedText(used), t = usedText(total);
    if (!u) { return ''; }
    if (!t) { return 'VRAM ' + u; }
    var same = u.split(' ')[1] === t.split(' ')[1];
    return 'VRAM ' + (same ? u.split(' ')[0] : u) + ' / ' + t;
  }
  // The GPU the panel shows too: the one the servers hold most memory of, else the largest.
  function primaryGpu(gpu) {
    var devices = gpu && Array.isArray(gpu.devices) ? gpu.devices : [];
    if (devices.length === 0) { return null; }
    var servers = Array.isArray(gpu.servers) ? gpu.servers : [];
    var best = null, bestHeld = 0;
    devices.forEach(function (d) {
      var held = 0;
      servers.forEach(function (u) { if (u.device === d.id && num(u.vramMB) != null) { held += u.vramMB; } });
      if (held > bestHeld) { best = d; bestHeld = held; }
    });
    if (best) { return best; }
    best = devices[0];
    devices.forEach(function (d) {
      if (num(d.vramTotalMB) != null && (num(best.vramTotalMB) == null || d.vramTotalMB > best.vramTotalMB)) { best = d; }
    });
    return best;
  }
  function showGpu(gpu) {
    var d = primaryGpu(gpu);
    el('gpuMeter').hidden = !d;
    if (!d) { return; }
    var busy = d.asleep ? null : num(d.busyPct);
    var accent = d.asleep ? COLORS.blue : busy == null ? COLORS.teal : loadAccent(busy);
    text('gpuValue', d.asleep ? WORDS.gpuAsleep : busy == null ? 'n/a' : Math.round(busy) + '%');
    text('gpuVram', d.asleep ? '' : vramText(num(d.vramUsedMB), num(d.vramTotalMB)));
    el('gpuValue').style.color = accent;
    el('gpuFill').style.width = clamp(busy) + '%';
    el('gpuFill').style.background = accent;
  }
  function ago(iso, nowIso) {
    var then = Date.parse(iso), now = Date.parse(nowIso);
    if (!isFinite(then) || !isFinite(now)) { return ''; }
    var s = Math.max(0, Math.round((now - then) / 1000));
    if (s < 60) { return s + 's ago'; }
    if (s < 3600) { return Math.floor(s / 60) + 'm ago'; }
    if (s < 86400) { return Math.floor(s / 3600) + 'h ago'; }
    return Math.floor(s / 86400) + 'd ago';
  }
  function safeColor(value) { return /^#[0-9A-Fa-f]{6}$/.test(value || '') ? value : COLORS.muted; }
  function row(color, name, meta, age) {
    var li = document.createElement('li');
    var dot = document.createElement('span');
    dot.className = 'dot';
    dot.style.background = color;
    var n = document.createElement('span');
    n.className = 'name';
    n.textContent = name;
    var m = document.createElement('span');
    m.className = 'meta';
    m.textContent = meta;
    var a = document.createElement('span');
    a.className = 'age';
    a.textContent = age;
    li.appendChild(dot); li.appendChild(n); li.appendChild(m); li.appendChild(a);
    return li;
  }
  function fillList(id, items, empty) {
    var list = el(id);
    while (list.firstChild) { list.removeChild(list.firstChild); }
    if (items.length === 0) {
      var li = document.createElement('li');
      li.className = 'empty';
      li.textContent = empty;
      list.appendChild(li);
    }
    items.forEach(function (item) { list.appendChild(item); });
  }
  function svg(name, attributes) {
    var node = document.createElementNS('http://www.w3.org/2000/svg', name);
    Object.keys(attributes).forEach(function (k) { node.setAttribute(k, attributes[k]); });
    return node;
  }
  function drawChart() {
    var chart = el('chart');
    while (chart.firstChild) { chart.removeChild(chart.firstChild); }
    [25, 50, 75, 100].forEach(function (pct) {
      var y = 140 - pct * 1.3 - 5;
      chart.appendChild(svg('line', { x1: 0, x2: 600, y1: y, y2: y, stroke: '#3A3124',
        'stroke-width': 1, 'vector-effect': 'non-scaling-stroke' }));
    });
    var now = Date.now();
    // The window grows with the history, up to ten minutes, so a fresh page shows a line.
    var oldest = history.length ? history[0].t : now;
    var span = Math.max(60 * 1000, Math.min(SPAN_MS, now - oldest));
    var seconds = Math.round(span / 1000);
    text('chartSpan', seconds < 120 ? 'last ' + seconds + ' s' : 'last ' + Math.round(seconds / 60) + ' minutes');
    [['load', COLORS.blue], ['swap', COLORS.clay]].forEach(function (series) {
      var points = history.filter(function (p) { return p[series[0]] != null; }).map(function (p) {
        var x = 600 - (now - p.t) / span * 600;
        var y = 140 - clamp(p[series[0]]) * 1.3 - 5;
        return x.toFixed(1) + ',' + y.toFixed(1);
      });
      if (points.length === 1) { points.push((600).toFixed(1) + ',' + points[0].split(',')[1]); }
      if (points.length > 1) {
        chart.appendChild(svg('polyline', { points: points.join(' '), fill: 'none',
          stroke: series[1], 'stroke-width': 2, 'stroke-linejoin': 'round',
          'vector-effect': 'non-scaling-stroke' }));
      }
    });
  }
  function show(data) {
    var s = data.status || {};
    var live = data.live || (data.heatState && data.heatState.lastMetrics) || null;
    var tint = safeColor(s.tintColor);
    text('word', s.word);
    el('word').style.color = tint;
    el('word').style.borderColor = tint;
    el('dot').style.background = tint;
    text('lockup', s.lockup);
    el('lockup').className = 'lockup' + (s.managementDisabled ? ' off' : '');
    text('headline', s.headline);
    text('detail', s.detail);
    el('tip').hidden = !s.memoryReliefTip;
    text('tip', s.memoryReliefTip);

    var loadPct = null, swapPct = null;
    if (live) {
      var cpus = Math.max(num(live.cpuCount) || 1, 1);
      loadPct = num(live.load1) == null ? null : clamp(live.load1 / cpus * 100);
      swapPct = num(live.swapPct);
      var shown = num(live.cpuLoadPct);
      text('loadValue', shown == null ? '–' : shown + '%');
      el('loadValue').style.color = loadAccent(shown == null ? 0 : shown);
      el('loadFill').style.width = clamp(loadPct) + '%';
      el('loadFill').style.background = loadAccent(shown == null ? 0 : shown);
      text('swapLabel', live.swapCritical ? WORDS.extraMemoryOnDisk : WORDS.swap);
      text('swapValue', swapPct == null ? 'n/a' : Math.round(swapPct) + '%');
      text('swapUsed', usedText(num(live.swapUsedMB)));
      var accent = swapAccent(swapPct, live.swapCritical);
      el('swapValue').style.color = accent;
      el('swapFill').style.width = clamp(swapPct) + '%';
      el('swapFill').style.background = accent;
    }
    showGpu(s.gpu);
    history.push({ t: Date.now(), load: loadPct, swap: swapPct });
    var cutoff = Date.now() - SPAN_MS;
    history = history.filter(function (p) { return p && p.t >= cutoff; });
    try { sessionStorage.setItem('vorlix.history', JSON.stringify(history)); } catch (e) {}
    drawChart();

    var held = (s.held || []).map(function (h) {
      var meta = 'pid ' + h.pid + (h.reason ? ' · ' + h.reason : '');
      return row(COLORS.amber, h.name || h.label, meta, h.pausedAt ? ago(h.pausedAt, data.now) : '');
    });
    text('heldCount', held.length);
    // Below the held ones, not counted: servers the checker cannot ease, and why.
    var notEased = (s.notEased || []).map(function (n) {
      return row(COLORS.muted, n.name || n.label, n.note, '');
    });
    fillList('held', held.concat(notEased), 'None');
    var aside = (s.setAside || []).map(function (q) {
      var meta = (q.cmd || q.id) + (q.reason ? ' · ' + q.reason : '');
      return row(COLORS.clay, q.rowLabel, meta, ago(q.quarantinedAt, data.now));
    });
    text('asideHeading', WORDS.quarantineHeading.replace('%d', String(aside.length)));
    fillList('aside', aside, 'None');

    text('lastCheck', s.lastCheckAge ? 'Last check ' + s.lastCheckAge : 'No check yet');
    text('stateFile', data.stateFile);
    text('connection', '');
    el('connection').className = '';
    document.body.setAttribute('data-polled', String(Number(document.body.getAttribute('data-polled') || 0) + 1));
  }
  function lost() {
    text('connection', 'The checker is not answering; retrying.');
    el('connection').className = 'lost';
    el('dot').style.background = COLORS.muted;
  }
  function poll() {
    var controller = typeof AbortController === 'function' ? new AbortController() : null;
    var timer = controller ? setTimeout(function () { controller.abort(); }, 1800) : null;
    fetch('/api/status', { cache: 'no-store', signal: controller ? controller.signal : undefined })
      .then(function (r) { if (!r.ok) { throw new Error(String(r.status)); } return r.json(); })
      .then(show, lost)
      .then(function () { if (timer) { clearTimeout(timer); } setTimeout(poll, 2000); });
  }
  text('asideHeading', WORDS.quarantineHeading.replace('%d', '0'));
  drawChart();
  poll();
})();
