/*
 * Produces the dashboard as a single HTML string from a fixed template with its style and script
 * inside. render() looks up the texts in the wanted language and puts them in place of the
 * "{{name}}" marks, escaped for markup or for the script according to where they land. No figures
 * of the machine go in here: in the browser, the script fetches them from /api/status again and
 * again, fills the elements by their ids and draws the chart from a history it keeps in the tab's
 * session storage.
 */
#include "vorlix/DashboardPage.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace vorlix::checker::DashboardPage {
namespace {

// Looks the key up in the wanted language, then in English, and at last returns the key itself. A
// text missing from both, say for "live_data", therefore shows as "live_data" on the page:
// visible, but neither a gap nor an exception.
std::string word(AppLanguage language, std::string_view key) {
    // The test is for presence, not for content: a text that exists but is empty is returned as it
    // is, without trying English.
    if (std::optional<std::string> text = L10n::textIn(language, key)) {
        return *text;
    }
    return L10n::textIn(AppLanguage::en, key).value_or(std::string(key));
}

// Replaces each occurrence in place. The placeholder must not be empty, because an empty one is
// found at any position and the loop would not end.
void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
    // The search goes on behind the inserted value, not at its start. In "a{{x}}b" with the value
    // "12", the mark is found at 1, the text becomes "a12b", and the next search starts at 3. So a
    // value that contains its own placeholder is not expanded again and cannot keep the loop
    // running.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        // Value and placeholder may differ in length, and the replacement may move the text to new
        // storage. `at` is an index and not an iterator, so it stays valid through that.
        text.replace(at, placeholder.size(), value);
    }
}

// The markup and style; "{{name}}" marks are filled in by render(). Colours: the panel's
// (background 1C1813, lines 6A5C42, text F7F1E4 / E4D9C4, gold E19A3C, clay F09A74) and the
// meters' (track 3A3124; blue, teal, amber, red, clay by value).
constexpr std::string_view pageTemplate = R"HTML(<!doctype html>
<html lang="{{lang}}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark">
<title>Vorlix · {{live_data}}</title>
<style>
:root { --bg: #1C1813; --line: #6A5C42; --ink: #F7F1E4; --muted: #E4D9C4; --gold: #E19A3C;
  --clay: #F09A74; --track: #3A3124; --blue: #4E93C6; --teal: #6B8FB5; --amber: #E19A3C;
  --red: #D4483C; }
* { box-sizing: border-box; }
html, body { margin: 0; background: #14110D; color: var(--ink);
  font-family: system-ui, -apple-system, "Segoe UI", "Noto Sans", "DejaVu Sans",
    "Noto Sans CJK JP", "Noto Sans CJK SC", "Noto Sans CJK KR", sans-serif; }
main { max-width: 760px; margin: 0 auto; background: var(--bg); min-height: 100vh;
  border-left: 1px solid #2a241c; border-right: 1px solid #2a241c; }
.stripe { height: 3px; background: linear-gradient(90deg, rgba(78,147,198,.55),
  rgba(107,143,181,.45), rgba(225,154,60,.5), rgba(212,72,60,.45)); }
header { display: flex; align-items: center; gap: 12px; padding: 14px 20px 12px; }
.icon { position: relative; width: 40px; height: 40px; border-radius: 8px; flex: none;
  background: rgba(225,154,60,.35); border: .5px solid rgba(106,92,66,.65); }
.icon .dot { position: absolute; right: -3px; bottom: -3px; width: 12px; height: 12px;
  border-radius: 50%; background: #8E8A84; border: 1.5px solid var(--bg); }
.brand { display: flex; flex-direction: column; gap: 2px; min-width: 0; flex: 1; }
.brand h1 { margin: 0; font-size: 18px; font-weight: 700; }
.brand .sub { font-size: 12px; color: var(--muted); }
.word { font-size: 16px; font-weight: 700; padding: 4px 12px; border-radius: 999px;
  border: 1px solid var(--line); white-space: nowrap; }
section { padding: 12px 20px; border-top: 1px solid var(--line); }
h2, h3 { margin: 0 0 8px; font-size: 13px; font-weight: 600; color: var(--gold);
  letter-spacing: .04em; }
.lockup { font-size: 16px; font-weight: 700; margin: 0 0 6px; }
.lockup.off { color: var(--clay); }
.headline { font-size: 15px; margin: 0 0 6px; line-height: 1.4; }
.detail, .footnote { font-size: 12px; color: var(--muted); margin: 0; line-height: 1.4; }
.tip { font-size: 13px; color: var(--gold); margin: 8px 0 0; }
.meters { display: grid; grid-template-columns: 1fr 1fr; gap: 10px 24px; }
.meter .mhead { display: flex; align-items: baseline; gap: 6px; margin-bottom: 4px; }
.mlabel { font-size: 12px; font-weight: 600; color: var(--muted); flex: 1; }
.msub { font-size: 12px; font-weight: 500; color: var(--muted); }
.mval { font-size: 13px; font-weight: 700; }
.track { height: 6px; border-radius: 3px; background: var(--track); overflow: hidden; }
.fill { height: 100%; width: 0; border-radius: 3px; transition: width .5s ease-out; }
.chart { grid-column: 1 / span 2; }
.chart svg { display: block; width: 100%; height: 140px; background: #17130F;
  border: 1px solid #2f281f; border-radius: 6px; }
.plot { position: relative; }
.axis { position: absolute; left: 6px; font-size: 10px; color: #8E8A84; }
.axis.top { top: 2px; }
.axis.mid { top: 63px; }
.legend { display: flex; gap: 14px; align-items: center; font-size: 12px; color: var(--muted);
  margin-top: 6px; }
.legend i { display: inline-block; width: 14px; height: 3px; border-radius: 2px;
  vertical-align: middle; margin-right: 5px; }
.legend .span { margin-left: auto; }
ul { list-style: none; margin: 0; padding: 0; }
li { display: flex; gap: 10px; align-items: baseline; padding: 6px 0;
  border-bottom: 1px solid #2f281f; }
li:last-child { border-bottom: 0; }
li .dot { width: 10px; height: 10px; border-radius: 50%; flex: none; align-self: center; }
li .name { font-size: 15px; font-weight: 600; }
li .meta { font-size: 12px; color: var(--muted); flex: 1; overflow-wrap: anywhere; }
li .age { font-size: 12px; color: var(--muted); white-space: nowrap; }
.empty { font-size: 13px; color: var(--muted); }
footer { padding: 10px 20px 16px; border-top: 1px solid var(--line); font-size: 12px;
  color: var(--muted); display: flex; flex-wrap: wrap; gap: 4px 16px; }
footer .path { overflow-wrap: anywhere; }
.lost { color: var(--clay); }
</style>
</head>
<body>
<main>
<div class="stripe"></div>
<header>
  <div class="icon"><span class="dot" id="dot"></span></div>
  <div class="brand"><h1>Vorlix</h1><span class="sub">{{live_data}}</span></div>
  <span class="word" id="word">…</span>
</header>
<section>
  <p class="lockup" id="lockup"></p>
  <h2>Status</h2>
  <p class="headline" id="headline"></p>
  <p class="detail" id="detail"></p>
  <p class="tip" id="tip" hidden></p>
</section>
<section class="meters">
  <div class="meter" title="{{help_load_meter}}">
    <div class="mhead"><span class="mlabel">{{load}}</span><span class="mval" id="loadValue">–</span></div>
    <div class="track"><div class="fill" id="loadFill"></div></div>
  </div>
  <div class="meter" title="{{help_swap_meter}}">
    <div class="mhead"><span class="mlabel" id="swapLabel">{{swap}}</span><span class="msub" id="swapUsed"></span><span class="mval" id="swapValue">–</span></div>
    <div class="track"><div class="fill" id="swapFill"></div></div>
  </div>
  <div class="chart">
    <div class="plot"><span class="axis top">100%</span><span class="axis mid">50%</span>
    <svg id="chart" viewBox="0 0 600 140" preserveAspectRatio="none" aria-label="{{load}} / {{swap}}"></svg></div>
    <div class="legend"><span><i style="background:#4E93C6"></i>{{load}}</span><span><i style="background:#F09A74"></i>{{swap}}</span><span class="span" id="chartSpan"></span></div>
  </div>
</section>
<section>
  <h3>Held servers (<span id="heldCount">0</span>)</h3>
  <ul id="held"></ul>
</section>
<section>
  <h3 id="asideHeading" title="{{help_set_aside}}"></h3>
  <ul id="aside"></ul>
</section>
<footer>
  <span id="lastCheck"></span>
  <span id="connection"></span>
  <span class="path" id="stateFile"></span>
</footer>
</main>
<script>
(function () {
  'use strict';
  var WORDS = {{words}};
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
    fillList('held', held, 'None');
    var aside = (s.setAside || []).map(function (q) {
      var meta = (q.cmd || q.id) + (q.reason ? ' · ' + q.reason : '');
      return row(COLORS.clay, q.rowLabel, meta, ago(q.quarantinedAt, data.now));
    });
    text('asideHeading', WORDS.setAsideHeading.replace('%d', String(aside.length)));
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
  text('asideHeading', WORDS.setAsideHeading.replace('%d', '0'));
  drawChart();
  poll();
})();
</script>
</body>
</html>
)HTML";

} // namespace

// Makes text fit both for element content and for quoted attributes; render() needs both, as the
// help texts go into title attributes and the labels between tags. The input is read once, one
// character at a time, so an "&" that the function writes itself is not escaped a second time: "5
// < 6" becomes "5 &lt; 6". Calling it twice on the same text would escape twice, so escape just
// once, where the text is inserted.
std::string escapeHtml(std::string_view text) {
    std::string escaped;
    // The result is at least as long as the input. This covers text without special characters in
    // one allocation, and the string grows by itself if there are some.
    escaped.reserve(text.size());
    // Working by bytes does not harm UTF-8: the bytes of a multi-byte character all have their
    // high bit set, so none of them equals one of the five ASCII characters below, and they are
    // copied unchanged.
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        // Without this, a quotation mark in a translated help text would end the title attribute
        // early, and the rest of the text would be read as further attributes.
        case '"':
            escaped += "&quot;";
            break;
        // The apostrophe gets its number instead of a name, so the result also fits an attribute
        // in single quotes.
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string scriptJson(std::string_view json) {
    std::string safe;
    safe.reserve(json.size());
    // Counts by index because two of the cases below match three bytes at once and have to move on
    // past them.
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        // The HTML parser looks for the end of a script element without regard to JavaScript
        // strings, so an end tag within a text would cut the script off in the middle. Without a
        // raw "<" no tag can begin. Entities as in escapeHtml() would not do here: they are not
        // decoded inside a script, and the reader would see them as typed.
        if (c == '<') {
            safe += "\\u003c";
        } else if (c == '>') {
            safe += "\\u003e";
        } else if (c == '&') {
            safe += "\\u0026";
        } else if (json.substr(i, 3) == "\xE2\x80\xA8") {
            // The three bytes are U+2028, the line separator. JSON allows it raw in a string, but
            // older JavaScript engines take it for a line end, which breaks the string literal.
            // Near the end of the input, substr() returns fewer than three bytes, which simply do
            // not match.
            safe += "\\u2028";
            // Together with the loop's own step this passes all three bytes: a match at index 4
            // continues at 7. Without it, the two remaining bytes would be copied as broken UTF-8.
            i += 2;
        } else if (json.substr(i, 3) == "\xE2\x80\xA9") {
            // U+2029, the paragraph separator, is the same case as the line separator above.
            safe += "\\u2029";
            i += 2;
        } else {
            // Other characters that share the first bytes, such as the ellipsis (E2 80 A6), also
            // come through here, one byte at a time, and arrive whole.
            safe += c;
        }
    }
    return safe;
}

// Builds the page anew on each call, and its only input is the language. The marks in the
// template, the keys used here and the names that the script reads have to agree; the compiler
// checks none of this, so change them together.
std::string render(AppLanguage language) {
    // These are the texts that the script sets itself while the page is open; its WORDS object has
    // exactly these member names. The script puts the number of entries in place of the first "%d"
    // in the heading, so a translation without "%d" shows no count. "swap" is also among the marks
    // below, since the markup shows the label before the first answer arrives and the script then
    // rewrites it.
    const nlohmann::json words = {
        {"swap", word(language, "swap")},
        {"extraMemoryOnDisk", word(language, "extra_memory_on_disk")},
        {"setAsideHeading", word(language, "set_aside_heading")},
    };
    // A copy, as the template is constant and shared by all calls. The dump() below throws if a
    // text is not valid UTF-8, and that exception leaves render().
    std::string page(pageTemplate);
    // The script's words first: its JSON is escaped for a script element, not for markup.
    replaceAll(page, "{{words}}", scriptJson(words.dump()));
    // Apart from the loop below because its value is the locale's identifier and not a text to
    // look up. It becomes the lang attribute of the page.
    replaceAll(page, "{{lang}}", escapeHtml(localeIdentifier(language)));
    // A new mark in the template needs its key in this list, or the page shows the mark as it is
    // written. A key without a mark does no harm. "load" and "swap" occur several times, as meter
    // label, legend and chart label, and are replaced in all of these places.
    for (std::string_view key :
         {"live_data", "load", "swap", "help_load_meter", "help_swap_meter", "help_set_aside"}) {
        // The braces belong to the search text, so the key "load" matches "{{load}}" but leaves
        // "{{help_load_meter}}" alone, whatever the order of the keys.
        replaceAll(page, "{{" + std::string(key) + "}}", escapeHtml(word(language, key)));
    }
    // From here on the page keeps itself current. It gives a request up after 1.8 s where the
    // browser can abort one, and asks again 2 s after the last one has ended, so requests do not
    // pile up behind a slow answer. The chart spans at least 60 s and at most ten minutes: with a
    // span of 60 s, a point 15 s old is drawn at x = 600 - 15 / 60 * 600 = 450, and a value of 50%
    // at y = 140 - 65 - 5 = 70.
    return page;
}

} // namespace vorlix::checker::DashboardPage
